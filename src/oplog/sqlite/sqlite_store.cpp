// The operation log in SQLite: its fixed statement texts, the table's
// shape, transactions, and waiting for other processes.
#include "oplog/sqlite/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "oplog/listing.h"
#include "oplog/statement.h"

#if !defined(_WIN32)
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#endif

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

// A row that was held back (spooled, or kept in memory) keeps its time.
const char* const dated_insert_sql =
    " INSERT INTO DistributionLog (Date, ClientIP, Method, URI, HTTPStatus, StatusCode, Message,"
    " UserName, Destination, Server, Detail)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?); ";

// How far each spool file has been inserted (see spool_mark).
const char* const create_marks_sql =
    " CREATE TABLE IF NOT EXISTS DistributionLogSpool ("
    " Spool TEXT PRIMARY KEY, Generation TEXT, Offset INTEGER); ";
const char* const save_mark_sql =
    " INSERT OR REPLACE INTO DistributionLogSpool (Spool, Generation, Offset) VALUES (?, ?, ?); ";
const char* const read_mark_sql =
    " SELECT Generation, Offset FROM DistributionLogSpool WHERE Spool = ?; ";
// clang-format on

// Columns later than the first eight, in their order: a table made by an
// older release gains them when it is opened.
const char* const later_columns[] = {"UserName", "Destination", "Server", "Detail"};

// How long a start-up waits to change the journal mode (see set_journal).
const auto journal_wait = std::chrono::milliseconds(1000);

// ---- Waiting for another process --------------------------------------

// SQLite calls the busy handler on the thread whose call met the lock. A
// writer's call sets its deadline; a reader waits busy_ms from its first
// retry.
thread_local clock::time_point wait_deadline{};
thread_local clock::time_point wait_started{};

// Short pauses that grow from 20 to 500 microseconds: a lock let go is
// taken within half a millisecond, where SQLite's own handler sleeps up
// to 100 ms between tries.
int busy_wait(void* busy_ms, int count) {
  const auto now = clock::now();
  if (count == 0) wait_started = now;
  const auto limit =
      wait_deadline != clock::time_point{}
          ? wait_deadline
          : wait_started + std::chrono::milliseconds(*static_cast<const int32_t*>(busy_ms));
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

// ---- Failures ---------------------------------------------------------------

// SQLite's message for db, with the operating system's reason if any.
std::string failure_of(sqlite3* db) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  const int system_error = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (system_error != 0) text += std::string(" (") + std::strerror(system_error) + ")";
  return text;
}

// The status of a call that ended with result on db; read at once, before
// a rollback or another call replaces the connection's message.
store_status status_of(sqlite3* db, int result) {
  store_status status;
  status.result = is_busy(result) ? store_status::busy : store_status::failed;
  status.reason = failure_of(db);
  return status;
}

// ---- Statements -------------------------------------------------------------

// Prepares and steps text once; the step's result, or the connection's
// error code when the preparation failed.
int run(sqlite3* db, const char* text) {
  try {
    statement stmt(db, text);
    return stmt.step();
  } catch (const std::exception&) {
    const int result = db == nullptr ? SQLITE_MISUSE : sqlite3_errcode(db);
    return result == SQLITE_OK ? SQLITE_ERROR : result;
  }
}

