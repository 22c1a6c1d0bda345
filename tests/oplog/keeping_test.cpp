// What the log does on its bad days: a full disk, a folder it cannot
// write, a spool torn by a crash or drained twice, a spool made by root,
// and a close that interrupts its own write. Faults are real: a small
// tmpfs filled up or made read-only, a second process holding the lock, a
// signal delivered in the middle of a commit.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oplog/distribution_log.h"
#include "oplog/external_lock.h"
#include "oplog/listing.h"
#include "oplog/log_fixture.h"
#include "oplog/spool.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace dl = ravlin::distribution_log;
using ravlin_test::external_lock;
using ravlin_test::read_log;
using ravlin_test::row_for;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

class log_keeping : public ::testing::Test {
 protected:
  void SetUp() override {
    dl::close();
    setenv("RAVLIN_EVENT_LOG", dir.file("events.txt").c_str(), 1);
  }
  void TearDown() override {
    dl::close();
    unsetenv("RAVLIN_EVENT_LOG");
  }
  std::set<std::string> uris(const std::string& path) {
    std::set<std::string> found;
    for (const auto& row : read_log(path)) found.insert(row.uri);
    return found;
  }
  // Fills the file system of folder up to its last byte.
  void fill(const std::string& folder) {
    std::ofstream filler(folder + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
    filler.close();
    std::ofstream crumbs(folder + "/crumbs", std::ios::binary);
    while (crumbs.put('c')) crumbs.flush();
  }
  void unfill(const std::string& folder) {
    std::filesystem::remove(folder + "/filler");
    std::filesystem::remove(folder + "/crumbs");
  }

  ravlin_test::temp_dir dir;
  const std::string db = dir.file("log.db");
};

// A full disk: rows can go neither to the database nor to the spool. They
// wait in memory (up to the limit, the rest lost), the episode is told once
// on standard error when it begins and once when it ends, and the next
// commit that succeeds writes them.
TEST_F(log_keeping, a_full_disk_keeps_rows_in_memory_and_writes_them_when_space_returns) {
  ravlin_test::small_tmpfs disk(dir.file("disk"), "512k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
  const std::string full_db = dir.file("disk/log.db");
  dl::options how;
  how.busy_ms = 200;
  how.keep_limit = 4;
  ASSERT_TRUE(dl::open(full_db, how));
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/before")));
  fill(dir.file("disk"));

  testing::internal::CaptureStderr();
  std::vector<dl::kept> where;
  for (int i = 0; i < 6; ++i)
    where.push_back(dl::append(row_for("/docs/full" + std::to_string(i))));
  const dl::health during = dl::state();
  const std::string begun = testing::internal::GetCapturedStderr();
  EXPECT_EQ((std::vector<dl::kept>{dl::kept::memory, dl::kept::memory, dl::kept::memory,
                                   dl::kept::memory, dl::kept::lost, dl::kept::lost}),
            where);
  EXPECT_EQ(4u, during.kept_in_memory);
  EXPECT_EQ(2u, during.lost);
  EXPECT_FALSE(during.durable);
  EXPECT_NE(std::string::npos, during.last_error.find("full")) << during.last_error;
  EXPECT_NE(0, during.last_error_time);
  // One error line for the episode, with both reasons.
  EXPECT_EQ(1, std::count(begun.begin(), begun.end(), '\n')) << begun;
  EXPECT_EQ(0u, begun.find("<3>Ravlin log: rows can be written neither to " + full_db)) << begun;
  EXPECT_NE(std::string::npos, begun.find("No space left on device")) << begun;

  unfill(dir.file("disk"));
  std::this_thread::sleep_for(milliseconds(300));  // past the pause between tries
  testing::internal::CaptureStderr();
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/after")));
  const std::string ended = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, ended.find("<3>Ravlin log: rows can be made durable again; the 4 "
                                          "rows kept in memory went to " +
                                          full_db + ", and 2 rows beyond the limit of 4 were lost"))
      << ended;
  EXPECT_EQ((std::set<std::string>{"/docs/before", "/docs/full0", "/docs/full1", "/docs/full2",
                                   "/docs/full3", "/docs/after"}),
            uris(full_db));
  EXPECT_TRUE(dl::state().durable);
  EXPECT_EQ(0u, dl::state().kept_in_memory);
}

// on_failure="refuse": while rows cannot be made durable, requests that
// would be mirrored are refused; once the disk has room the refusals end
// without waiting for another request's row.
TEST_F(log_keeping, refusing_lasts_while_rows_cannot_be_kept) {
  ravlin_test::small_tmpfs disk(dir.file("disk"), "512k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
  const std::string full_db = dir.file("disk/log.db");
  dl::options how;
  how.refuse_on_failure = true;
  ASSERT_TRUE(dl::open(full_db, how));
  EXPECT_FALSE(dl::refusing());
  fill(dir.file("disk"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(dl::kept::memory, dl::append(row_for("/docs/refused")));
  EXPECT_TRUE(dl::refusing());
  unfill(dir.file("disk"));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(dl::refusing()) << "tried again, and the held row written";
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::set<std::string>{"/docs/refused"}, uris(full_db));
}

// Start-up fails, with the reason, when SQLite could read the log but not
// write beside it: the database on a read-only file system, directly or
// through a link from a writable folder.
TEST_F(log_keeping, a_log_it_cannot_write_fails_the_start_up_with_the_reason) {
  ravlin_test::small_tmpfs disk(dir.file("ro"), "512k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
  const std::string inside = dir.file("ro/log.db");
  ASSERT_TRUE(dl::open(inside));
  dl::append(row_for("/docs/a"));
  dl::close();
  ASSERT_EQ(0, ::mount("tmpfs", dir.file("ro").c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr));
  std::filesystem::create_symlink(inside, db);
  for (const std::string& path : {inside, db}) {
    for (const char* journal : {"delete", "wal"}) {
      SCOPED_TRACE(path + " " + journal);
      dl::options how;
      how.journal = journal;
      EXPECT_FALSE(dl::open(path, how));
      EXPECT_NE(std::string::npos, dl::last_error().find("Read-only file system"))
          << dl::last_error();
      EXPECT_NE(std::string::npos, dl::last_error().find(inside)) << dl::last_error();
    }
  }
}

// A crash while a row was spooled leaves half a line. The next row spooled
// must not be glued onto it (and then dropped), and the drain tells what it
// skipped.
TEST_F(log_keeping, a_torn_spool_line_neither_swallows_the_next_row_nor_stops_the_drain) {
  dl::options how;
  how.busy_ms = 100;
  ASSERT_TRUE(dl::open(db, how));
  {
    external_lock other(db);
    EXPECT_EQ(dl::kept::spool, dl::append(row_for("/docs/spooled")));
    std::ofstream torn(db + ".spool", std::ios::app | std::ios::binary);
    torn << "2026-01-01 00:00:00\t192.0.2.9\tPUT\t/docs/to";  // the crash
    torn.close();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dl::kept::spool, dl::append(row_for("/docs/after-crash")));
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, told.find("a line cut short by a crash")) << told;
  }
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/free")));
  EXPECT_EQ((std::set<std::string>{"/docs/spooled", "/docs/after-crash", "/docs/free"}), uris(db));
}

// The drain inserts spooled rows and records how far it got in the same
// transaction: a file that could not be emptied afterwards (a crash, a
// failing truncate) is not inserted again by later commits.
TEST_F(log_keeping, spooled_rows_go_in_once_even_when_the_spool_is_not_emptied) {
  dl::options how;
  how.busy_ms = 100;
  ASSERT_TRUE(dl::open(db, how));
  {
    external_lock other(db);
    for (int i = 0; i < 3; ++i) dl::append(row_for("/docs/s" + std::to_string(i)));
  }
  const std::string spooled = dir.read("log.db.spool");
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/t1")));
  dir.write("log.db.spool", spooled);  // as if the emptying never happened
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/t2")));
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/t3")));
  EXPECT_EQ(6u, read_log(db).size());
  // Rows spooled after that, in the same file, still go in.
  {
    external_lock other(db);
    dl::append(row_for("/docs/s3"));
  }
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/t4")));
  EXPECT_EQ(8u, read_log(db).size());
  EXPECT_EQ(8u, uris(db).size());
  // An emptied spool is left alone by commits that find nothing in it.
  const std::string emptied = dir.read("log.db.spool");
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/t5")));
  EXPECT_EQ(emptied, dir.read("log.db.spool"));
}

// A listing first inserts what waits in the spool, so an administrator
// reads every row; the later columns come along when asked for.
TEST_F(log_keeping, a_listing_shows_the_spooled_rows_too) {
  dl::options how;
  how.busy_ms = 100;
  how.server = "web-3";
  ASSERT_TRUE(dl::open(db, how));
  {
    external_lock other(db);
    ravlin_test::fixed_context ctx("MOVE", "/docs/a", "/docs/b");
    ctx.user_name = "alice";
    dl::append(ctx, 0, "");
    EXPECT_EQ(1u, dl::state().spooled);
  }
  dl::selection all;
  all.failures_only = false;
  all.limit = 10;
  all.audit_fields = true;
  dl::listing rows(all);
  dl::listed_row row;
  ASSERT_TRUE(rows.next(row));
  EXPECT_EQ("/docs/a", row.uri);
  EXPECT_EQ("alice", row.user_name);
  EXPECT_EQ("/docs/b", row.destination);
  EXPECT_EQ("web-3", row.server);
  EXPECT_FALSE(rows.next(row));
  EXPECT_EQ(0u, dl::state().spooled);
}

// An earlier release spooled rows of seven fields to <db>.pending, and its
// workers, still running for a while after an upgrade, drain that file too:
// they skip the lines they cannot read and then empty it. Nothing of this
// release may go there; what they left (or still leave) goes in.
TEST_F(log_keeping, the_spool_of_an_earlier_release_is_drained_and_never_written) {
  const std::string earlier =
      "2026-01-01 00:00:00\t10.0.0.1\tPUT\t/docs/old-1\t201\t0\tOK\n"
      "2026-01-01 00:00:01\t10.0.0.1\tDELETE\t/docs/old-2\t204\t0\tOK\n";
  dir.write("log.db.pending", earlier);
  dl::options how;
  how.busy_ms = 50;
  ASSERT_TRUE(dl::open(db, how));
  {
    external_lock other(db);
    EXPECT_EQ(dl::kept::spool, dl::append(row_for("/docs/held")));
    EXPECT_EQ(earlier, dir.read("log.db.pending"));
    EXPECT_NE(std::string::npos, dir.read("log.db.spool").find("/docs/held"));
  }
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/after")));
  EXPECT_EQ(std::set<std::string>({"/docs/old-1", "/docs/old-2", "/docs/held", "/docs/after"}),
            uris(db));
  EXPECT_EQ(4u, read_log(db).size());
  EXPECT_EQ("", dir.read("log.db.pending")) << "emptied as that release reads it";

  // One of its workers spools again; a later commit takes that too.
  dir.write("log.db.pending", "2026-01-01 00:00:02\t10.0.0.1\tPUT\t/docs/old-3\t201\t0\tOK\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/last")));
  EXPECT_EQ(1u, uris(db).count("/docs/old-3"));
  EXPECT_EQ(6u, read_log(db).size());
}

