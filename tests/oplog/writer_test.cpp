// The log's writer queue and its waiting for other processes: group
// commits, the busy limit, the spool file past it, start-up and purge under
// another process's lock, and the journal setting. The other process is a
// real one (a forked child holding BEGIN EXCLUSIVE on its own connection).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oplog/distribution_log.h"
#include "oplog/external_lock.h"
#include "oplog/log_fixture.h"
#include "oplog/spool.h"
#include "oplog/statement.h"
#include "support/temp_dir.h"

namespace dl = ravlin::distribution_log;
using ravlin_test::external_lock;
using ravlin_test::log_row;
using ravlin_test::read_log;
using ravlin_test::row_for;
using ravlin_test::test_connection;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Commit hook for the writer connection: it bumps the int it is given once per commit, and
// returning 0 lets each commit go ahead.
int count_commit(void* counter) {
  ++*static_cast<int*>(counter);
  return 0;
}

// Each test starts with the log closed and RAVLIN_EVENT_LOG pointing at events.txt in its own
// temporary folder, so the reports the log writes can be read back by event_lines.
class log_writer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dl calls take no handle, so the log is one shared state; closing first means an earlier
    // test's open log never carries over.
    dl::close();
    setenv("RAVLIN_EVENT_LOG", events.c_str(), 1);
  }
  void TearDown() override {
    dl::close();
    unsetenv("RAVLIN_EVENT_LOG");
  }
  // busy_ms is how long an append waits on another process's lock before spooling: with 300 the
  // spooling test measures at least 280 ms per append.
  bool open_with(int32_t busy_ms, const std::string& journal = "delete") {
    dl::options how;
    how.busy_ms = busy_ms;
    how.journal = journal;
    return dl::open(db, how);
  }
  // Waits (bounded) until n rows are queued in the store.
  bool wait_for_queue(std::size_t n) {
    // A ten-second bound means a writer that never queues fails the test instead of hanging it.
    const auto until = steady_clock::now() + std::chrono::seconds(10);
    while (dl::queued() < n) {
      if (steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }
  // Only text ended by '\n' becomes a line, so a trailing fragment is dropped; with no file the
  // result is empty.
  std::vector<std::string> event_lines() {
    std::vector<std::string> lines;
    // The file only exists once something was reported, and the test with a short lock expects no
    // lines at all.
    std::string text = std::filesystem::exists(events) ? dir.read("events.txt") : "";
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  ravlin_test::temp_dir dir;
  // Members are initialised in declaration order, so dir must stay above db, spool and events,
  // which are built from it.
  const std::string db = dir.file("log.db");
  const std::string spool = db + ".spool";
  const std::string events = dir.file("events.txt");
};

TEST_F(log_writer, rows_queued_behind_a_lock_are_committed_together) {
  ASSERT_TRUE(open_with(30000));
  int commits = 0;
  // The hook is set after open, so only the commits made for these appends are counted.
  sqlite3_commit_hook(dl::writer_connection(), count_commit, &commits);
  const int threads = 8;
  // Results start as lost so a worker that never stores its result shows up as a failure.
  std::vector<dl::kept> results(threads, dl::kept::lost);
  {
    external_lock other(db);
    ASSERT_TRUE(other.held());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back(
          [&, t] { results[t] = dl::append(row_for("/docs/" + std::to_string(t))); });
    }
    // All eight appends must be waiting in the queue before the lock goes, so they can share a
    // commit.
    EXPECT_TRUE(wait_for_queue(threads));
    other.release();
    for (auto& w : workers) w.join();
  }
  for (dl::kept k : results) EXPECT_EQ(dl::kept::table, k);
  EXPECT_EQ(static_cast<std::size_t>(threads), read_log(db).size());
  // The first writer may have taken its batch before the others queued;
  // everyone else rides in the second transaction.
  EXPECT_LE(commits, 2);
  EXPECT_EQ(0u, dl::queued());
  EXPECT_FALSE(std::filesystem::exists(spool));
}

TEST_F(log_writer, concurrent_threads_lose_nothing_and_keep_their_order) {
  ASSERT_TRUE(open_with(30000));
  const int threads = 8;
  const int per_thread = 60;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        dl::append(row_for("/docs/t" + std::to_string(t), std::to_string(i)));
      }
    });
  }
  for (auto& w : workers) w.join();
  // operator[] inserts 0 for a URI seen first, so each thread's rows must read "0", "1", "2"… in
  // the order read_log returns them.
  std::map<std::string, int> next;  // per thread, the message expected next
  const std::vector<log_row> rows = read_log(db);
  ASSERT_EQ(static_cast<std::size_t>(threads * per_thread), rows.size());
  for (const log_row& row : rows) {
    EXPECT_EQ(std::to_string(next[row.uri]++), row.message) << row.uri << " out of order";
  }
}