void bind_text(statement& stmt, int index, const std::string& value) {
  sqlite3_bind_text(stmt.handle(), index, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
}

// Inserts rows through two prepared statements (live and dated), each made
// at its first row and reset for every further one; they live for one
// transaction.
class inserter {
 public:
  explicit inserter(sqlite3* db) : db_(db) {}

  // SQLITE_OK, or the failure.
  int insert(const entry& row) {
    const bool dated = !row.date.empty();
    std::unique_ptr<statement>& stmt = dated ? dated_ : live_;
    try {
      if (!stmt) {
        stmt.reset(new statement(db_, dated ? dated_insert_sql : insert_sql));
      } else {
        sqlite3_reset(stmt->handle());
      }
    } catch (const std::exception&) {
      const int result = sqlite3_errcode(db_);
      return result == SQLITE_OK ? SQLITE_ERROR : result;
    }
    int index = 1;
    if (dated) bind_text(*stmt, index++, row.date);
    bind_text(*stmt, index++, row.client_ip);
    bind_text(*stmt, index++, row.method);
    bind_text(*stmt, index++, row.uri);
    sqlite3_bind_int(stmt->handle(), index++, row.http_status);
    sqlite3_bind_int(stmt->handle(), index++, row.status_code);
    bind_text(*stmt, index++, row.message);
    bind_text(*stmt, index++, row.user_name);
    bind_text(*stmt, index++, row.destination);
    bind_text(*stmt, index++, row.server);
    bind_text(*stmt, index, row.detail);
    const int result = stmt->step();
    return result == SQLITE_DONE ? SQLITE_OK : result;
  }

 private:
  sqlite3* db_;
  std::unique_ptr<statement> live_;
  std::unique_ptr<statement> dated_;
};

// The number of tables named DistributionLog, or -1 with the failure.
int count_tables(sqlite3* db, int& result) {
  try {
    statement check(db, table_check_sql);
    result = check.step();
    return result == SQLITE_ROW ? column_int(check, 0) : -1;
  } catch (const std::exception&) {
    result = sqlite3_errcode(db);
    return -1;
  }
}

// The later columns the table lacks, and whether the table of spool marks
// is there; false with the failure.
bool missing_parts(sqlite3* db, std::vector<std::string>& missing, bool& has_marks, int& result) {
  missing.assign(std::begin(later_columns), std::end(later_columns));
  try {
    statement columns(db, "PRAGMA table_info(DistributionLog);");
    while ((result = columns.step()) == SQLITE_ROW) {
      const std::string name = column_text(columns, 1);
      missing.erase(std::remove_if(missing.begin(), missing.end(),
                                   [&](const std::string& c) {
                                     return sqlite3_stricmp(c.c_str(), name.c_str()) == 0;
                                   }),
                    missing.end());
    }
    if (result != SQLITE_DONE) return false;
    statement marks(db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"
                    " AND name='DistributionLogSpool';");
    result = marks.step();
    has_marks = result == SQLITE_ROW && column_int(marks, 0) == 1;
    return result == SQLITE_ROW;
  } catch (const std::exception&) {
    result = sqlite3_errcode(db);
    return false;
  }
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

// A connection to path for one of the store's uses, or null with why.
sqlite3* connect(const std::string& path, int32_t* busy_ms, std::string& reason) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    reason = failure_of(db);
    sqlite3_close_v2(db);  // SQLite hands out a handle even when opening fails
    return nullptr;
  }
  sqlite3_busy_handler(db, busy_wait, busy_ms);
  return db;
}

#if !defined(_WIN32)
// Why this process could not write what SQLite needs beside the database
// at path ("" when it can): the file, and its folder for the journal (or,
// in WAL mode, the -wal and -shm files unless the folder lets them be
// made). The folder is the one of the file a link leads to, where SQLite
// makes its journal. Without this a start-up succeeds on a log it can read
// and every later write fails.
std::string unwritable(const std::string& path, const std::string& journal) {
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return std::string();  // SQLite says why
  const std::string file = real;
  const std::string link = file == path ? std::string() : " (" + path + " leads there)";
  if (::access(real, W_OK) != 0) {
    return "the log database " + file + link + " cannot be written: " + std::strerror(errno);
  }
  const std::string folder = file.substr(0, std::max<std::size_t>(file.rfind('/'), 1));
  if (::access(folder.c_str(), W_OK) == 0) return std::string();
  const int why = errno;
  if (journal == "wal" && ::access((file + "-wal").c_str(), W_OK) == 0 &&
      ::access((file + "-shm").c_str(), W_OK) == 0) {
    return std::string();
  }
  return "the folder " + folder + " of the log database " + file + link + " cannot be written (" +
         std::strerror(why) + "): SQLite keeps its " +
         (journal == "wal" ? "-wal and -shm files" : "journal") + " there";
}
#else
std::string unwritable(const std::string&, const std::string&) { return std::string(); }
#endif

}  // namespace