// One that cannot be read is told once, with the reason, and costs no row.
TEST_F(log_keeping, an_unreadable_spool_of_an_earlier_release_is_told_once) {
  std::filesystem::create_directory(db + ".pending");
  ASSERT_TRUE(dl::open(db));
  testing::internal::CaptureStderr();
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/a")));
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/b")));
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(2u, read_log(db).size());
  EXPECT_NE(std::string::npos, told.find("log.db.pending cannot be read (cannot open")) << told;
  EXPECT_EQ(told.find("cannot be read"), told.rfind("cannot be read")) << told;
}

// A large spool goes in by parts, each commit taking its share, and a
// flush takes the rest.
TEST_F(log_keeping, a_large_spool_drains_in_parts) {
  ASSERT_TRUE(dl::open(db));
  dl::close();
  std::string text = "#ravlin-spool old\n";
  const int rows = 12000;  // about 2 MB
  for (int i = 0; i < rows; ++i) {
    dl::entry row = row_for("/docs/p" + std::to_string(i), std::string(120, 'm'));
    row.date = "2026-01-01 00:00:00";
    text += dl::encode_line(row);
  }
  dir.write("log.db.spool", text);
  ASSERT_TRUE(dl::open(db));
  // A new row never goes in ahead of older ones: it waits behind them.
  EXPECT_EQ(dl::kept::spool, dl::append(row_for("/docs/live")));
  const std::size_t first = read_log(db).size();
  EXPECT_GT(first, 1u);
  EXPECT_LT(first, static_cast<std::size_t>(rows)) << "one commit took it all";
  EXPECT_TRUE(dl::flush(std::chrono::seconds(30)));
  const auto in_order = read_log(db);
  ASSERT_EQ(static_cast<std::size_t>(rows) + 1, in_order.size());
  EXPECT_EQ("/docs/p0", in_order.front().uri);
  EXPECT_EQ("/docs/live", in_order.back().uri);
  EXPECT_EQ(0u, dl::state().spooled);
}