TEST_F(log_writer, a_listing_in_progress_delays_a_commit_and_fails_none) {
  ASSERT_TRUE(open_with(10000));
  dl::append(row_for("/docs/1"));
  dl::append(row_for("/docs/2"));
  std::atomic<bool> reading{false};
  // The reader steps one row, flags it, then keeps its statement open for 300 ms while the main
  // thread appends.
  std::thread reader([&] {
    // The log query's way: a statement on the shared connection, stepped
    // row by row while other threads write.
    ravlin::statement list("SELECT URI FROM DistributionLog;");
    EXPECT_EQ(SQLITE_ROW, list.step());
    reading = true;
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(SQLITE_ROW, list.step());
  });
  while (!reading) std::this_thread::sleep_for(milliseconds(1));
  // The append runs while the listing is between steps and must still reach the table, not the
  // spool.
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/3")));
  reader.join();
  EXPECT_EQ(3u, read_log(db).size());
}

TEST_F(log_writer, a_lock_past_busy_ms_spools_the_rows_and_the_next_commit_inserts_them) {
  ASSERT_TRUE(open_with(300));
  external_lock other(db);
  ASSERT_TRUE(other.held());
  std::vector<std::thread> workers;
  std::vector<dl::kept> results(3, dl::kept::lost);
  std::vector<milliseconds> waited(3);
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      const auto start = steady_clock::now();
      // Tab, newline and backslash in the message check that the spool's escaping gives the text
      // back unchanged when the row is inserted later.
      results[t] = dl::append(row_for("/docs/s" + std::to_string(t), "tab\there\nline \\ end"));
      waited[t] = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    });
  }
  // The lock is still held here, so each of the three appends has waited out busy_ms and gone to
  // the spool.
  for (auto& w : workers) w.join();  // while the lock is still held
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(dl::kept::spool, results[t]);
    EXPECT_GE(waited[t].count(), 280) << "gave up before busy_ms";
  }
  const std::string spooled = dir.read("log.db.spool");
  EXPECT_EQ(0u, spooled.find("#ravlin-spool ")) << "the generation line first";
  // Four newlines: the generation line plus one line per spooled row.
  EXPECT_EQ(4, std::count(spooled.begin(), spooled.end(), '\n')) << spooled;
  // A fourth spooled row, yet the event file still holds a single report.
  dl::append(row_for("/docs/s3"));  // still held: spooled as well
  std::vector<std::string> reports = event_lines();
  ASSERT_EQ(1u, reports.size()) << "reported once";
  EXPECT_NE(std::string::npos, reports[0].find("log.db.spool"));
  EXPECT_NE(std::string::npos, reports[0].find("\t2\t21\t")) << "a warning";

  other.release();
  // Once the lock is released, this commit inserts the four spooled rows first and its own row
  // last.
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/after")));
  const std::vector<log_row> rows = read_log(db);
  ASSERT_EQ(5u, rows.size());
  std::multiset<std::string> early;
  // The spooled rows may come back in any order among themselves, hence a multiset.
  for (int i = 0; i < 4; ++i) early.insert(rows[i].uri);
  EXPECT_EQ((std::multiset<std::string>{"/docs/s0", "/docs/s1", "/docs/s2", "/docs/s3"}), early);
  // All spooled rows with this message share it, so rows[0] holds it whichever one comes first.
  EXPECT_EQ("tab\there\nline \\ end", rows[0].message);
  // The spooled date keeps its 19 characters, a date and a time down to seconds.
  EXPECT_EQ(19u, rows[0].date.size()) << rows[0].date;
  EXPECT_EQ("/docs/after", rows[4].uri);
  const std::string emptied = dir.read("log.db.spool");
  // After reinsertion the spool is truncated to a fresh generation line that differs from the one
  // before.
  EXPECT_EQ(0u, emptied.find("#ravlin-spool ")) << "emptied, never removed";
  EXPECT_EQ(1, std::count(emptied.begin(), emptied.end(), '\n')) << "a new generation only";
  EXPECT_NE(spooled.substr(0, spooled.find('\n')), emptied.substr(0, emptied.find('\n')));
  reports = event_lines();
  ASSERT_EQ(2u, reports.size());
  EXPECT_NE(std::string::npos, reports[1].find("4 rows"));
}

