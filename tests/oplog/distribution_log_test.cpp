// The operation log against real SQLite files, read back through a second
// connection.
#include "oplog/distribution_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oplog/log_fixture.h"
#include "oplog/statement.h"
#include "support/temp_dir.h"

namespace dl = ravlin::distribution_log;
using ravlin_test::fixed_context;
using ravlin_test::log_row;
using ravlin_test::read_log;
using ravlin_test::test_connection;

namespace {

// Declared ahead so the test below can call it; its body follows that test.
void start_processes_and_count(const std::string& db);

// The table's definition as SQLite keeps it: the original text, and the
// later columns as ALTER TABLE adds them.
std::string table_definition() {
  // Keeps the old SQL from its second character up to, but not including, its last ')', then
  // appends the four later columns and a closing ')'. This is the text SQLite stores after each
  // ALTER TABLE ADD COLUMN.
  const std::string old = ravlin_test::old_table_sql();
  return old.substr(1, old.rfind(')') - 1) +
         ", UserName TEXT, Destination TEXT, Server TEXT, Detail TEXT)";
}

// The log lives in process-wide state behind free functions, so closing it before and after each
// test keeps one test's open log from reaching the next.
class distribution_log : public ::testing::Test {
 protected:
  void SetUp() override { dl::close(); }
  void TearDown() override { dl::close(); }

