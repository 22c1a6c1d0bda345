// The operation log store: one process-wide connection to the SQLite file
// named by the settings, and the table DistributionLog in it.
#include "oplog/distribution_log.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string>

#include "oplog/statement.h"
#include "request/context.h"

namespace ravlin {
namespace distribution_log {
namespace {

// clang-format off
const char* const table_check_sql =
    " SELECT COUNT(*)                "
    "   FROM sqlite_master           "
    "   WHERE 1=1                    "
    "     AND type='table'           "
    "     AND name='DistributionLog' "
    " ;                              ";

const char* const create_table_sql =
    " CREATE TABLE DistributionLog (     "
    " \tID         INTEGER PRIMARY KEY, "
    " \tDate       DATE,                "
    " \tClientIP   TEXT,                "
    " \tMethod     TEXT,                "
    " \tURI        TEXT,                "
    " \tHTTPStatus INTEGER,             "
    " \tStatusCode INTEGER,             "
    " \tMessage    TEXT                 "
    " );                                 ";

const char* const insert_sql =
    " INSERT INTO DistributionLog (      Date,                            ClientIP,       "
    "                 Method,                          URI,                             HTTPS"
    "tatus,                      StatusCode,                      Message                "
    "        )                                VALUES (                           datetime("
    "'now', 'localtime'),    ?, ?, ?, ?, ?, ?           ); ";
// clang-format on

// How long a write waits for another connection (another process writing
// the same file) to let go of the database before its row would be lost.
const int busy_timeout_ms = 5000;

// Owns the one connection. Constant-initialised, so it exists before any
// constructor of the library runs.
class connection_holder {
 public:
  constexpr connection_holder() = default;
  ~connection_holder() { reset(); }
  connection_holder(const connection_holder&) = delete;
  connection_holder& operator=(const connection_holder&) = delete;

  sqlite3* get() const { return db_; }
  void reset(sqlite3* db = nullptr) {
    // close_v2 releases the handle even if a statement were still open.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = db;
  }

 private:
  sqlite3* db_ = nullptr;
};

connection_holder store;
std::atomic<bool> open_flag{false};
std::string open_error;  // written at start-up only, like the settings

// SQLite's message for db, with the operating system's reason if any.
std::string failure_of(sqlite3* db) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  const int system_error = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (system_error != 0) text += std::string(" (") + std::strerror(system_error) + ")";
  return text;
}

bool table_exists() {
  statement check(table_check_sql);
  check.step();
  return column_int(check, 0) == 1;
}

bool create_table() {
  statement create(create_table_sql);
  return create.step() == SQLITE_DONE;
}

void bind_text(statement& stmt, int index, const std::string& value) {
  sqlite3_bind_text(stmt.handle(), index, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
}

}  // namespace

bool open(const std::string& path) {
  if (open_flag) {
    open_error = "already open";
    return false;
  }
  open_error.clear();
  sqlite3* db = nullptr;
  int result =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (result != SQLITE_OK) {
    open_error = failure_of(db);
    sqlite3_close_v2(db);  // SQLite hands out a handle even when opening fails
    return false;
  }
  // Other processes (web server workers) write the same file: wait for them
  // instead of losing the row.
  sqlite3_busy_timeout(db, busy_timeout_ms);
  store.reset(db);
  open_flag = true;
  try {
    // A second process may create the table between our check and our
    // creation; then it exists after all and is used.
    if (table_exists() || create_table() || table_exists()) return true;
  } catch (...) {
    // A file that is not a database fails its first preparation: a failed open.
  }
  open_error = failure_of(store.get());
  store.reset();
  open_flag = false;
  return false;
}

void purge(int32_t hours) {
  if (!open_flag) return;
  try {
    statement remove(std::string(" DELETE FROM DistributionLog ") +
                     "   WHERE Date < datetime('now','localtime','-" + std::to_string(hours) +
                     " hour');");
    remove.step();
  } catch (...) {
    // A vanished table: nothing to purge, and the load goes on.
  }
}

void append(context& ctx, int32_t status_code, const std::string& message) {
  if (!open_flag) return;
  try {
    const auto parts = ctx.url_parts();
    const std::string uri = "/" + parts.first + "/" + parts.second;
    statement insert(insert_sql);
    bind_text(insert, 1, ctx.remote_addr());
    bind_text(insert, 2, ctx.method());
    bind_text(insert, 3, uri);
    sqlite3_bind_int(insert.handle(), 4, ctx.status());
    sqlite3_bind_int(insert.handle(), 5, status_code);
    bind_text(insert, 6, message);
    insert.step();
  } catch (...) {
    // The log never fails the request it records.
  }
}

void close() {
  store.reset();
  open_flag = false;
}

bool is_open() { return open_flag; }

std::string last_error() { return open_error; }

sqlite3* connection() { return store.get(); }

}  // namespace distribution_log
}  // namespace ravlin
