// store: where the operation log's rows are kept for good. The writer
// above it (queue, spool, the rows held in memory) talks only to this
// interface; each kind of database implements it in a folder of its own
// (sqlite/). A store is used by one writer thread at a time, except query,
// which may run on any thread at once with everything else.
#ifndef RAVLIN_OPLOG_STORE_H
#define RAVLIN_OPLOG_STORE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oplog/entry.h"
#include "oplog/selection.h"

namespace ravlin {
namespace distribution_log {

using clock = std::chrono::steady_clock;

// How a call went. busy: another process held the database past the
// deadline; failed: anything else. reason is the store's own message with
// the system's reason, taken where the failure happened.
struct store_status {
  enum outcome { ok, busy, failed };
  outcome result = ok;
  std::string reason;
  // Failed without a try: the store keeps away from a database it found
  // away (until try_now).
  bool held_off = false;

  bool is_ok() const { return result == ok; }
  static store_status success() { return store_status(); }
};

// How far the rows of a spool file have been inserted: the file's
// generation (a new one each time the file is emptied) and the byte offset
// after the last row taken. A store keeps it in the transaction that
// inserts those rows, so a drain cut short after its commit never inserts
// them twice.
struct spool_mark {
  std::string spool;       // the spool file's path: one mark per file
  std::string generation;  // "" for a file spooled without a generation
  int64_t offset = 0;
};

// One transaction's work: every row, the spool position they reach, and
// the purge when one is due.
struct batch {
  // A row with a date keeps it; one without takes the time of its insertion.
  std::vector<const entry*> rows;
  std::optional<spool_mark> drained;
  int32_t purge_hours = 0;  // > 0: rows older than that many hours go too
};

// A listing's rows, newest first, one at a time.
class cursor {
 public:
  virtual ~cursor() = default;
  // The next row; false at the end, past the selection's limit, and when a
  // read fails (which ends a listing like its end).
  virtual bool next(listed_row& row) = 0;
  // Whether the database could not be reached for this listing, which is
  // then empty (a database server's log can be away; a file's cannot).
  virtual bool unreachable() const { return false; }
};

class store {
 public:
  virtual ~store() = default;

  // The kind of database, for diagnostics ("sqlite", "postgresql").
  virtual const char* kind() const = 0;
  // Makes the table, or adds what an older release's table lacks, waiting
  // for the database until until.
  virtual store_status upgrade(clock::time_point until) = 0;
  // Runs work in one transaction: all of it, or nothing. fill, when given,
  // runs once the transaction holds the database's write lock and before
  // any row goes in; it may add rows in front of work's and set the spool
  // mark, and a status other than ok from it ends the transaction with that
  // status. (The writer drains the spool there, so that the spool's lock is
  // only ever held while the database's is.)
  using filler = std::function<store_status(batch&)>;
  virtual store_status commit(batch& work, clock::time_point until,
                              const filler& fill = filler()) = 0;
  // The mark kept for the spool file at path; offset 0 and generation ""
  // when none is kept. Inside a commit (from fill) it reads the
  // transaction's own view.
  virtual store_status drained(const std::string& path, spool_mark& mark,
                               clock::time_point until) = 0;
  // Another process has written the database since this one found it
  // away: the next call tries it, whatever this store believed.
  virtual void try_now() {}
  // The rows of what, rendered in the store's own query language. May run
  // on any thread while another commits. A query the store refuses throws
  // a plain std::exception (for SQLite, "sqlite3_prepare_v2()").
  virtual std::unique_ptr<cursor> list(const selection& what) = 0;
};

}  // namespace distribution_log
}  // namespace ravlin

#endif
