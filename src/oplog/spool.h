// spool: the file beside the database that keeps the rows which could not
// be committed in time (another process held the database past the wait
// allowed, or the database failed). A later commit of any process inserts
// them, together with how far it got, and empties the file.
//
// The file begins with a line naming its generation, a new one each time it
// is emptied; then one row per line, its fields separated by tabs, each
// field escaped so that it holds no tab, line end or backslash of its own.
// Every process of the server appends to the same file, so the file is used
// only while its lock is held; the lock and the file calls are those of
// SQLite's VFS, the thin per-OS layer that the database itself runs on.
#ifndef RAVLIN_OPLOG_SPOOL_H
#define RAVLIN_OPLOG_SPOOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "oplog/entry.h"

struct sqlite3_file;
struct sqlite3_vfs;

namespace ravlin {
namespace distribution_log {

// The line for e, with its final '\n'.
std::string encode_line(const entry& e);
// Reads a line made by encode_line (without its '\n'); false when it is not
// one. A line of seven fields, spooled before the user, destination, server
// and detail were kept, reads with those empty.
bool decode_line(const std::string& line, entry& e);

// The spool file, open and locked for the lifetime of the object. Every
// failure keeps its reason for error().
class spool_file {
 public:
  // Opens path, creating it when missing with the owner and permissions of
  // the file like (the database), and takes its exclusive lock, trying for
  // up to wait_ms milliseconds. locked() tells whether it did.
  spool_file(const std::string& path, int wait_ms, const std::string& like = std::string());
  ~spool_file();
  spool_file(const spool_file&) = delete;
  spool_file& operator=(const spool_file&) = delete;

  bool locked() const { return locked_; }
  // False when the file could not even be opened (see error()).
  bool opened() const { return file_ != nullptr; }
  const std::string& error() const { return error_; }

  // Appends text (whole lines) at the end and syncs it to the disk. A last
  // line cut short by a crash is cut off first (cut tells how many bytes),
  // so that it cannot swallow the first new row; an empty file gets its
  // generation line. was_empty tells whether the file held no row before.
  bool append(const std::string& text, bool& was_empty, int64_t& cut);
  // The file's generation ("" for a file that names none) and the offset
  // of its first row.
  bool header(std::string& generation, int64_t& rows_start);
  // The rows of the whole lines from offset from on, about max_bytes of
  // them (at least one line); next is the offset after the last line taken,
  // skipped counts the lines that are not rows. A last line without its
  // end, cut short by a crash, is taken as skipped only when it ends the
  // file and nothing follows it.
  bool read_rows(int64_t from, std::size_t max_bytes, std::vector<entry>& rows, int64_t& next,
                 std::size_t& skipped);
  bool size(int64_t& bytes);
  // Empties the file (it is never removed: another process may be waiting
  // for its lock), gives it a new generation and syncs.
  bool clear();
  // Empties the file without a generation line, as a release before
  // generations left it, and syncs.
  bool truncate();

 private:
  bool fail(const char* what);
  bool write_header(int64_t at);

  sqlite3_vfs* vfs_ = nullptr;
  sqlite3_file* file_ = nullptr;
  char* name_ = nullptr;
  int lock_ = 0;
  bool locked_ = false;
  std::string error_;
};

// Whether path exists (without opening it).
bool spool_exists(const std::string& path);

// How many rows path holds, read without its lock (for monitoring).
std::size_t spool_rows(const std::string& path);

}  // namespace distribution_log
}  // namespace ravlin

#endif
