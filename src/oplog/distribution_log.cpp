// The process-wide operation log: the store and writer opened at start-up,
// the rows of requests, and the close that is safe on an exit path.
#include "oplog/distribution_log.h"

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "oplog/sqlite/sqlite_store.h"
#include "platform/winapi.h"
#include "request/context.h"
#include "settings/settings.h"

namespace ravlin {
namespace distribution_log {
namespace {

// How long the last try at close waits for the database: a restart of the
// server waits for it.
const auto close_wait = std::chrono::milliseconds(1000);

// The open log. Plain pointers, freed by close only: one whose close found
// a write under way leaves them to the process's end.
std::atomic<sqlite_store*> open_store{nullptr};
std::atomic<writer*> open_writer{nullptr};
std::atomic<bool> open_flag{false};
// Calls that are using the writer now. Taken before open_flag is read, so
// that close, which clears open_flag first, sees every call that may still
// use it.
std::atomic<int> users{0};

// Written by open and close only, while no request runs.
std::string open_error;
std::string database_path;
std::string server_name;
bool refuse_on_failure = false;

// Counts a call as a user of the open log for its lifetime; the writer and
// store it found stay valid until then.
class use_scope {
 public:
  use_scope() {
    ++users;
    if (!open_flag) return;
    writer_ = open_writer.load();
    store_ = open_store.load();
    if (writer_ == nullptr || store_ == nullptr) writer_ = nullptr;
  }
  ~use_scope() { --users; }
  use_scope(const use_scope&) = delete;
  use_scope& operator=(const use_scope&) = delete;
  // Null while the log is closed (or closing).
  writer* get() const { return writer_; }
  sqlite_store* store() const { return store_; }

 private:
  writer* writer_ = nullptr;
  sqlite_store* store_ = nullptr;
};

// The machine's name, for rows whose settings name no server.
std::string host_name() {
  char name[256] = {};
  DWORD size = sizeof name;
  return GetComputerNameExA(ComputerNameDnsHostname, name, &size) ? std::string(name, size)
                                                                  : std::string();
}

// A library unloaded (or a process ended) without the terminate call still
// closes the log, as close() does: not while a call is inside it. Defined
// after the state it reads, so that it is destroyed first.
struct close_at_unload {
  close_at_unload() = default;
  close_at_unload(const close_at_unload&) = delete;
  close_at_unload& operator=(const close_at_unload&) = delete;
  ~close_at_unload() { close(); }
};
close_at_unload unload_guard;

clock::time_point busy_deadline(int32_t busy_ms) {
  return clock::now() + std::chrono::milliseconds(std::max<int32_t>(busy_ms, 0));
}

}  // namespace

bool open(const std::string& path, const options& how) {
  if (open_flag) {
    open_error = "already open";
    return false;
  }
  open_error.clear();
  try {
    sqlite_settings settings;
    settings.journal = how.journal;
    settings.synchronous = how.synchronous;
    settings.busy_ms = how.busy_ms;
    // Start-up waits for the database like a write.
    std::unique_ptr<sqlite_store> store =
        sqlite_store::open(path, settings, busy_deadline(how.busy_ms), open_error);
    if (!store) return false;
    writer_settings rows;
    rows.database = path;
    rows.spool = path + ".pending";
    rows.busy_ms = how.busy_ms;
    rows.keep_limit = how.keep_limit;
    rows.event_source = how.event_source;
    std::unique_ptr<writer> w(new writer(*store, rows));
    database_path = path;
    server_name = how.server.empty() ? host_name() : how.server;
    refuse_on_failure = how.refuse_on_failure;
    open_store = store.release();
    open_writer = w.release();
    open_flag = true;
    return true;
  } catch (...) {
    open_error = "out of memory";
    return false;
  }
}

void purge(int32_t hours) {
  use_scope use;
  if (writer* w = use.get()) {
    try {
      w->purge(hours);
    } catch (...) {
    }
  }
}

kept append(const entry& row) {
  use_scope use;
  writer* w = use.get();
  if (w == nullptr) return kept::lost;
  try {
    return w->append(row);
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

bool flush(std::chrono::milliseconds wait) {
  use_scope use;
  writer* w = use.get();
  try {
    return w == nullptr || w->flush(clock::now() + wait);
  } catch (...) {
    return false;
  }
}

std::unique_ptr<cursor> list(const selection& what) {
  use_scope use;
  if (use.get() == nullptr) throw std::runtime_error("sqlite3_prepare_v2()");
  return use.store()->list(what);
}

void close() {
  if (!open_flag.exchange(false)) return;
  writer* w = open_writer.exchange(nullptr);
  sqlite_store* s = open_store.exchange(nullptr);
  // A call still inside (on a prefork exit, the very write that the exit
  // signal interrupted) holds locks that this thread must not wait for.
  // Both objects are left to the process's end; what was reported written
  // is on disk already.
  if (users != 0) return;
  try {
    w->finish(clock::now() + close_wait);
  } catch (...) {
  }
  delete w;
  delete s;
}

bool is_open() { return open_flag; }

bool refusing() {
  if (!refuse_on_failure) return false;
  use_scope use;
  writer* w = use.get();
  if (w == nullptr || w->durable()) return false;
  try {
    return !w->retry();
  } catch (...) {
    return true;
  }
}

std::string last_error() { return open_error; }

health state() {
  health h;
  use_scope use;
  writer* w = use.get();
  if (w == nullptr) return h;
  h.open = true;
  h.store = use.store()->kind();
  h.database = database_path;
  h.kept_in_memory = w->kept_rows();
  h.lost = w->lost_rows();
  h.spooled = spool_rows(database_path + ".pending");
  h.durable = w->durable();
  h.last_error = w->last_error(h.last_error_time);
  return h;
}

sqlite3* connection() {
  sqlite_store* s = open_flag ? open_store.load() : nullptr;
  return s != nullptr ? s->reader() : nullptr;
}

sqlite3* writer_connection() {
  sqlite_store* s = open_flag ? open_store.load() : nullptr;
  return s != nullptr ? s->writer() : nullptr;
}

std::string spool_path() { return open_flag ? database_path + ".pending" : std::string(); }

std::size_t queued() {
  use_scope use;
  writer* w = use.get();
  return w != nullptr ? w->queued() : 0;
}

}  // namespace distribution_log
}  // namespace ravlin
