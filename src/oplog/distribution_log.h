// distribution_log: the operation log, one SQLite table DistributionLog with
// a row for every refusal and every replication outcome.
//
// Two connections per process, opened at start-up and closed at terminate,
// each in SQLite's serialized mode: one shared by every reader (the log
// query's statements), one the writer's own, so that a listing in progress
// never stands in the way of a commit.
//
// Writing is a group commit, with no thread of the store's own: a request
// thread queues its row and waits; the first waiting thread becomes the
// writer, commits every queued row in one transaction and wakes the others.
// A row is durable (in the table, or in the spool file beside it) before
// append returns. A database held by another process is waited for up to
// busy_ms; past that the row goes to the spool file "<path>.pending" and the
// next successful commit of any process inserts it.
#ifndef RAVLIN_OPLOG_DISTRIBUTION_LOG_H
#define RAVLIN_OPLOG_DISTRIBUTION_LOG_H

#include <cstdint>
#include <string>

#include "oplog/spool.h"

struct sqlite3;

namespace ravlin {

class context;

namespace distribution_log {

struct options {
  // How long a row waits for another process's lock before it is spooled.
  int32_t busy_ms = 30000;
  // SQLite's journal mode: "delete" (the default), "truncate", "persist" or
  // "wal"; letter case does not matter, anything else reads as "delete".
  std::string journal = "delete";
  // The event source of the store's reports (spooled rows, lost rows).
  std::string event_source = "Ravlin";
  // This front-end's name in the rows' Server column; "" for the machine's
  // host name.
  std::string server;
};

// Where a row went.
enum class kept { table, spool, lost };

// Opens or creates the database at path and its table; a table made by an
// older release gains the columns it lacks. False when the store
// is already open, the file cannot be opened or is not a database, or the
// table cannot be made. A database busy in another process does not fail
// the open: the table is then checked by the first commit.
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
// Writes row (its date is ignored: the row takes the time of its insertion).
// Returns where it went; lost also while the store is closed.
kept append(const entry& row);
void close();
bool is_open();
// Why the last open failed: SQLite's message, and the system's reason when
// it has one. "" after a successful open.
std::string last_error();

// The shared connection, for statements; null while closed.
sqlite3* connection();
// The writer's own connection (for tests and diagnostics); null while closed.
sqlite3* writer_connection();
// The path of the spool file of the open store ("" while closed).
std::string spool_path();
// How many rows are queued or being written now (for tests and diagnostics).
std::size_t queued();

}  // namespace distribution_log
}  // namespace ravlin

#endif