  // dir is declared before db, so it is built first and db's initializer can ask it for a path.
  ravlin_test::temp_dir dir;
  const std::string db = dir.file("log.db");
};

TEST_F(distribution_log, open_creates_the_table_once_and_keeps_its_rows) {
  ASSERT_FALSE(std::filesystem::exists(db));
  ASSERT_TRUE(dl::open(db));
  EXPECT_TRUE(dl::is_open());
  EXPECT_NE(nullptr, dl::connection());
  // A second open while already open returns false and leaves the first connection working.
  EXPECT_FALSE(dl::open(db)) << "a second open while open";
  EXPECT_TRUE(dl::is_open());
  {
    test_connection check(db);
    // The original definition, then the later columns as SQLite adds them.
    EXPECT_EQ(table_definition(),
              check.scalar("SELECT sql FROM sqlite_master WHERE name='DistributionLog'"));
  }
  fixed_context ctx("PUT", "/docs/a.txt");
  dl::append(ctx, 0, "");
  // Closing then reopening the same file keeps the first row, so the table is created only when
  // missing.
  dl::close();
  EXPECT_FALSE(dl::is_open());
  EXPECT_EQ(nullptr, dl::connection());
  ASSERT_TRUE(dl::open(db));
  dl::append(ctx, 0, "");
  EXPECT_EQ(2u, read_log(db).size());
}

TEST_F(distribution_log, open_fails_cleanly_on_what_is_not_a_database) {
  const std::string garbage = dir.write("garbage.db", std::string(4096, 'x'));
  std::filesystem::create_directory(dir.file("a_directory"));
  // An unreadable file, a folder, and a path whose folder does not exist: each open fails and
  // leaves the log closed with no connection.
  for (const std::string& path : {garbage, dir.file("a_directory"), dir.file("none/log.db")}) {
    EXPECT_FALSE(dl::open(path)) << path;
    EXPECT_FALSE(dl::is_open()) << path;
    EXPECT_EQ(nullptr, dl::connection()) << path;
  }
  // The failed open did not rewrite the non-database file.
  EXPECT_EQ(std::string(4096, 'x'), dir.read("garbage.db"));
  fixed_context ctx("PUT", "/docs/a.txt");
  dl::append(ctx, 0, "");  // closed: nothing, and no error
  dl::purge(1);
  // The earlier failures leave nothing behind that blocks a later open of a good path.
  EXPECT_TRUE(dl::open(db));
}

TEST_F(distribution_log, append_stores_one_row_with_every_column) {
  dl::options how;
  how.server = "web-2";
  ASSERT_TRUE(dl::open(db, how));
  // uri and stored_destination are what the row should hold. From the cases: a bare "/docs" or
  // "/team" with no slash after it is stored as "//", the method is kept as given ("mkcol",
  // "move"), and a destination is kept only for COPY and MOVE.
  struct {
    const char* method;
    const char* url;
    const char* destination;  // the request's, as the host decoded it
    const char* user;
    int32_t status;
    int32_t code;
    std::string message;
    const char* detail;
    const char* uri;
    const char* stored_destination;
  } cases[] = {
      {"PUT", "/docs/a/b.txt", "", "alice", 201, 0, "", "", "/docs/a/b.txt", ""},
      {"mkcol", "/docs/", "", "", 0, 11001, "Attempted to edit root directory", "", "/docs/", ""},
      {"DELETE", "/docs", "", "", 0, 11001, "x", "", "//", ""},
      {"COPY", "/docs/d\xC3\xA9j\xC3\xA0 vu.txt", "/docs/b c.txt", "DOMAIN\\bob", 204, -7,
       "Could not copy a file('it''s' -> \"b\";)", "Permission denied",
       "/docs/d\xC3\xA9j\xC3\xA0 vu.txt", "/docs/b c.txt"},
      {"move", "/docs/a", "/team/x/y", "", 0, 11003, "m", "", "/docs/a", "/team/x/y"},
      {"MOVE", "/docs/a", "/team", "", 0, 11003, "m", "", "/docs/a", "//"},
      {"MOVE", "/docs/a", "", "", 0, 11003, "m", "", "/docs/a", ""},     // no header
      {"PUT", "/docs/a", "/docs/b", "", 201, 0, "", "", "/docs/a", ""},  // only COPY and MOVE
  };
  for (const auto& c : cases) {
    // Every row gets the same client address; the empty fourth argument passes no file.
    fixed_context ctx(c.method, c.url, c.destination, "", c.status, "2001:db8::1");
    ctx.user_name = c.user;
    dl::append(ctx, c.code, c.message, c.detail);
  }
  std::vector<log_row> rows = read_log(db);
  ASSERT_EQ(std::size(cases), rows.size());
  test_connection check(db);
  // now comes from the same SQLite local clock that fills Date, so the two compare as text.
  const std::string now = check.scalar("SELECT datetime('now', 'localtime')");
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    // IDs run 1, 2, ... in append order.
    EXPECT_EQ(static_cast<int64_t>(i + 1), rows[i].id);
    EXPECT_TRUE(std::regex_match(rows[i].date, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << rows[i].date;
    EXPECT_LE(rows[i].date, now);
    // The first 13 characters are "YYYY-MM-DD HH", so the row's date must fall in the same hour as
    // now.
    EXPECT_EQ(now.substr(0, 13), rows[i].date.substr(0, 13));
    EXPECT_EQ("2001:db8::1", rows[i].client_ip);
    EXPECT_EQ(c.method, rows[i].method);
    EXPECT_EQ(c.uri, rows[i].uri);
    EXPECT_EQ(c.status, rows[i].http_status);
    EXPECT_EQ(c.code, rows[i].status_code);
    EXPECT_EQ(c.message, rows[i].message);
    EXPECT_EQ(c.user, rows[i].user_name);
    EXPECT_EQ(c.stored_destination, rows[i].destination);
    EXPECT_EQ("web-2", rows[i].server);
    EXPECT_EQ(c.detail, rows[i].detail);
  }
}

TEST_F(distribution_log, a_server_without_a_name_is_the_host_name) {
  ASSERT_TRUE(dl::open(db));
  fixed_context ctx("PUT", "/docs/a.txt");
  dl::append(ctx, 0, "");
  char name[256] = {};
  // Passing one byte less than the array keeps its last zero, so the name ends in a terminator
  // even if truncated.
  ASSERT_EQ(0, gethostname(name, sizeof name - 1));
  // strcspn gives the index of the first '.', or the length when there is none, so the name is cut
  // to its first label; e.g. "web-2.example" becomes "web-2".
  name[std::strcspn(name, ".")] = '\0';
  ASSERT_EQ(1u, read_log(db).size());
  EXPECT_EQ(name, read_log(db)[0].server);
  EXPECT_NE("", read_log(db)[0].server);
}

// A log made before the user, destination, server and detail columns: it
// gains them in place, keeps its rows, and what names the original columns
// reads and writes it as before.
TEST_F(distribution_log, an_old_log_gains_the_later_columns_and_keeps_its_rows) {
  {
    // A second connection builds the table in its old shape and adds one row before the log ever
    // opens it.
    test_connection old(db);
    old.exec(ravlin_test::old_table_sql());
    old.exec(
        "INSERT INTO DistributionLog (Date, ClientIP, Method, URI, HTTPStatus, StatusCode,"
        " Message) VALUES ('2026-01-01 10:00:00', '192.0.2.1', 'PUT', '/docs/old', 201, 0,"
        " '')");
  }
  ASSERT_TRUE(dl::open(db));
  fixed_context ctx("MOVE", "/docs/new", "/docs/moved");
  ctx.user_name = "alice";
  dl::append(ctx, 0, "");
  dl::close();
  // On an already upgraded table the open still succeeds, adding no column twice.
  ASSERT_TRUE(dl::open(db)) << "a second start finds nothing to add";
  dl::close();

  test_connection check(db);
  EXPECT_EQ(table_definition(),
            check.scalar("SELECT sql FROM sqlite_master WHERE name='DistributionLog'"));
  std::vector<log_row> rows = read_log(db);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("/docs/old", rows[0].uri);
  EXPECT_EQ("2026-01-01 10:00:00", rows[0].date);
  // SQLite returns the boolean as 1: the old row's added columns are NULL, not empty text.
  EXPECT_EQ("1", check.scalar("SELECT UserName IS NULL AND Detail IS NULL FROM DistributionLog"
                              " WHERE ID=1"));
  EXPECT_EQ("alice", rows[1].user_name);
  EXPECT_EQ("/docs/moved", rows[1].destination);
  // A reader or writer that names the original columns, as scripts do.
  EXPECT_TRUE(check.exec(
      " INSERT INTO DistributionLog (      Date,                            ClientIP,     "
      "                   Method,                          URI,                          "
      "   HTTPStatus,                      StatusCode,                      Message       "
      "                 )                                VALUES (                        "
      "   datetime('now', 'localtime'),    'a', 'b', 'c', 1, 2, 'd'           ); "));
  // The old row's PUT, the appended MOVE and the script's 'b' make three rows, all with a URI.
  EXPECT_EQ("3", check.scalar("SELECT COUNT(URI) FROM DistributionLog WHERE Method IN "
                              "('PUT','MOVE','b')"));
}

// The statements that touch the table; the transaction around them aside.
int trace_statement(unsigned, void* context, void* stmt, void*) {
  // sqlite3_sql gives the text the statement was prepared from, so the test sees exactly what the
  // log sends.
  const std::string text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (text != "BEGIN IMMEDIATE;" && text != "COMMIT;") {
    static_cast<std::vector<std::string>*>(context)->push_back(text);
  }
  return 0;
}

TEST_F(distribution_log, statements_are_the_fixed_texts) {
  ASSERT_TRUE(dl::open(db));
  std::vector<std::string> seen;
  // The trace goes on the log's own writer connection, so the reading connections opened by the
  // helpers are not counted.
  sqlite3_trace_v2(dl::writer_connection(), SQLITE_TRACE_STMT, trace_statement, &seen);
  fixed_context ctx("PUT", "/docs/a.txt");
  dl::append(ctx, 0, "");
  dl::purge(24);
  // One append and one purge give exactly one INSERT and one DELETE; the transaction statements
  // were filtered out.
  ASSERT_EQ(2u, seen.size());
  // The original statement, with the later columns and their parameters
  // each after its original part.
  const std::string insert =
      " INSERT INTO DistributionLog (      Date,                            ClientIP,        "
      "                Method,                          URI,                             "
      "HTTPStatus,                      StatusCode,                      Message          "
      "              , UserName, Destination, Server, Detail )                           "
      "     VALUES (                           datetime('now', 'localtime'),    ?, ?, ?, ?"
      ", ?, ?, ?, ?, ?, ?           ); ";
  // Pins the expected text's exact length, so a change in its blanks fails here as well as in the
  // comparison.
  EXPECT_EQ(396u + 40u + 12u, insert.size());
  // SQLite keeps a statement's text up to its ';', without the blank after it.
  EXPECT_EQ(insert.substr(0, insert.size() - 1), seen[0]);
  // purge(24) becomes the '-24 hour' offset in the DELETE.
  EXPECT_EQ(" DELETE FROM DistributionLog    WHERE Date < datetime('now','localtime','-24 hour');",
            seen[1]);
}

TEST_F(distribution_log, purge_deletes_only_rows_older_than_the_age) {
  ASSERT_TRUE(dl::open(db));
  {
    test_connection writer(db);
    // Rows aged 25, 23, 0 and 49 hours, each with its age as the message to tell them apart.
    for (const char* age : {"-25 hour", "-23 hour", "-0 hour", "-49 hour"}) {
      writer.exec(std::string("INSERT INTO DistributionLog (Date, Message) VALUES ("
                              "datetime('now','localtime','") +
                  age + "'), '" + age + "')");
    }
  }
  dl::purge(24);
  std::vector<log_row> rows = read_log(db);
  // Only the rows older than 24 hours (25 and 49) go; the 23 and 0 hour rows stay in id order.
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("-23 hour", rows[0].message);
  EXPECT_EQ("-0 hour", rows[1].message);
}

TEST_F(distribution_log, a_missing_table_makes_no_error_escape) {
  ASSERT_TRUE(dl::open(db));
  {
    test_connection other(db);
    // Dropped by another connection, so the log's prepared work now fails against a missing table.
    other.exec("DROP TABLE DistributionLog");
  }
  fixed_context ctx("PUT", "/docs/a.txt");
  EXPECT_NO_THROW(dl::purge(24));
  EXPECT_NO_THROW(dl::append(ctx, 0, ""));
  // The failures are swallowed and the log stays open.
  EXPECT_TRUE(dl::is_open());
}

TEST_F(distribution_log, statement_and_column_readers) {
  // A statement needs an open log connection and throws without one.
  EXPECT_THROW(ravlin::statement("SELECT 1"), std::exception) << "no connection";
  ASSERT_TRUE(dl::open(db));
  try {
    ravlin::statement bad("SELEC nonsense");
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    // A prepare failure throws with the failing SQLite call's name as its message.
    EXPECT_STREQ("sqlite3_prepare_v2()", e.what());
  }
  ravlin::statement stmt("SELECT 'text', 42, NULL, 'a' || char(0) || 'b'");
  ASSERT_EQ(SQLITE_ROW, stmt.step());
  EXPECT_EQ("text", column_text(stmt, 0));
  EXPECT_EQ(42, column_int(stmt, 1));
  // An integer column reads back as its decimal text.
  EXPECT_EQ("42", column_text(stmt, 1));
  // NULL reads as empty text and as 0.
  EXPECT_EQ("", column_text(stmt, 2));
  EXPECT_EQ(0, column_int(stmt, 2));
  EXPECT_EQ("a", column_text(stmt, 3)) << "text ends at its first NUL";
  // The query has columns 0 to 3, so -1, 4 and 100 are outside and read as empty text and 0.
  for (int outside : {-1, 4, 100}) {
    EXPECT_EQ("", column_text(stmt, outside)) << outside;
    EXPECT_EQ(0, column_int(stmt, outside)) << outside;
  }
}

TEST_F(distribution_log, append_waits_while_another_connection_holds_the_database) {
  ASSERT_TRUE(dl::open(db));
  test_connection other(db);
  // The exclusive transaction blocks every other writer until COMMIT about 200 ms later.
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.exec("COMMIT");
  });
  fixed_context ctx("PUT", "/docs/locked.txt");
  // append must wait for the lock rather than give up; the row found afterwards shows it did.
  dl::append(ctx, 0, "");
  release.join();
  std::vector<log_row> rows = read_log(db);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("/docs/locked.txt", rows[0].uri);
}

