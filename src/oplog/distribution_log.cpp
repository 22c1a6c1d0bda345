// The process-wide operation log: the store and writer opened at start-up,
// the rows of requests, and the close that is safe on an exit path.
#include "oplog/distribution_log.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "oplog/postgresql/postgresql_store.h"
#include "oplog/postgresql/uri.h"
#include "oplog/report.h"
#include "oplog/sqlite/sqlite_store.h"
#include "platform/winapi.h"
#include "request/context.h"
#include "settings/settings.h"

#if !defined(_WIN32)
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#ifndef RAVLIN_SPOOL_FOLDER
#if defined(_WIN32)
#define RAVLIN_SPOOL_FOLDER "C:\\ProgramData\\Ravlin"
#else
#define RAVLIN_SPOOL_FOLDER "/var/lib/ravlin"
#endif
#endif

namespace ravlin {
namespace distribution_log {
namespace {

// How long the last try at close waits for the database: a restart of the
// server waits for it.
const auto close_wait = std::chrono::milliseconds(1000);
// How long a start-up tries a database server.
const auto start_wait = std::chrono::milliseconds(3000);
// How often the sender looks for rows to send, and how long it tries.
const auto send_interval = std::chrono::milliseconds(1000);
const auto send_wait = std::chrono::milliseconds(1000);

// Tries a database server that is away, so that no request waits for
// that, and sends the rows it could not take as soon as it answers again,
// so that a front-end with no requests meanwhile does not keep them to
// itself.
class sender {
 public:
  sender(writer& w, postgresql_store& server, std::string spool)
      : writer_(w), server_(server), spool_(std::move(spool)) {
    server_.probe_from_outside();
    thread_ = std::thread([this] { run(); });
  }
  sender(const sender&) = delete;
  sender& operator=(const sender&) = delete;

  // Ends the thread; false when it did not end within wait (it is then
  // left to finish on its own, and the writer and this object must stay).
  bool stop(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    if (!wake_.wait_for(lock, wait, [this] { return ended_; })) {
      thread_.detach();
      return false;
    }
    lock.unlock();
    thread_.join();
    return true;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, send_interval, [this] { return stopping_; })) {
      lock.unlock();
      try {
        if (server_.probe(clock::now() + send_wait) &&
            (writer_.kept_rows() > 0 || spool_exists(spool_))) {
          writer_.flush(clock::now() + send_wait);
        }
      } catch (...) {
        // Tried again in a moment.
      }
      lock.lock();
    }
    ended_ = true;
    wake_.notify_all();
  }

  writer& writer_;
  postgresql_store& server_;
  const std::string spool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// The open log. Plain pointers, freed by close only: one whose close found
// a write under way leaves them to the process's end.
std::atomic<store*> open_store{nullptr};
std::atomic<writer*> open_writer{nullptr};
sender* open_sender = nullptr;  // for a database server's log
std::atomic<bool> open_flag{false};
// Calls that are using the writer now. Taken before open_flag is read, so
// that close, which clears open_flag first, sees every call that may still
// use it.
std::atomic<int> users{0};

// Written by open and close only, while no request runs.
std::string open_error;
std::string database_path;  // as shown: a URI without its passwords
std::string open_spool;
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
  distribution_log::store* store() const { return store_; }

