"""Two PUTs of one path a few milliseconds apart (4 MiB, then 1 KiB), as
filter and as extension, under the event and the prefork MPM: after every
pair each mirror holds what the server holds, byte for byte. A slower
replication of the older body must never land after the newer one."""
import os
import random
import threading
import time
import unittest

from httpd_harness import RavlinSite

PAIRS = int(os.environ.get("RAVLIN_RACE_PAIRS", "40"))
BIG = 4 << 20
SMALL = 1 << 10


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class PairRace(unittest.TestCase):
    def run_pairs(self, mode, mpm):
        site = RavlinSite(mode, mpm=mpm).start()
        self.addCleanup(site.server.cleanup)
        served_folder = os.path.join(site.server.site, "docs")
        stale = []
        for pair in range(PAIRS):
            name = f"race{pair}.bin"
            big = bytes([pair % 251]) * BIG
            small = os.urandom(SMALL)
            statuses = []

            def put(body):
                status, _, _ = site.server.request("PUT", "/docs/" + name, body=body)
                statuses.append(status)

            first = threading.Thread(target=put, args=(big,))
            first.start()
            time.sleep(random.uniform(0.004, 0.008))
            second = threading.Thread(target=put, args=(small,))
            second.start()
            first.join()
            second.join()
            self.assertTrue(all(200 <= s < 300 for s in statuses), statuses)
            # The extension mirrors after the client has its answer: wait for
            # both rows of the pair.
            deadline = time.time() + 30
            while time.time() < deadline:
                rows = [r for r in site.rows() if r["URI"] == "/docs/" + name]
                if len(rows) == 2:
                    break
                time.sleep(0.01)
            self.assertEqual([r["StatusCode"] for r in rows], [0, 0])
            served = read(os.path.join(served_folder, name))
            for target in site.targets["docs"]:
                if read(os.path.join(target, name)) != served:
                    stale.append((pair, target))
        return stale

    def test_no_mirror_is_left_older_than_the_server(self):
        for mode in ("IsapiFilter", "IsapiExtension"):
            for mpm in ("event", "prefork"):
                with self.subTest(mode=mode, mpm=mpm):
                    stale = self.run_pairs(mode, mpm)
                    pairs = len({pair for pair, _ in stale})
                    print(f"{mode} {mpm}: {pairs} of {PAIRS} pairs left {len(stale)} stale "
                          "mirror copies")
                    self.assertEqual(stale, [])


if __name__ == "__main__":
    unittest.main()
