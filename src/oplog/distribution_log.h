// distribution_log: the operation log, one SQLite table DistributionLog with
// a row for every refusal and every replication outcome.
//
// One connection per process, opened at start-up and closed at terminate,
// shared by every request thread: SQLite's serialized threading mode holds
// the connection's mutex around each call, so the store takes no lock.
#ifndef RAVLIN_OPLOG_DISTRIBUTION_LOG_H
#define RAVLIN_OPLOG_DISTRIBUTION_LOG_H

#include <cstdint>
#include <string>

struct sqlite3;

namespace ravlin {

class context;

namespace distribution_log {

// Opens or creates the database at path and its table. False when the store
// is already open, the file cannot be opened, is not a database, or the
// table cannot be made.
bool open(const std::string& path);
// Deletes the rows older than hours; nothing while the store is closed.
void purge(int32_t hours);
// Writes one row for ctx; never fails towards the caller, and does nothing
// while the store is closed.
void append(context& ctx, int32_t status_code, const std::string& message);
void close();
bool is_open();
// Why the last open failed: SQLite's message, and the system's reason when
// it has one. "" after a successful open.
std::string last_error();

// The shared connection, for statements; null while closed.
sqlite3* connection();

}  // namespace distribution_log
}  // namespace ravlin

#endif
