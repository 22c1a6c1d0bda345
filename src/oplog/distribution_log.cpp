// The operation log store: one process-wide connection to the SQLite file
// named by the settings, the table DistributionLog in it, and the writer
// queue that commits the rows of concurrent requests together.
#include "oplog/distribution_log.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oplog/statement.h"
#include "platform/winapi.h"
#include "request/context.h"
#include "settings/settings.h"

namespace ravlin {
namespace distribution_log {
namespace {

using clock = std::chrono::steady_clock;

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

// The row's first seven columns as they always were; the later four are
// named and bound in the same statement, each after its original part.
const char* const insert_sql =
    " INSERT INTO DistributionLog (      Date,                            ClientIP,       "
    "                 Method,                          URI,                             HTTPS"
    "tatus,                      StatusCode,                      Message                "
    "        "
    ", UserName, Destination, Server, Detail "
    ")                                VALUES (                           datetime("
    "'now', 'localtime'),    ?, ?, ?, ?, ?, ?"
    ", ?, ?, ?, ?"
    "           ); ";

// A row from the spool keeps the time at which it was spooled.
const char* const dated_insert_sql =
    " INSERT INTO DistributionLog (Date, ClientIP, Method, URI, HTTPStatus, StatusCode, Message,"
    " UserName, Destination, Server, Detail)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?); ";

// Columns later than the first eight, in their order: a table made by an
// older release gains them when it is opened.
const char* const later_columns[] = {"UserName", "Destination", "Server", "Detail"};
// clang-format on

// The most rows one transaction takes; the rest make the next one.
const std::size_t max_batch = 512;
// How long a writer waits for the spool file's lock, which is only ever
// held for one append or one commit.
const int spool_wait_ms = 2000;
const auto purge_interval = std::chrono::hours(1);
const auto journal_wait = std::chrono::milliseconds(1000);

// Event IDs of the store's reports.
enum store_event : DWORD { rows_spooled = 21, rows_lost = 22, spool_written = 23 };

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

// Two connections: the shared one for readers (the log query's
// statements) and the writer's own. A reader's statement may stay open
// across many calls; on the writer's connection it would fail the commit.
connection_holder store;
connection_holder writer_store;
std::atomic<bool> open_flag{false};
std::string open_error;  // written at start-up only, like the settings

// SQLite's message for db, with the operating system's reason if any.
std::string failure_of(sqlite3* db) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  const int system_error = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (system_error != 0) text += std::string(" (") + std::strerror(system_error) + ")";
  return text;
}
// Whether the table is known to exist; a busy start-up leaves the check to
// the first commit, a failed insert has the next commit check again.
std::atomic<bool> table_ready{false};
std::atomic<int32_t> busy_limit_ms{30000};
// Written by open and close only, while no request runs.
std::string spool_name;
std::string event_source;
std::string server_name;

// The writer's state: one writer at a time (the leader of the queue, or a
// purge called at start-up).
std::mutex writer_mutex;
int32_t purge_hours = 0;
clock::time_point next_purge{};
bool loss_reported = false;

// ---- Waiting for another process --------------------------------------

// SQLite calls the busy handler on the thread whose call met the lock. A
// writer sets the deadline of its oldest row; other callers wait busy_ms
// from their first retry.
thread_local clock::time_point wait_deadline{};
thread_local clock::time_point wait_started{};

// Short pauses that grow from 20 to 500 microseconds: a lock let go is
// taken within half a millisecond, where SQLite's own handler sleeps up
// to 100 ms between tries.
int busy_wait(void*, int count) {
  const auto now = clock::now();
  if (count == 0) wait_started = now;
  const auto limit = wait_deadline != clock::time_point{}
                         ? wait_deadline
                         : wait_started + std::chrono::milliseconds(busy_limit_ms.load());
  if (now >= limit) return 0;
  auto pause = std::chrono::microseconds(count < 5 ? 20 << count : 500);
  pause = std::min(pause, std::chrono::duration_cast<std::chrono::microseconds>(limit - now) +
                              std::chrono::microseconds(1));
  std::this_thread::sleep_for(pause);
  return 1;
}

// Sets this thread's deadline for the calls made in its lifetime.
class deadline_scope {
 public:
  explicit deadline_scope(clock::time_point until) : saved_(wait_deadline) {
    wait_deadline = until;
  }
  ~deadline_scope() { wait_deadline = saved_; }
  deadline_scope(const deadline_scope&) = delete;
  deadline_scope& operator=(const deadline_scope&) = delete;