// ravlin-sync runs as root: a spool it makes belongs to the database's
// owner, so that the workers can append to it and drain it.
TEST_F(log_keeping, a_spool_made_by_root_belongs_to_the_database_owner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(dl::open(db));
  dl::close();
  ASSERT_EQ(0, chown(db.c_str(), 65534, 65534));
  ASSERT_EQ(0, chmod(db.c_str(), 0660));
  dl::options how;
  how.busy_ms = 50;
  ASSERT_TRUE(dl::open(db, how));
  external_lock other(db);
  EXPECT_EQ(dl::kept::spool, dl::append(row_for("/docs/by-root")));
  struct stat st;
  ASSERT_EQ(0, stat((db + ".spool").c_str(), &st));
  EXPECT_EQ(65534u, st.st_uid);
  EXPECT_EQ(65534u, st.st_gid);
  EXPECT_EQ(0660u, st.st_mode & 0777);
}

// prefork runs a child's exit inside the signal handler, so terminate can
// interrupt the log's own commit. Its close must not wait for the lock
// that commit holds. A child process shows it: its commit waits for a lock
// held elsewhere when the signal arrives.
void close_from_handler(int) {
  dl::close();
  _exit(dl::is_open() ? 2 : 0);
}

TEST_F(log_keeping, a_close_that_interrupts_a_commit_returns_at_once) {
  dl::options how;
  how.journal = "wal";
  ASSERT_TRUE(dl::open(db, how));
  dl::close();
  external_lock other(db);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    how.busy_ms = 20000;
    if (!dl::open(db, how)) _exit(3);
    signal(SIGUSR1, close_from_handler);
    const pthread_t main_thread = pthread_self();
    std::thread([main_thread] {
      std::this_thread::sleep_for(milliseconds(300));
      pthread_kill(main_thread, SIGUSR1);
    }).detach();
    dl::append(row_for("/docs/interrupted"));  // waits for the lock
    _exit(4);
  }
  int status = 0;
  const auto until = steady_clock::now() + std::chrono::seconds(5);
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "close waited for the commit it interrupted";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
