// Rows per second of the operation log's append, on one thread and on four,
// beside SQLite inserting the same statement directly, on the same disk in
// the same run.
//
//   oplog_bench [rows] [directory]     (defaults: 1000 rows, the temp dir)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "oplog/distribution_log.h"
#include "request/context.h"

namespace fs = std::filesystem;

namespace {

// Every request looks the same, a PUT answered 201 from one address with no destination, so only
// the URL varies from row to row.
class bench_context : public ravlin::context {
 public:
  explicit bench_context(std::string url) : url_(std::move(url)) {}
  int32_t status() override { return 201; }
  std::string method() override { return "PUT"; }
  std::string remote_addr() override { return "192.0.2.1"; }
  std::string url() override { return url_; }
  std::string destination() override { return ""; }
  std::string path_translated() override { return ""; }

 private:
  std::string url_;
};

// The six placeholders are bound by position in raw_rate: ClientIP, Method, URI, HTTPStatus,
// StatusCode, Message. SQLite fills Date itself.
const char* const insert_sql =
    " INSERT INTO DistributionLog (      Date,                            ClientIP,        "
    "                Method,                          URI,                             "
    "HTTPStatus,                      StatusCode,                      Message          "
    "              )                                VALUES (                           "
    "datetime('now', 'localtime'),    ?, ?, ?, ?, ?, ?           ); ";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// SQLite calls this on every commit of the connection. Returning 0 lets the commit go ahead,
// because a non-zero return would turn it into a rollback.
int count_commit(void* counter) {
  ++*static_cast<int*>(counter);
  return 0;
}

// Rows per second through the writer queue; commits counts the transactions.
double append_rate(const std::string& db, int rows, int threads, const char* journal,
                   int& commits) {
  // Removes the database and its journal files left by the previous measurement, so each one
  // starts from an empty log.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db + suffix);
  ravlin::distribution_log::options how;
  how.journal = journal;
  commits = 0;
  if (!ravlin::distribution_log::open(db, how)) {
    std::fprintf(stderr, "cannot open %s\n", db.c_str());
    std::exit(1);
  }
  // The hook goes on the writer connection after open and before any append, so every transaction
  // the writer commits is counted into the caller's variable.
  sqlite3_commit_hook(ravlin::distribution_log::writer_connection(), count_commit, &commits);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each thread gets its own t by copy and takes the rows congruent to t modulo threads. For
    // example, with 1,000 rows and 4 threads, thread 1 takes rows 1, 5, … 997, which is 250 rows.
    workers.emplace_back([=] {
      for (int i = t; i < rows; i += threads) {
        bench_context ctx("/docs/dir/file" + std::to_string(i) + ".txt");
        ravlin::distribution_log::append(ctx, 0, "");
      }
    });
  }
  // Joining first means every append call has returned before the clock stops. close comes after
  // elapsed is taken, so whatever close does is not counted.
  for (auto& w : workers) w.join();
  double elapsed = seconds_since(start);
  ravlin::distribution_log::close();
  return rows / elapsed;
}

// SQLite alone: one connection, the statement prepared once and reused, each
// row its own transaction as the log's are.
double raw_rate(const std::string& db, int rows) {
  fs::remove(db);
  sqlite3* conn = nullptr;
  sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(conn,
               "CREATE TABLE DistributionLog (ID INTEGER PRIMARY KEY, Date DATE, ClientIP TEXT,"
               " Method TEXT, URI TEXT, HTTPStatus INTEGER, StatusCode INTEGER, Message TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // Prepared once and reused. With no BEGIN issued, each step autocommits as its own transaction.
  sqlite3_prepare_v2(conn, insert_sql, -1, &stmt, nullptr);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rows; ++i) {
    std::string uri = "/docs/dir/file" + std::to_string(i) + ".txt";
    // SQLITE_TRANSIENT makes SQLite take its own copy, so uri can go out of scope at the end of
    // the iteration.
    sqlite3_bind_text(stmt, 1, "192.0.2.1", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, "PUT", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, uri.data(), static_cast<int>(uri.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 4, 201);
    sqlite3_bind_int(stmt, 5, 0);
    sqlite3_bind_text(stmt, 6, "", 0, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    // The reset lets the same statement run again on the next row; every value is bound afresh
    // anyway.
    sqlite3_reset(stmt);
  }
  double elapsed = seconds_since(start);
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return rows / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000;
  const fs::path base =
      (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) / "ravlin-oplog-bench";
  fs::create_directories(base);
  const std::string db = (base / "log.db").string();

  // Measured first, in SQLite's default delete journal mode, and used as the baseline that every
  // append row is divided by.
  const double raw = raw_rate(db, rows);
  std::printf("operation log, %d rows each, in %s\n", rows, base.string().c_str());
  std::printf("%-40s %10s %8s %12s\n", "", "rows/s", "vs raw", "rows/commit");
  // By construction the raw row is its own baseline and commits each row alone, so both columns
  // are 1.
  std::printf("%-40s %10.0f %8.2f %12.1f\n", "raw SQLite insert (1 thread, delete)", raw, 1.0, 1.0);
  for (const char* journal : {"delete", "wal"}) {
    for (int threads : {1, 4, 16}) {
      int commits = 0;
      // Each call starts from a fresh database file in the journal mode being tested.
      const double rate = append_rate(db, rows, threads, journal, commits);
      const std::string name =
          std::string("append, ") + journal + ", " + std::to_string(threads) + " threads";
      // For example, 1,000 rows over 250 commits prints 4.0. A count of 0 is taken as 1, which
      // avoids dividing by zero.
      std::printf("%-40s %10.0f %8.2f %12.1f\n", name.c_str(), rate, rate / raw,
                  static_cast<double>(rows) / (commits > 0 ? commits : 1));
    }
  }
  fs::remove_all(base);
  return 0;
}