 private:
  clock::time_point saved_;
};

bool is_busy(int result) {
  result &= 0xff;
  return result == SQLITE_BUSY || result == SQLITE_LOCKED;
}

// ---- Reports ------------------------------------------------------------

void report(WORD type, DWORD id, const std::string& text) {
  HANDLE source = RegisterEventSourceA(nullptr, event_source.c_str());
  if (source == nullptr) return;
  LPCSTR strings[1] = {text.c_str()};
  ReportEventA(source, type, 0, id, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// ---- Statements -----------------------------------------------------------

// Prepares and steps text once; the step's result, or the connection's
// error code when the preparation failed.
int run(sqlite3* db, const char* text) {
  try {
    statement stmt(db, text);
    return stmt.step();
  } catch (const std::exception&) {
    return db == nullptr ? SQLITE_MISUSE : sqlite3_errcode(db);
  }
}

sqlite3* writer() { return writer_store.get(); }

int run(const char* text) { return run(writer(), text); }

void bind_text(statement& stmt, int index, const std::string& value) {
  sqlite3_bind_text(stmt.handle(), index, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
}

// Inserts rows through one prepared statement, made at the first row and
// reset for each further one; it lives for one transaction.
class inserter {
 public:
  // dated: rows from the spool, which bring their own date.
  explicit inserter(bool dated) : dated_(dated) {}

  int insert(const entry& row) {
    try {
      if (!stmt_) {
        stmt_.reset(new statement(writer(), dated_ ? dated_insert_sql : insert_sql));
      } else {
        sqlite3_reset(stmt_->handle());
      }
      statement& insert = *stmt_;
      int index = 1;
      if (dated_) bind_text(insert, index++, row.date);
      bind_text(insert, index++, row.client_ip);
      bind_text(insert, index++, row.method);
      bind_text(insert, index++, row.uri);
      sqlite3_bind_int(insert.handle(), index++, row.http_status);
      sqlite3_bind_int(insert.handle(), index++, row.status_code);
      bind_text(insert, index++, row.message);
      bind_text(insert, index++, row.user_name);
      bind_text(insert, index++, row.destination);
      bind_text(insert, index++, row.server);
      bind_text(insert, index, row.detail);
      const int result = insert.step();
      if (result == SQLITE_DONE) return SQLITE_OK;
      // A table dropped by another connection fails here, at the step that
      // prepares the statement again: the next commit looks for it.
      table_ready = false;
      return result;
    } catch (const std::exception&) {
      // Most likely the table has gone: the next commit looks for it again.
      table_ready = false;
      const int result = sqlite3_errcode(writer());
      return result == SQLITE_OK ? SQLITE_ERROR : result;
    }
  }

 private:
  bool dated_;
  std::unique_ptr<statement> stmt_;
};

enum class table_state { ready, busy, failed };

table_state state_of(int result) {
  return is_busy(result) ? table_state::busy : table_state::failed;
}

// The number of tables named DistributionLog, or -1 with the failure.
int count_tables(int& result) {
  try {
    statement check(writer(), table_check_sql);
    result = check.step();
    return result == SQLITE_ROW ? column_int(check, 0) : -1;
  } catch (const std::exception&) {
    result = sqlite3_errcode(writer());
    return -1;
  }
}

// The later columns the table lacks, or false with the failure.
bool missing_columns(std::vector<std::string>& missing, int& result) {
  missing.assign(std::begin(later_columns), std::end(later_columns));
  try {
    statement columns(writer(), "PRAGMA table_info(DistributionLog);");
    while ((result = columns.step()) == SQLITE_ROW) {
      const std::string name = column_text(columns, 1);
      missing.erase(std::remove_if(missing.begin(), missing.end(),
                                   [&](const std::string& c) {
                                     return sqlite3_stricmp(c.c_str(), name.c_str()) == 0;
                                   }),
                    missing.end());
    }
    return result == SQLITE_DONE;
  } catch (const std::exception&) {
    result = sqlite3_errcode(writer());
    return false;
  }
}

// Makes the table, or adds the columns it lacks; inside a transaction that
// holds the database's write lock, so that two processes starting together
// neither both create nor both add.
table_state shape_table() {
  int result = SQLITE_OK;
  const int count = count_tables(result);
  if (count < 0) return state_of(result);
  if (count == 0 && (result = run(create_table_sql)) != SQLITE_DONE) return state_of(result);
  std::vector<std::string> missing;
  if (!missing_columns(missing, result)) return state_of(result);
  for (const std::string& column : missing) {
    result = run(("ALTER TABLE DistributionLog ADD COLUMN " + column + " TEXT;").c_str());
    if (result != SQLITE_DONE) return state_of(result);
  }
  return table_state::ready;
}

// Whether the table exists with every column; a read, which takes no
// write lock.
bool table_complete() {
  int result = SQLITE_OK;
  std::vector<std::string> missing;
  return count_tables(result) == 1 && missing_columns(missing, result) && missing.empty();
}

// in_transaction: called by a commit, whose transaction holds the lock.
table_state ensure_table(bool in_transaction) {
  if (table_complete()) return table_state::ready;
  if (in_transaction) return shape_table();
  int result = run("BEGIN IMMEDIATE;");
  if (result != SQLITE_DONE) return state_of(result);
  const table_state state = shape_table();
  if (state == table_state::ready && (result = run("COMMIT;")) == SQLITE_DONE) {
    return table_state::ready;
  }
  if (!sqlite3_get_autocommit(writer())) run("ROLLBACK;");
  return state == table_state::ready ? state_of(result) : state;
}

int run_purge() {
  try {
    statement remove(writer(), std::string(" DELETE FROM DistributionLog ") +
                                   "   WHERE Date < datetime('now','localtime','-" +
                                   std::to_string(purge_hours) + " hour');");
    return remove.step();
  } catch (const std::exception&) {
    return sqlite3_errcode(writer());  // a vanished table: nothing to purge
  }
}

std::string local_time_now() {
  try {
    // Touches no table, so it needs no lock of the database.
    statement now(writer(), "SELECT datetime('now', 'localtime');");
    if (now.step() == SQLITE_ROW) return column_text(now, 0);
  } catch (const std::exception&) {
  }
  return std::string();
}

// ---- Committing -----------------------------------------------------------

struct waiter {
  const entry* row = nullptr;
  clock::time_point since;
  kept result = kept::lost;
  bool done = false;
  std::condition_variable wake;
};

std::mutex queue_mutex;
std::deque<waiter*> waiters;
// The leader's copy of its batch, reserved at open so that leading a
// commit allocates nothing.
std::vector<waiter*> batch;

// Inserts the spooled rows, the batch's rows and, when due, purges; all
// inside the open transaction. SQLITE_OK or the first failure.
int fill(std::unique_ptr<spool_file>& drained, std::size_t& drained_rows) {
  if (!table_ready) {
    const table_state state = ensure_table(true);
    if (state != table_state::ready) return state == table_state::busy ? SQLITE_BUSY : SQLITE_ERROR;
    table_ready = true;
  }
  if (spool_exists(spool_name)) {
    drained.reset(new spool_file(spool_name, spool_wait_ms));
    std::vector<entry> rows;
    if (drained->locked() && drained->read_rows(rows)) {
      inserter spooled(true);
      for (const entry& row : rows) {
        const int result = spooled.insert(row);
        if (result != SQLITE_OK) return result;
      }
      drained_rows = rows.size();
    } else {
      drained.reset();  // tried again by the next commit
    }
  }
  inserter live(false);  // a live row takes the time of its insertion
  for (const waiter* w : batch) {
    const int result = live.insert(*w->row);
    if (result != SQLITE_OK) return result;
  }
  if (purge_hours > 0 && clock::now() >= next_purge) {
    run_purge();
    next_purge = clock::now() + purge_interval;
    if (sqlite3_get_autocommit(writer())) return SQLITE_ABORT;  // the purge ended it
  }
  return SQLITE_OK;
}

// One transaction for the batch. SQLITE_OK when committed.
int commit() {
  int result = run("BEGIN IMMEDIATE;");
  if (result != SQLITE_DONE) return result == SQLITE_OK ? SQLITE_ERROR : result;
  std::unique_ptr<spool_file> drained;
  std::size_t drained_rows = 0;
  result = fill(drained, drained_rows);
  if (result == SQLITE_OK) {
    result = run("COMMIT;");
    if (result == SQLITE_DONE) {
      if (drained && drained->clear() && drained_rows > 0) {
        report(EVENTLOG_INFORMATION_TYPE, spool_written,
               "Ravlin log: " + std::to_string(drained_rows) + " rows from " + spool_name +
                   " written to the log");
      }
      if (drained) loss_reported = false;
      return SQLITE_OK;
    }
  }
  if (!sqlite3_get_autocommit(writer())) run("ROLLBACK;");
  return result == SQLITE_OK || result == SQLITE_DONE ? SQLITE_ERROR : result;
}

// The batch could not be committed: its rows go to the spool file.
kept spool(int failure) {
  const std::string date = local_time_now();
  std::string text;
  for (const waiter* w : batch) {
    entry row = *w->row;
    row.date = date;
    text += encode_line(row);
  }
  const std::string reason = sqlite3_errstr(failure);
  spool_file file(spool_name, spool_wait_ms);
  bool first = false;
  if (file.locked() && file.append(text, first)) {
    // Once for every process: by the writer whose rows began the file.
    if (first) {
      report(EVENTLOG_WARNING_TYPE, rows_spooled,
             "Ravlin log: rows kept in " + spool_name + " until the database can be written (" +
                 reason + ")");
    }
    return kept::spool;
  }
  if (!loss_reported) {
    report(EVENTLOG_ERROR_TYPE, rows_lost,
           "Ravlin log: rows lost, neither the database (" + reason + ") nor " + spool_name +
               " could be written");
    loss_reported = true;
  }
  return kept::lost;
}

kept write_batch() {
  try {
    std::lock_guard<std::mutex> writer(writer_mutex);
    deadline_scope deadline(batch.front()->since + std::chrono::milliseconds(busy_limit_ms.load()));
    const int result = commit();
    return result == SQLITE_OK ? kept::table : spool(result);
  } catch (...) {
    return kept::lost;
  }
}

// A connection to path for one of the store's uses, or null.
sqlite3* connect(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    open_error = failure_of(db);
    sqlite3_close_v2(db);  // SQLite hands out a handle even when opening fails
    return nullptr;
  }
  sqlite3_busy_handler(db, busy_wait, nullptr);
  return db;
}

std::string journal_mode(std::string setting) {
  std::transform(setting.begin(), setting.end(), setting.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (setting != "truncate" && setting != "persist" && setting != "wal") return "delete";
  return setting;
}

// Sets the journal mode on db; a busy database keeps the mode it has.
void set_journal(sqlite3* db, const std::string& journal) {
  if (journal == "wal") {
    // The -wal and -shm files are made now, by the server's own identity,
    // and kept when the last connection closes.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  // Leaving WAL needs the database to itself, which it never has while
  // other processes (an older generation of the server's) keep it open:
  // the switch waits a moment only, and start-up goes on without it.
  deadline_scope deadline(std::min(wait_deadline, clock::now() + journal_wait));
  run(db, ("PRAGMA journal_mode=" + journal + ";").c_str());
}

// The machine's name, for rows whose settings name no server.
std::string host_name() {
  char name[256] = {};
  DWORD size = sizeof name;
  return GetComputerNameExA(ComputerNameDnsHostname, name, &size) ? std::string(name, size)
                                                                  : std::string();
}

}  // namespace

bool open(const std::string& path, const options& how) {
  if (open_flag) {
    open_error = "already open";
    return false;
  }
  open_error.clear();
  // The connections serve every request thread: SQLite must serialise.
  if (sqlite3_threadsafe() == 0) {
    open_error = "this SQLite library was built without thread safety";
    return false;
  }
  try {
    batch.reserve(max_batch);
    spool_name = path + ".pending";
    event_source = how.event_source;
    server_name = how.server.empty() ? host_name() : how.server;
  } catch (...) {
    open_error = "out of memory";
    return false;
  }
  busy_limit_ms = std::max<int32_t>(how.busy_ms, 0);
  sqlite3* write_db = connect(path);
  if (write_db == nullptr) return false;
  writer_store.reset(write_db);
  sqlite3* read_db = connect(path);
  if (read_db == nullptr) {
    writer_store.reset();
    return false;
  }
  store.reset(read_db);
  open_flag = true;
  table_ready = false;

  // Start-up waits for the database like a write; a database still busy
  // after that is no failure, the first commit checks the table.
  deadline_scope deadline(clock::now() + std::chrono::milliseconds(busy_limit_ms.load()));
  const std::string journal = journal_mode(how.journal);
  set_journal(write_db, journal);
  // Every commit reaches the disk before its requests return, in every
  // journal mode (whatever the library's compiled-in default).
  run(write_db, "PRAGMA synchronous=FULL;");
  const table_state state = ensure_table(false);
  if (state == table_state::ready) table_ready = true;
  if (state != table_state::failed) {
    set_journal(read_db, journal);
    // A first read opens the files a reader keeps (in WAL mode its handle
    // on the -wal file) now, as the server, not later as a request's user.
    run(read_db, table_check_sql);
    return true;
  }
  open_error = failure_of(writer_store.get());
  close();
  return false;
}

void purge(int32_t hours) {
  if (!open_flag || hours <= 0) return;
  try {
    std::lock_guard<std::mutex> writer(writer_mutex);
    purge_hours = hours;
    // No waiting at start-up: a busy database is purged by a later commit.
    deadline_scope deadline(clock::now());
    const int result = run_purge();
    next_purge = is_busy(result) ? clock::now() : clock::now() + purge_interval;
  } catch (...) {
  }
}

kept append(const entry& row) {
  if (!open_flag) return kept::lost;
  try {
    waiter self;
    self.row = &row;
    self.since = clock::now();
    std::unique_lock<std::mutex> lock(queue_mutex);
    waiters.push_back(&self);
    self.wake.wait(lock, [&] { return self.done || waiters.front() == &self; });
    if (self.done) return self.result;
    // This thread leads: it commits every row queued so far.
    batch.clear();
    for (std::size_t i = 0; i < waiters.size() && i < max_batch; ++i) batch.push_back(waiters[i]);
    lock.unlock();
    const kept result = write_batch();
    lock.lock();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      waiter* w = waiters.front();
      waiters.pop_front();
      w->result = result;
      w->done = true;
      if (w != &self) w->wake.notify_one();
    }
    if (!waiters.empty()) waiters.front()->wake.notify_one();
    return result;
  } catch (...) {
    return kept::lost;
  }
}

void append(context& ctx, int32_t status_code, const std::string& message,
            const std::string& detail) {
  if (!open_flag) return;
  try {
    const auto parts = ctx.url_parts();
    entry row;
    row.client_ip = ctx.remote_addr();
    row.method = ctx.method();
    row.uri = "/" + parts.first + "/" + parts.second;
    row.http_status = ctx.status();
    row.status_code = status_code;
    row.message = message;
    row.user_name = ctx.user();
    const method_kind kind = ctx.method_kind();
    if (kind == method_kind::copy || kind == method_kind::move) {
      const std::string destination = ctx.destination();
      if (!destination.empty()) {
        const auto to = split_rule_path(destination);
        row.destination = "/" + to.first + "/" + to.second;
      }
    }
    row.server = server_name;
    row.detail = detail;
    append(row);
  } catch (...) {
    // The log never fails the request it records.
  }
}

void close() {
  std::lock_guard<std::mutex> writer(writer_mutex);
  store.reset();
  writer_store.reset();
  open_flag = false;
  table_ready = false;
  purge_hours = 0;
  loss_reported = false;
}

bool is_open() { return open_flag; }

std::string last_error() { return open_error; }

sqlite3* connection() { return store.get(); }

sqlite3* writer_connection() { return writer_store.get(); }

std::string spool_path() { return open_flag ? spool_name : std::string(); }

std::size_t queued() {
  std::lock_guard<std::mutex> lock(queue_mutex);
  return waiters.size();
}

}  // namespace distribution_log
}  // namespace ravlin
