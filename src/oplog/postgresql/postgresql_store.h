// postgresql_store: the operation log in a PostgreSQL database that several
// front-ends share, table DistributionLog (names unquoted, so PostgreSQL
// keeps them in lower case and the same SQL reads both stores).
//
// A database server can be away: the store never waits for it longer than
// the caller's deadline, and between failed connections it waits a little
// longer each time (up to max_backoff) before it tries again, failing at
// once meanwhile, so that rows go to the spool without delay. Where a
// thread of the caller's own tries the database (probe), requests never
// wait for a connection to a database known to be away, unless the caller
// has seen another process write it since (try_now). Two sessions: the
// writer's, and one for listings, which a listing takes in turn.
#ifndef RAVLIN_OPLOG_POSTGRESQL_POSTGRESQL_STORE_H
#define RAVLIN_OPLOG_POSTGRESQL_POSTGRESQL_STORE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "oplog/postgresql/libpq.h"
#include "oplog/postgresql/session.h"
#include "oplog/store.h"

namespace ravlin {
namespace distribution_log {

struct postgresql_settings {
  // The connection URI, as the settings give it.
  std::string uri;
  // This front-end's name: its spool marks are its own.
  std::string server;
  // Longest wait for a connection or a listing's answer, in milliseconds.
  int32_t busy_ms = 30000;
};

// Connection attempts after a failure: the first at once, then after a
// pause that doubles from min_backoff up to max_backoff.
const auto min_backoff = std::chrono::milliseconds(250);
const auto max_backoff = std::chrono::seconds(4);

// When a connection may be tried again.
class backoff {
 public:
  bool may_try(clock::time_point now) const { return now >= next_try_; }
  void failed(clock::time_point now);
  void succeeded();

 private:
  clock::time_point next_try_{};
  std::chrono::milliseconds pause_{0};
};

class postgresql_store final : public store {
 public:
  // Null, with why in reason, when libpq cannot be loaded or the URI is
  // not one libpq accepts: mistakes no retry mends. A database that does
  // not answer, or refuses the connection, is no failure here: the store
  // opens all the same and tries again later (reachable() says how it
  // went, and why). Tries for the database until until.
  static std::unique_ptr<postgresql_store> open(const postgresql_settings& how,
                                                clock::time_point until, std::string& reason);
  ~postgresql_store() override = default;
  postgresql_store(const postgresql_store&) = delete;
  postgresql_store& operator=(const postgresql_store&) = delete;

  const char* kind() const override { return "postgresql"; }
  store_status upgrade(clock::time_point until) override;
  store_status commit(batch& work, clock::time_point until, const filler& fill) override;
  store_status drained(const std::string& path, spool_mark& mark, clock::time_point until) override;
  void try_now() override { try_now_ = true; }
  // While the database cannot be reached, an empty listing that says so
  // (cursor::unreachable); a query the database refuses throws its reason.
  std::unique_ptr<cursor> list(const selection& what) override;

  // Whether the last try reached the database, and if not, why.
  bool reachable(std::string& reason);
  // From now on, while the database is known to be away, commits fail at
  // once and only probe (and a listing, for itself) tries it.
  void probe_from_outside() { probed_ = true; }
  // While the database is known to be away: tries a connection (when the
  // backoff allows), from any thread, waiting until until; true once it
  // answers.
  bool probe(clock::time_point until);
  // The URI as it may be shown (no password).
  const std::string& shown_uri() const { return shown_; }

  // The SQL text of a listing, with a $n for each value it binds: the
  // URI's pattern, the client, the lower and the upper date bound, each
  // only when the selection has it (and a date bound only when it is not
  // a number), in that order.
  static std::string select_text(const selection& what);

 private:
  postgresql_store(const pq::api& pq, const postgresql_settings& how);

  // The writer's session, connected (or reconnected) when the backoff
  // allows; false with the status to return.
  bool writer_ready(clock::time_point until, store_status& status);
  store_status shape(clock::time_point until);
  bool reader_ready(clock::time_point until);
  std::unique_ptr<cursor> query_listing(const selection& what, clock::time_point until);
  store_status failed(const outcome& result);
  store_status insert(batch& work, clock::time_point until);
  void purge(int32_t hours, clock::time_point until);
  void note_down(const std::string& reason);
  std::string down_reason();

  const pq::api& pq_;
  std::string uri_;    // for libpq
  std::string shown_;  // for people
  std::string server_;
  std::chrono::milliseconds busy_;

  // The writer's side: one thread at a time.
  session writer_;
  bool shaped_ = false;
  backoff writer_backoff_;
  // Rows of a purge left for the next commit (the last one deleted its
  // most), and their age.
  int32_t purge_left_hours_ = 0;

  // The listings' side: one listing at a time has the session (a flag
  // under a mutex, so that the next one waits only until its deadline).
  std::mutex reader_mutex_;
  std::condition_variable reader_free_;
  bool reader_taken_ = false;
  session reader_;
  backoff reader_backoff_;

  // Whether the last try reached the database, and why not.
  std::atomic<bool> reachable_{false};
  std::atomic<bool> probed_{false};
  std::atomic<bool> try_now_{false};
  std::mutex probe_mutex_;
  backoff probe_backoff_;
  std::mutex reason_mutex_;
  std::string down_reason_;
};

}  // namespace distribution_log
}  // namespace ravlin

#endif
