// distribution_log: the operation log, one row for every refusal and every
// replication outcome, kept by a store (the table DistributionLog in the
// SQLite file the settings name, or in the PostgreSQL database their
// postgresql:// URI names) through the writer (oplog/writer.h), which never
// loses a row in silence.
//
// Opened at start-up and closed at terminate. A close on a host's exit path
// never waits for a write in progress: when a write is under way (or was
// interrupted by the signal that runs the exit), the store is left as it is
// to the process's end, which loses nothing that was reported written.
#ifndef RAVLIN_OPLOG_DISTRIBUTION_LOG_H
#define RAVLIN_OPLOG_DISTRIBUTION_LOG_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "oplog/entry.h"
#include "oplog/spool.h"
#include "oplog/store.h"
#include "oplog/writer.h"

struct sqlite3;

namespace ravlin {

class context;

namespace distribution_log {

// The most rows a process keeps in memory while they can be written
// neither to the database nor to the spool; rows past it are lost.
const std::size_t keep_limit = 100000;

struct options {
  // How long a row waits for another process's lock before it is spooled.
  int32_t busy_ms = 30000;
  // SQLite's journal mode: "delete" (the default), "truncate", "persist" or
  // "wal"; letter case does not matter, anything else reads as "delete".
  std::string journal = "delete";
  // "full" (the default): a row is on the disk before its request returns.
  // "normal", with "wal" only: a row survives a crash of the server but a
  // power cut may lose the last commits.
  std::string synchronous = "full";
  // The event source of the store's reports (spooled rows, lost rows).
  std::string event_source = "Ravlin";
  // This front-end's name in the rows' Server column; "" for the machine's
  // host name.
  std::string server;
  // While rows cannot be made durable, refuse every request that would be
  // mirrored (see refusing()) instead of going on without its row on disk.
  bool refuse_on_failure = false;
  // How many rows may wait in memory (see keep_limit).
  std::size_t keep_limit = distribution_log::keep_limit;
  // The spool file for rows the database cannot take now; "" for the
  // default (see default_spool).
  std::string spool;
};

// Whether src names a PostgreSQL database rather than a SQLite file.
bool is_postgresql(const std::string& src);
// src as it may be shown: a PostgreSQL URI without its passwords.
std::string shown_source(const std::string& src);
// The spool of a log without one in its settings: beside a SQLite file
// (its name + ".pending"); for a PostgreSQL log, server.pending (the
// machine's host name when server is "") in the spool folder of this
// build, /var/lib/ravlin unless it was built with another.
std::string default_spool(const std::string& src, const std::string& server);

// Opens or creates the database at path and its table; a table made by an
// older release gains the columns it lacks. False when the store is
// already open, the file cannot be opened or is not a database, or the
// table cannot be made. A database busy in another process does not fail
// the open: the table is then checked by the first commit.
//
// A PostgreSQL URI fails the open only when libpq cannot be loaded, does
// not accept the URI, or the spool's folder cannot be written: a database
// away (or refusing) is told once, and rows go to the spool until it
// answers; a thread of the log's own sends them then.
bool open(const std::string& path, const options& how = options());
// Deletes the rows older than hours, now when the database is free and
// otherwise by a later commit; from then on a commit repeats it once an
// hour. Nothing while the store is closed, or when hours is not positive.
void purge(int32_t hours);
// Writes one row for ctx: its client, method, URI, status and user, for
// COPY and MOVE its destination, this server's name, and detail (the
// system's reason for a failure). Never fails towards the caller, and does
// nothing while the store is closed.
void append(context& ctx, int32_t status_code, const std::string& message,
            const std::string& detail = std::string());
// Writes row (a row without a date takes the time of its insertion).
// Returns where it went; lost also while the store is closed.
kept append(const entry& row);
// Inserts what the spool and memory hold, waiting up to wait for the
// database; true when nothing is left waiting (and while closed). Cheap
// when nothing waits.
bool flush(std::chrono::milliseconds wait);
// The rows of what, newest first (listing.h reads them). Throws a plain
// std::exception, "sqlite3_prepare_v2()", when the store refuses the query
// or the log is closed.
std::unique_ptr<cursor> list(const selection& what);
void close();
bool is_open();
// Whether a request that would be mirrored is to be refused now: the
// settings ask so, and rows cannot be made durable (tried again now and
// then, so that the refusals end soon after the disk is writable again).
bool refusing();
// Why the last open failed: SQLite's message, and the system's reason when
// it has one. "" after a successful open.
std::string last_error();

// The log as monitoring sees it.
struct health {
  bool open = false;
  std::string store;      // "sqlite" or "postgresql"; "" while closed
  std::string database;   // the database's path, or its URI without passwords
  bool reachable = true;  // false while a database server cannot be reached
  std::size_t kept_in_memory = 0;
  uint64_t lost = 0;        // rows lost since the log opened
  std::size_t spooled = 0;  // rows waiting in the spool file
  bool durable = true;      // false while rows can be made durable nowhere
  std::string last_error;   // the last failure to write, "" when none
  std::time_t last_error_time = 0;
};
health state();

// The shared connection, for statements; null while closed and for a
// PostgreSQL log.
sqlite3* connection();
// The writer's own connection (for tests and diagnostics); null while
// closed and for a PostgreSQL log.
sqlite3* writer_connection();
// The path of the spool file of the open store ("" while closed).
std::string spool_path();
// How many rows are queued or being written now (for tests and diagnostics).
std::size_t queued();

}  // namespace distribution_log
}  // namespace ravlin

#endif