std::string journal_mode(std::string setting) {
  std::transform(setting.begin(), setting.end(), setting.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (setting != "truncate" && setting != "persist" && setting != "wal") return "delete";
  return setting;
}

std::unique_ptr<sqlite_store> sqlite_store::open(const std::string& path,
                                                 const sqlite_settings& how,
                                                 clock::time_point until, std::string& reason) {
  // The connections serve every request thread: SQLite must serialise.
  if (sqlite3_threadsafe() == 0) {
    reason = "this SQLite library was built without thread safety";
    return nullptr;
  }
  const std::string journal = journal_mode(how.journal);
  reason = unwritable(path, journal);
  if (!reason.empty()) return nullptr;
  std::unique_ptr<sqlite_store> s(new sqlite_store());
  s->busy_ms_ = std::max<int32_t>(how.busy_ms, 0);
  s->writer_ = connect(path, &s->busy_ms_, reason);
  if (s->writer_ == nullptr) return nullptr;
  s->reader_ = connect(path, &s->busy_ms_, reason);
  if (s->reader_ == nullptr) return nullptr;

  deadline_scope deadline(until);
  set_journal(s->writer_, journal);
  // Every commit reaches the disk before its requests return, in every
  // journal mode (whatever the library's compiled-in default), unless the
  // settings accept a power cut's loss for a WAL log.
  const bool normal = journal == "wal" && sqlite3_stricmp(how.synchronous.c_str(), "normal") == 0;
  run(s->writer_, normal ? "PRAGMA synchronous=NORMAL;" : "PRAGMA synchronous=FULL;");
  const store_status shaped = s->upgrade(until);
  if (shaped.result == store_status::failed) {
    reason = shaped.reason;
    return nullptr;
  }
  set_journal(s->reader_, journal);
  // A first read opens the files a reader keeps (in WAL mode its handle on
  // the -wal file) now, as the server, not later as a request's user.
  run(s->reader_, table_check_sql);
  return s;
}

sqlite_store::~sqlite_store() {
  // close_v2 releases a handle even if a statement were still open.
  sqlite3_close_v2(reader_);
  sqlite3_close_v2(writer_);
}

// Whether the table and the marks' table are as this release writes them;
// a read, which takes no write lock.
bool sqlite_store::complete(store_status& status) {
  int result = SQLITE_OK;
  std::vector<std::string> missing;
  bool has_marks = false;
  const int count = count_tables(writer_, result);
  if (count < 0 || (count == 1 && !missing_parts(writer_, missing, has_marks, result))) {
    status = status_of(writer_, result);
    return false;
  }
  return count == 1 && missing.empty() && has_marks;
}

// Makes the table, or adds what it lacks; inside a transaction that holds
// the database's write lock, so that two processes starting together
// neither both create nor both add.
store_status sqlite_store::shape() {
  int result = SQLITE_OK;
  const int count = count_tables(writer_, result);
  if (count < 0) return status_of(writer_, result);
  if (count == 0 && (result = run(writer_, create_table_sql)) != SQLITE_DONE) {
    return status_of(writer_, result);
  }
  std::vector<std::string> missing;
  bool has_marks = false;
  if (!missing_parts(writer_, missing, has_marks, result)) return status_of(writer_, result);
  for (const std::string& column : missing) {
    result = run(writer_, ("ALTER TABLE DistributionLog ADD COLUMN " + column + " TEXT;").c_str());
    if (result != SQLITE_DONE) return status_of(writer_, result);
  }
  if (!has_marks && (result = run(writer_, create_marks_sql)) != SQLITE_DONE) {
    return status_of(writer_, result);
  }
  return store_status::success();
}

store_status sqlite_store::upgrade(clock::time_point until) {
  deadline_scope deadline(until);
  store_status status;
  if (complete(status)) {
    shaped_ = true;
    return status;
  }
  if (status.result == store_status::busy) return status;
  int result = run(writer_, "BEGIN IMMEDIATE;");
  if (result != SQLITE_DONE) return status_of(writer_, result);
  status = shape();
  if (status.is_ok()) {
    result = run(writer_, "COMMIT;");
    if (result != SQLITE_DONE) status = status_of(writer_, result);
  }
  if (!sqlite3_get_autocommit(writer_)) run(writer_, "ROLLBACK;");
  shaped_ = status.is_ok();
  return status;
}

store_status sqlite_store::commit(batch& work, clock::time_point until, const filler& fill) {
  deadline_scope deadline(until);
  int result = run(writer_, "BEGIN IMMEDIATE;");
  if (result != SQLITE_DONE) return status_of(writer_, result);
  store_status status;
  if (!shaped_) {
    status = shape();
    shaped_ = status.is_ok();
  }
  if (status.is_ok() && fill) status = fill(work);
  if (status.is_ok()) {
    inserter rows(writer_);
    for (const entry* row : work.rows) {
      if ((result = rows.insert(*row)) != SQLITE_OK) {
        status = status_of(writer_, result);
        // The table may have gone or changed: the next commit looks again.
        shaped_ = false;
        break;
      }
    }
  }
  if (status.is_ok() && work.drained) {
    try {
      statement save(writer_, save_mark_sql);
      bind_text(save, 1, work.drained->spool);
      bind_text(save, 2, work.drained->generation);
      sqlite3_bind_int64(save.handle(), 3, work.drained->offset);
      if ((result = save.step()) != SQLITE_DONE) status = status_of(writer_, result);
    } catch (const std::exception&) {
      status = status_of(writer_, sqlite3_errcode(writer_));
      shaped_ = false;
    }
  }
  if (status.is_ok() && work.purge_hours > 0) {
    // A vanished table leaves nothing to purge; the rows go in all the same.
    try {
      statement remove(writer_, std::string(" DELETE FROM DistributionLog ") +
                                    "   WHERE Date < datetime('now','localtime','-" +
                                    std::to_string(work.purge_hours) + " hour');");
      result = remove.step();
      if (result != SQLITE_DONE && sqlite3_get_autocommit(writer_)) {
        status = status_of(writer_, result);  // the failure ended the transaction
      }
    } catch (const std::exception&) {
    }
  }
  if (status.is_ok()) {
    result = run(writer_, "COMMIT;");
    if (result == SQLITE_DONE) return status;
    status = status_of(writer_, result);
  }
  if (!sqlite3_get_autocommit(writer_)) run(writer_, "ROLLBACK;");
  return status;
}

store_status sqlite_store::drained(const std::string& path, spool_mark& mark,
                                   clock::time_point until) {
  deadline_scope deadline(until);
  mark = spool_mark();
  mark.spool = path;
  try {
    statement read(writer_, read_mark_sql);
    bind_text(read, 1, path);
    const int result = read.step();
    if (result == SQLITE_ROW) {
      mark.generation = column_text(read, 0);
      mark.offset = sqlite3_column_int64(read.handle(), 1);
    } else if (result != SQLITE_DONE) {
      return status_of(writer_, result);
    }
    return store_status::success();
  } catch (const std::exception&) {
    const int result = sqlite3_errcode(writer_);
    // No table of marks yet: nothing was ever drained with one.
    if (!is_busy(result)) return store_status::success();
    return status_of(writer_, result);
  }
}

std::string sqlite_store::select_text(const selection& what) {
  // The layout that readers of the log have always seen, blanks included.
  std::string sql =
      " SELECT                "
      "   ID,                 "
      "   Date,               "
      "   ClientIP,           "
      "   Method,             "
      "   URI,                "
      "   HTTPStatus,         "
      "   StatusCode,         ";
  sql += what.audit_fields ? "   Message,            "
                             "   UserName,           "
                             "   Destination,        "
                             "   Server,             "
                             "   Detail              "
                           : "   Message             ";
  sql +=
      " FROM DistributionLog  "
      "   WHERE 1=1           ";
  if (what.uri_prefix) {
    sql +=
        "     AND URI LIKE ? "
        "         ESCAPE '"
        "$"
        "' ";
  }
  if (what.failures_only) sql += " AND StatusCode <> 0 ";
  if (what.client) sql += " AND ClientIP = ? ";
  if (!what.date_from.empty()) sql += " AND Date >= ? ";
  if (!what.date_to.empty()) sql += " AND Date <= ? ";
  sql +=
      "   ORDER BY ID DESC "
      " ;                  ";
  return sql;
}

namespace {

// One listing's statement on the readers' connection.
class sqlite_cursor final : public cursor {
 public:
  sqlite_cursor(sqlite3* db, const selection& what)
      : statement_(db, sqlite_store::select_text(what)), audit_fields_(what.audit_fields) {
    int index = 0;
    if (what.uri_prefix) bind_text(statement_, ++index, like_escape(*what.uri_prefix) + "%");
    if (what.client) bind_text(statement_, ++index, *what.client);
    if (!what.date_from.empty()) bind_text(statement_, ++index, what.date_from);
    if (!what.date_to.empty()) bind_text(statement_, ++index, what.date_to);
  }

  bool next(listed_row& row) override {
    if (statement_.step() != SQLITE_ROW) return false;
    row.id = column_int(statement_, 0);
    row.date = column_text(statement_, 1);
    row.client_ip = column_text(statement_, 2);
    row.method = column_text(statement_, 3);
    row.uri = column_text(statement_, 4);
    row.http_status = column_int(statement_, 5);
    row.status_code = column_int(statement_, 6);
    row.message = column_text(statement_, 7);
    if (audit_fields_) {
      row.user_name = column_text(statement_, 8);
      row.destination = column_text(statement_, 9);
      row.server = column_text(statement_, 10);
      row.detail = column_text(statement_, 11);
    }
    return true;
  }

 private:
  statement statement_;
  bool audit_fields_;
};

}  // namespace

std::unique_ptr<cursor> sqlite_store::list(const selection& what) {
  return std::unique_ptr<cursor>(new sqlite_cursor(reader_, what));
}

}  // namespace distribution_log
}  // namespace ravlin
