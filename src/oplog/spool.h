// spool: the file beside the database that keeps the rows which could not
// be committed in time (another process held the database past the wait
// allowed, or the database failed). The next successful commit of any
// process inserts them and empties the file.
//
// One row per line, its fields separated by tabs, each field escaped so
// that it holds no tab, line end or backslash of its own. Every process of
// the server appends to the same file, so the file is used only while its
// lock is held; the lock and the file calls are those of SQLite's VFS, the
// thin per-OS layer that the database itself runs on.
#ifndef RAVLIN_OPLOG_SPOOL_H
#define RAVLIN_OPLOG_SPOOL_H

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3_file;
struct sqlite3_vfs;

namespace ravlin {
namespace distribution_log {

// One row of the log as the store writes it. date is empty for a row that
// takes the time of its insertion.
struct entry {
  std::string date;
  std::string client_ip;
  std::string method;
  std::string uri;
  int32_t http_status = 0;
  int32_t status_code = 0;
  std::string message;
  // Who, where to, on which server and why (empty where not known).
  std::string user_name;    // the authenticated user as the server saw it
  std::string destination;  // COPY and MOVE: the destination's path
  std::string server;       // the front-end that wrote the row
  std::string detail;       // the operating system's reason for a failure
};

// The line for e, with its final '\n'.
std::string encode_line(const entry& e);
// Reads a line made by encode_line (without its '\n'); false when it is not one.
bool decode_line(const std::string& line, entry& e);

// The spool file, open and locked for the lifetime of the object.
class spool_file {
 public:
  // Opens path, creating it when missing, and takes its exclusive lock,
  // trying for up to wait_ms milliseconds. locked() tells whether it did.
  spool_file(const std::string& path, int wait_ms);
  ~spool_file();
  spool_file(const spool_file&) = delete;
  spool_file& operator=(const spool_file&) = delete;

  bool locked() const { return locked_; }
  // Appends text at the end and syncs it to the disk; was_empty tells
  // whether the file held no row before.
  bool append(const std::string& text, bool& was_empty);
  // The rows in the file; lines that do not decode are skipped.
  bool read_rows(std::vector<entry>& rows);
  // Empties the file (it is never removed: another process may be waiting
  // for its lock) and syncs.
  bool clear();

 private:
  sqlite3_vfs* vfs_ = nullptr;
  sqlite3_file* file_ = nullptr;
  char* name_ = nullptr;
  int lock_ = 0;
  bool locked_ = false;
};

// Whether path exists (without opening it).
bool spool_exists(const std::string& path);

}  // namespace distribution_log
}  // namespace ravlin

#endif
