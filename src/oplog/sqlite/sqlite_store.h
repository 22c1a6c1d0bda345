// sqlite_store: the operation log in one SQLite file, table DistributionLog.
//
// Two connections, each in SQLite's serialized mode: the writer's own, and
// one shared by every reader (listings), so that a listing in progress
// never stands in the way of a commit. A database held by another process
// is waited for with short pauses until the caller's deadline.
#ifndef RAVLIN_OPLOG_SQLITE_SQLITE_STORE_H
#define RAVLIN_OPLOG_SQLITE_SQLITE_STORE_H

#include <cstdint>
#include <memory>
#include <string>

#include "oplog/store.h"

struct sqlite3;

namespace ravlin {
namespace distribution_log {

struct sqlite_settings {
  // "delete", "truncate", "persist" or "wal" (any case; anything else reads
  // as "delete").
  std::string journal = "delete";
  // "full": every commit is on the disk before it returns; "normal" (wal
  // only): a commit survives the server process but not a power cut.
  std::string synchronous = "full";
  // How long a reader waits for a lock (a writer has its own deadline).
  int32_t busy_ms = 30000;
};

// SQLite's journal mode named by setting, in lower case; "delete" for
// anything that names none.
std::string journal_mode(std::string setting);

class sqlite_store final : public store {
 public:
  // Opens path (created when missing) and brings its table up to date,
  // waiting for the database until until. Null on failure, with why in
  // reason. A database still busy at until is no failure: the first
  // commit shapes the table then.
  static std::unique_ptr<sqlite_store> open(const std::string& path, const sqlite_settings& how,
                                            clock::time_point until, std::string& reason);
  ~sqlite_store() override;
  sqlite_store(const sqlite_store&) = delete;
  sqlite_store& operator=(const sqlite_store&) = delete;

  const char* kind() const override { return "sqlite"; }
  store_status upgrade(clock::time_point until) override;
  store_status commit(batch& work, clock::time_point until, const filler& fill) override;
  store_status drained(const std::string& path, spool_mark& mark, clock::time_point until) override;
  std::unique_ptr<cursor> list(const selection& what) override;

  // The shared connection for readers' statements, and the writer's own.
  sqlite3* reader() const { return reader_; }
  sqlite3* writer() const { return writer_; }

  // The SQL text of a listing, with a '?' for each value it binds: the
  // URI's LIKE pattern, the client, the lower and the upper date bound, each
  // only when the selection has it, in that order. A selection of one rule
  // without the audit fields is the very query the log command always sent.
  static std::string select_text(const selection& what);

 private:
  sqlite_store() = default;

  store_status shape();
  bool complete(store_status& status);

  sqlite3* writer_ = nullptr;
  sqlite3* reader_ = nullptr;
  int32_t busy_ms_ = 30000;
  // Whether the table is known to be as this release writes it; cleared by
  // a failed insert, so that the next commit looks again.
  bool shaped_ = false;
};

}  // namespace distribution_log
}  // namespace ravlin

#endif