// The lock is held about 400 ms, far under busy_ms of 10000, so every append waits and lands in
// the table with nothing spooled or reported.
TEST_F(log_writer, a_lock_shorter_than_busy_ms_loses_no_row_and_spools_none) {
  ASSERT_TRUE(open_with(10000));
  std::vector<std::thread> workers;
  std::vector<dl::kept> results(4, dl::kept::lost);
  {
    external_lock other(db);
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back(
          [&, t] { results[t] = dl::append(row_for("/docs/" + std::to_string(t))); });
    }
    std::this_thread::sleep_for(milliseconds(400));
  }
  for (auto& w : workers) w.join();
  for (dl::kept k : results) EXPECT_EQ(dl::kept::table, k);
  EXPECT_EQ(4u, read_log(db).size());
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_TRUE(event_lines().empty());
}

TEST_F(log_writer, start_up_under_a_lock_succeeds_and_the_table_follows) {
  // The same start-up is run against a log file that already has its table and against one that
  // does not exist yet.
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing log" : "new log");
    // Removing both files makes each pass independent of the last.
    std::filesystem::remove(db);
    std::filesystem::remove(spool);
    if (existing) {
      ASSERT_TRUE(open_with(100));
      dl::close();
    }
    external_lock other(db);
    ASSERT_TRUE(other.held());
    // Open must succeed while the other process holds its lock, even with busy_ms only 100.
    ASSERT_TRUE(open_with(100));
    EXPECT_TRUE(dl::is_open());
    EXPECT_EQ(dl::kept::spool, dl::append(row_for("/docs/during")));
    other.release();
    // This commit also inserts the row spooled just before it, which is why /docs/during comes
    // first.
    EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/after")));
    const std::vector<log_row> rows = read_log(db);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("/docs/during", rows[0].uri);
    EXPECT_EQ("/docs/after", rows[1].uri);
    dl::close();
  }
}

TEST_F(log_writer, purge_skips_a_busy_database_and_a_later_commit_does_it) {
  ASSERT_TRUE(open_with(20000));
  {
    // The scoped connection is closed before the lock is taken, with one row 49 hours old and one
    // 1 hour old.
    test_connection writer(db);
    writer.exec(
        "INSERT INTO DistributionLog (Date, Message) VALUES"
        " (datetime('now','localtime','-49 hour'), 'old'),"
        " (datetime('now','localtime','-1 hour'), 'new')");
  }
  external_lock other(db);
  const auto start = steady_clock::now();
  // Purging rows over 24 hours old while locked must return well before busy_ms of 20000 and must
  // remove nothing yet.
  dl::purge(24);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10)) << "waited for the lock";
  other.release();
  EXPECT_EQ(2u, read_log(db).size());
  // The next append after the release does the purge that was skipped: the 49-hour row goes,
  // leaving "new" and /docs/a.
  dl::append(row_for("/docs/a"));
  const std::vector<log_row> rows = read_log(db);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("new", rows[0].message);
}

