"""Four clients put 250 distinct files each at once through ravlin: every
request succeeds, every target holds every file byte for byte, the log has
exactly one row per request."""
import http.client
import threading
import unittest

from httpd_harness import RavlinSite, file_tree

CLIENTS = 4
PUTS = 250


def content(client, n):
    return (f"client {client} file {n} ".encode() * (1 + (client * PUTS + n) % 200))


class Concurrency(unittest.TestCase):
    def test_parallel_puts(self):
        site = RavlinSite("IsapiFilter").start()
        self.addCleanup(site.server.cleanup)
        statuses = [[] for _ in range(CLIENTS)]

        def client(number):
            conn = http.client.HTTPConnection("127.0.0.1", site.server.port, timeout=60)
            for n in range(PUTS):
                conn.request("PUT", f"/docs/c{number}-{n}.txt", body=content(number, n))
                response = conn.getresponse()
                response.read()
                statuses[number].append(response.status)
                if response.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", site.server.port, timeout=60)
            conn.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for number in range(CLIENTS):
            self.assertEqual(len(statuses[number]), PUTS)
            self.assertTrue(all(200 <= s < 300 for s in statuses[number]), statuses[number])
        expected = {f"c{c}-{n}.txt": content(c, n) for c in range(CLIENTS) for n in range(PUTS)}
        self.assertEqual(site.served("docs"), expected)
        for target in site.targets["docs"]:
            self.assertEqual(file_tree(target), expected, target)
        rows = site.rows()
        self.assertEqual(len(rows), CLIENTS * PUTS)
        self.assertEqual({(r["Method"], r["StatusCode"]) for r in rows}, {("PUT", 0)})
        self.assertEqual(len({r["URI"] for r in rows}), CLIENTS * PUTS)


if __name__ == "__main__":
    unittest.main()