 private:
  writer* writer_ = nullptr;
  distribution_log::store* store_ = nullptr;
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

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// Why the spool at path cannot be written ("" when it can). For a
// database server's log the spool is all that keeps rows while the server
// is away, so a start-up without one fails, as a SQLite log's does when its
// file cannot be written.
std::string spool_unwritable(const std::string& path) {
#if !defined(_WIN32)
  const std::string folder = folder_of(path);
  if (::access(path.c_str(), F_OK) == 0) {
    if (::access(path.c_str(), W_OK) == 0) return std::string();
    return "the spool " + path + " cannot be written: " + std::strerror(errno);
  }
  if (::access(folder.c_str(), W_OK) == 0) return std::string();
  return "the folder " + folder + " of the spool " + path + " cannot be written (" +
         std::strerror(errno) +
         "): it keeps the log's rows while the database cannot be reached; make it, or name "
         "another with <logger spool=...>";
#else
  (void)path;
  return std::string();
#endif
}

std::unique_ptr<postgresql_store> open_postgresql(const std::string& uri, const options& how,
                                                  const std::string& spool) {
  open_error = spool_unwritable(spool);
  if (!open_error.empty()) return nullptr;
  postgresql_settings settings;
  settings.uri = uri;
  settings.server = server_name;
  settings.busy_ms = how.busy_ms;
  const auto until = std::min(busy_deadline(how.busy_ms), clock::now() + start_wait);
  std::unique_ptr<postgresql_store> s = postgresql_store::open(settings, until, open_error);
  if (!s) return nullptr;
  std::string reason;
  if (!s->reachable(reason)) {
    report(how.event_source, EVENTLOG_WARNING_TYPE, database_unreachable,
           "Ravlin log: the log database " + s->shown_uri() + " cannot be used now (" + reason +
               "); rows are kept in " + spool + " until it can");
  }
  return s;
}

}  // namespace

bool is_postgresql(const std::string& src) { return is_postgresql_uri(src); }

std::string shown_source(const std::string& src) { return redacted_uri(src); }

std::string default_spool(const std::string& src, const std::string& server) {
  if (!is_postgresql(src)) return src + ".pending";
  std::string name = server.empty() ? host_name() : server;
  // A name, not a path.
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) c = '_';
  }
  if (name.empty() || name[0] == '.') name = "_" + name;
  return std::string(RAVLIN_SPOOL_FOLDER) + "/" + name + ".pending";
}

bool open(const std::string& path, const options& how) {
  if (open_flag) {
    open_error = "already open";
    return false;
  }
  open_error.clear();
  try {
    server_name = how.server.empty() ? host_name() : how.server;
    const std::string spool = how.spool.empty() ? default_spool(path, how.server) : how.spool;
    const bool server_log = is_postgresql(path);
    std::unique_ptr<store> opened;
    postgresql_store* server = nullptr;
    if (server_log) {
      std::unique_ptr<postgresql_store> s = open_postgresql(path, how, spool);
      server = s.get();
      opened = std::move(s);
    } else {
      sqlite_settings settings;
      settings.journal = how.journal;
      settings.synchronous = how.synchronous;
      settings.busy_ms = how.busy_ms;
      // Start-up waits for the database like a write.
      opened = sqlite_store::open(path, settings, busy_deadline(how.busy_ms), open_error);
    }
    if (!opened) return false;
    writer_settings rows;
    rows.database = shown_source(path);
    rows.spool = spool;
    // Without a database file the spool's folder says whose it is.
    if (server_log) rows.spool_owner = folder_of(spool);
    rows.busy_ms = how.busy_ms;
    rows.keep_limit = how.keep_limit;
    rows.event_source = how.event_source;
    std::unique_ptr<writer> w(new writer(*opened, rows));
    database_path = rows.database;
    open_spool = spool;
    refuse_on_failure = how.refuse_on_failure;
    if (server != nullptr) open_sender = new sender(*w, *server, spool);
    open_store = opened.release();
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
  store* s = open_store.exchange(nullptr);
  sender* sending = open_sender;
  open_sender = nullptr;
  // A sender still sending after a moment waits for the database (or for
  // a write that an exit signal interrupted): it is left to run out, and
  // the writer it uses to the process's end.
  if (sending != nullptr) {
    if (!sending->stop(close_wait)) return;
    delete sending;
  }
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
  if (auto* server = dynamic_cast<postgresql_store*>(use.store())) {
    std::string reason;
    h.reachable = server->reachable(reason);
  }
  h.kept_in_memory = w->kept_rows();
  h.lost = w->lost_rows();
  h.spooled = spool_rows(open_spool);
  h.durable = w->durable();
  h.last_error = w->last_error(h.last_error_time);
  return h;
}

sqlite3* connection() {
  auto* s = dynamic_cast<sqlite_store*>(open_flag ? open_store.load() : nullptr);
  return s != nullptr ? s->reader() : nullptr;
}

sqlite3* writer_connection() {
  auto* s = dynamic_cast<sqlite_store*>(open_flag ? open_store.load() : nullptr);
  return s != nullptr ? s->writer() : nullptr;
}

std::string spool_path() { return open_flag ? open_spool : std::string(); }

std::size_t queued() {
  use_scope use;
  writer* w = use.get();
  return w != nullptr ? w->queued() : 0;
}

}  // namespace distribution_log
}  // namespace ravlin