TEST_F(distribution_log, threads_appending_at_once_lose_no_row) {
  ASSERT_TRUE(dl::open(db));
  const int threads = 8;
  const int per_thread = 100;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        fixed_context ctx("PUT", "/docs/t" + std::to_string(t) + "/" + std::to_string(i));
        dl::append(ctx, 0, "");
      }
    });
  }
  for (auto& w : workers) w.join();
  std::set<std::string> uris;
  for (const log_row& row : read_log(db)) uris.insert(row.uri);
  // 8 threads of 100 unique URIs each must give 800 distinct URIs.
  EXPECT_EQ(static_cast<size_t>(threads * per_thread), uris.size());
}

// Whether they start on a new file or on an old log they all bring up to
// date: none fails, and the columns are added once.
TEST_F(distribution_log, processes_opening_and_appending_at_once_lose_no_row) {
  for (const bool old_log : {false, true}) {
    SCOPED_TRACE(old_log ? "an old log" : "a new file");
    std::filesystem::remove(db);
    // The temporary connection builds the old table and closes at the end of this statement,
    // before the children start.
    if (old_log) test_connection(db).exec(ravlin_test::old_table_sql());
    start_processes_and_count(db);
  }
}

void start_processes_and_count(const std::string& db) {
  const int processes = 3;
  const int per_process = 200;
  int start[2];
  // The pipe is a start barrier: nothing is ever written, and each child's read returns only at
  // end of file.
  ASSERT_EQ(0, pipe(start));
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child waits until every sibling exists, then opens the same new
      // file and writes its rows; its exit status tells how it went.
      ::close(start[1]);
      char byte;
      // read returns 0 at end of file, once every write end is closed, which happens when the
      // parent closes its own. Exit 3 marks a failed read, 1 a failed open.
      if (read(start[0], &byte, 1) < 0) _exit(3);
      if (!dl::open(db)) _exit(1);
      for (int i = 0; i < per_process; ++i) {
        fixed_context ctx("PUT", "/docs/p" + std::to_string(p) + "/" + std::to_string(i));
        dl::append(ctx, 0, "");
      }
      dl::close();
      // _exit ends the child without returning into the test runner or running exit handlers, so
      // the parent alone reports results.
      _exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // releases every child at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A child that failed to open or to read exits with 1 or 3, which fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  std::set<std::string> uris;
  for (const log_row& row : read_log(db)) uris.insert(row.uri);
  // 3 processes of 200 unique URIs each must give 600 distinct URIs.
  EXPECT_EQ(static_cast<size_t>(processes * per_process), uris.size());
}

}  // namespace