TEST_F(log_writer, a_vanished_table_is_made_again_and_its_rows_kept) {
  ASSERT_TRUE(open_with(1000));
  dl::append(row_for("/docs/1"));
  // Dropping the table from another connection also drops /docs/1.
  test_connection(db).exec("DROP TABLE DistributionLog");
  // The first append after the drop cannot insert and is spooled; the next one inserts it ahead of
  // its own row.
  EXPECT_EQ(dl::kept::spool, dl::append(row_for("/docs/2")));
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/3")));
  const std::vector<log_row> rows = read_log(db);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("/docs/2", rows[0].uri);
  EXPECT_EQ("/docs/3", rows[1].uri);
}

TEST_F(log_writer, journal_setting) {
  struct {
    const char* setting;
    const char* mode;
  } cases[] = {{"delete", "delete"}, {"truncate", "truncate"}, {"persist", "persist"},
               {"", "delete"},       {"memory", "delete"},     {"wal", "wal"},
               {"WAL", "wal"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Each case starts from a new database, and the -wal and -shm files are removed so their
    // presence shows only what this start-up made.
    dl::close();
    std::filesystem::remove(db);
    std::filesystem::remove(db + "-wal");
    std::filesystem::remove(db + "-shm");
    ASSERT_TRUE(open_with(1000, c.setting));
    ravlin::statement mode("PRAGMA journal_mode;");
    ASSERT_EQ(SQLITE_ROW, mode.step());
    EXPECT_EQ(c.mode, column_text(mode, 0));
    const bool wal = std::string(c.mode) == "wal";
    EXPECT_EQ(wal, std::filesystem::exists(db + "-wal")) << "made at start-up";
    EXPECT_EQ(wal, std::filesystem::exists(db + "-shm"));
    EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/a")));
  }
  dl::close();
  // The last case is WAL, so its -wal file is what remains after close.
  EXPECT_TRUE(std::filesystem::exists(db + "-wal")) << "kept when the log closes";
  // One row, since the database was removed before each case.
  EXPECT_EQ(1u, read_log(db).size());
}

// synchronous: a WAL log may commit without a sync when asked; every other
// combination syncs each commit (2: FULL, 1: NORMAL).
TEST_F(log_writer, synchronous_setting) {
  struct {
    const char* journal;
    const char* synchronous;
    const char* level;
  } cases[] = {{"wal", "normal", "1"}, {"wal", "full", "2"},   {"delete", "normal", "2"},
               {"wal", "", "2"},       {"wal", "NORMAL", "1"}, {"truncate", "full", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.journal) + " " + c.synchronous);
    dl::close();
    dl::options how;
    how.journal = c.journal;
    how.synchronous = c.synchronous;
    ASSERT_TRUE(dl::open(db, how));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(dl::writer_connection(), "PRAGMA synchronous", -1,
                                            &stmt, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    EXPECT_EQ(c.level, ravlin_test::text_at(stmt, 0));
    sqlite3_finalize(stmt);
  }
}

TEST_F(log_writer, a_wal_log_open_elsewhere_does_not_hold_up_a_start_up_asking_for_delete) {
  ASSERT_TRUE(open_with(1000, "wal"));
  dl::close();
  external_lock other(db, "SELECT COUNT(*) FROM sqlite_master");  // open, in WAL mode
  const auto start = steady_clock::now();
  ASSERT_TRUE(open_with(20000, "delete"));
  // Start-up asking for delete must finish without waiting out its 20000 ms busy limit while the
  // file is open elsewhere.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10)) << "waited for busy_ms";
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/a")));
  EXPECT_EQ(1u, read_log(db).size());
  // The database stays in WAL mode; the delete setting is not forced onto a file another process
  // holds open.
  EXPECT_EQ("wal", test_connection(db).scalar("PRAGMA journal_mode"));
}

TEST(spool_line, rows_come_back_as_they_went) {
  dl::entry cases[] = {
      {"2026-01-02 03:04:05", "192.0.2.1", "PUT", "/docs/a.txt", 201, 0, "", "", "", "", ""},
      {"", "", "", "", 0, -2147483647 - 1, "", "", "", "", ""},
      {"d", "::1", "MOVE", "/docs/t\tab\nnl\rcr\\bs", 2147483647, 11001,
       std::string("nul\0byte", 8) + " bad\xFF utf8 \xC3\xA9", "DOMAIN\\al\tice",
       "/docs/\n\xC3\xA9", "web-1", "Permission denied\r\n"},
  };
  for (const dl::entry& e : cases) {
    const std::string line = dl::encode_line(e);
    ASSERT_EQ('\n', line.back());
    EXPECT_EQ(std::string::npos,
              line.substr(0, line.size() - 1).find_first_of(std::string("\n\r\0", 3)));
    // Ten tabs make eleven fields, one per member of entry.
    EXPECT_EQ(10, std::count(line.begin(), line.end(), '\t'));
    dl::entry back;
    ASSERT_TRUE(dl::decode_line(line.substr(0, line.size() - 1), back)) << line;
    EXPECT_EQ(e.date, back.date);
    EXPECT_EQ(e.client_ip, back.client_ip);
    EXPECT_EQ(e.method, back.method);
    EXPECT_EQ(e.uri, back.uri);
    EXPECT_EQ(e.http_status, back.http_status);
    EXPECT_EQ(e.status_code, back.status_code);
    EXPECT_EQ(e.message, back.message);
    EXPECT_EQ(e.user_name, back.user_name);
    EXPECT_EQ(e.destination, back.destination);
    EXPECT_EQ(e.server, back.server);
    EXPECT_EQ(e.detail, back.detail);
  }
  dl::entry ignored;
  // Rejected: empty and two-field lines, eight and twelve fields, a non-numeric status, a status
  // code beyond 32 bits, an unknown escape and a trailing backslash.
  for (const char* bad :
       {"", "a\tb", "d\ti\tm\tu\t201\t0\tm\textra", "d\ti\tm\tu\tx\t0\tm",
        "d\ti\tm\tu\t201\t99999999999\tm", "d\ti\tm\tu\t201\t0\tbad \\q escape",
        "d\ti\tm\tu\t201\t0\ttrailing \\", "d\ti\tm\tu\t201\t0\tm\tu\td\ts\tbad \\q",
        "d\ti\tm\tu\t201\t0\tm\tu\td\ts\td\tx"}) {
    EXPECT_FALSE(dl::decode_line(bad, ignored)) << bad;
  }
}

// A line spooled by a release that wrote seven fields still reads, its
// newer fields empty.
TEST(spool_line, a_line_of_seven_fields_still_reads) {
  dl::entry back;
  // The preset value shows that decoding clears fields a seven-field line does not carry instead
  // of leaving them as they were.
  back.server = "stale";
  // The escaped "\t" in the URI decodes to a real tab.
  ASSERT_TRUE(dl::decode_line("2026-01-02 03:04:05\t192.0.2.1\tPUT\t/docs/a\\tb\t201\t0\tm", back));
  EXPECT_EQ("/docs/a\tb", back.uri);
  EXPECT_EQ("m", back.message);
  EXPECT_EQ("", back.user_name);
  EXPECT_EQ("", back.destination);
  EXPECT_EQ("", back.server);
  EXPECT_EQ("", back.detail);
}

}  // namespace
