// The spool file of rows waiting for the database.
#include "oplog/spool.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ravlin {
namespace distribution_log {
namespace {

// Backslash, tab, CR, LF and NUL become two-character escapes, so a field never holds a raw tab or
// line end and the tab stays a safe field separator.
void escape_into(std::string& out, const std::string& field) {
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += c;
    }
  }
}

// The inverse of escape_into; a trailing lone backslash or any escape it does not write makes the
// field, and so the whole line, unreadable.
bool unescape(const std::string& field, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '0':
        out += '\0';
        break;
      default:
        return false;
    }
  }
  return true;
}

// Eleven characters are enough for "-2147483648"; strtoll must consume the whole text, so "12x"
// fails, and values outside int32_t fail rather than wrap.
bool parse_int(const std::string& text, int32_t& value) {
  if (text.empty() || text.size() > 11) return false;
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size() || number < INT32_MIN || number > INT32_MAX) return false;
  value = static_cast<int32_t>(number);
  return true;
}

// sizeof header_prefix - 1 is used wherever the prefix's length is needed, leaving out the
// terminating NUL.
const char header_prefix[] = "#ravlin-spool ";

// A name no earlier generation of the file had: the time and random bits.
std::string new_generation() {
  std::random_device random;
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  char text[64];
  // The clock count is in hex, then two 32-bit random values are zero-padded to eight hex digits
  // each; at most 16+1+16 characters, well within the 64-byte buffer.
  std::snprintf(text, sizeof text, "%llx-%08x%08x", static_cast<unsigned long long>(now),
                static_cast<unsigned>(random()), static_cast<unsigned>(random()));
  return text;
}

#if !defined(_WIN32)
// A spool file belongs to whoever owns the database: a tool run as root
// must not leave one that the workers can neither append to nor drain. A
// new file is made so; one that root finds with another owner is given
// back. Without a database to copy from, the VFS makes the file.
void own_like(const std::string& path, const std::string& like) {
  // Without the database's status there is nothing to copy, so the VFS creates the file with its
  // own defaults.
  struct stat db;
  if (like.empty() || ::stat(like.c_str(), &db) != 0) return;
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, db.st_mode & 0666);
  // O_EXCL makes this branch run only for a file just created here, so an existing file never has
  // its mode changed.
  if (fd >= 0) {
    (void)::fchmod(fd, db.st_mode & 0666);  // whatever the umask took away
  } else if (::geteuid() == 0) {
    // Only root reopens an existing file, to check its owner; O_NONBLOCK keeps the open of a FIFO
    // from hanging, and the S_ISREG test below then leaves it alone.
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) return;  // the VFS's open will tell why
  struct stat spool;
  // Ownership is given only by root and only to a regular file whose user or group differs from
  // the database's.
  if (::geteuid() == 0 && ::fstat(fd, &spool) == 0 && S_ISREG(spool.st_mode) &&
      (spool.st_uid != db.st_uid || spool.st_gid != db.st_gid)) {
    (void)::fchown(fd, db.st_uid, db.st_gid);
  }
  ::close(fd);
}
#else
void own_like(const std::string&, const std::string&) {}  // folders' ACLs decide there
#endif

}  // namespace

// Eleven fields with ten tabs, always: an entry with all texts empty and both statuses 0 encodes
// as four tabs, "0", a tab, "0", five tabs and '\n'.
std::string encode_line(const entry& e) {
  std::string line;
  for (const std::string* field : {&e.date, &e.client_ip, &e.method, &e.uri}) {
    escape_into(line, *field);
    line += '\t';
  }
  line += std::to_string(e.http_status) + '\t' + std::to_string(e.status_code) + '\t';
  escape_into(line, e.message);
  for (const std::string* field : {&e.user_name, &e.destination, &e.server, &e.detail}) {
    line += '\t';
    escape_into(line, *field);
  }
  line += '\n';
  return line;
}

bool decode_line(const std::string& line, entry& e) {
  // Starting with one empty field means a line without tabs yields one field, and every tab adds
  // one, so counts are exact.
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == '\t') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  // Seven fields: a line spooled by a release that knew no user,
  // destination, server or detail.
  if (fields.size() != 7 && fields.size() != 11) return false;
  // The fields are decoded into a local entry, so e is left untouched when any field fails.
  entry decoded;
  if (!unescape(fields[0], decoded.date) || !unescape(fields[1], decoded.client_ip) ||
      !unescape(fields[2], decoded.method) || !unescape(fields[3], decoded.uri) ||
      !parse_int(fields[4], decoded.http_status) || !parse_int(fields[5], decoded.status_code) ||
      !unescape(fields[6], decoded.message)) {
    return false;
  }
  if (fields.size() == 11 &&
      (!unescape(fields[7], decoded.user_name) || !unescape(fields[8], decoded.destination) ||
       !unescape(fields[9], decoded.server) || !unescape(fields[10], decoded.detail))) {
    return false;
  }
  e = decoded;
  return true;
}

spool_file::spool_file(const std::string& path, int wait_ms, const std::string& like) {
  vfs_ = sqlite3_vfs_find(nullptr);
  if (vfs_ == nullptr) {
    error_ = "no SQLite VFS";
    return;
  }
  // Runs before the VFS opens the file, so a file created here already has the database's mode and
  // owner when the VFS finds it.
  own_like(path, like);
  // The VFS expects a name in the layout SQLite gives its database files.
  name_ = const_cast<char*>(sqlite3_create_filename(path.c_str(), "", "", 0, nullptr));
  file_ = static_cast<sqlite3_file*>(sqlite3_malloc(vfs_->szOsFile));
  if (name_ == nullptr || file_ == nullptr) {
    error_ = "out of memory";
    return;
  }
  // Zeroing leaves pMethods null until xOpen sets it, which is what the check after a failed open
  // relies on.
  std::memset(file_, 0, static_cast<std::size_t>(vfs_->szOsFile));
  int out_flags = 0;
  if (vfs_->xOpen(vfs_, name_, file_,
                  SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                  &out_flags) != SQLITE_OK) {
    // fail is called before the close so that the system error it reads is still the open's.
    fail("cannot open");
    if (file_->pMethods != nullptr) file_->pMethods->xClose(file_);
    sqlite3_free(file_);
    file_ = nullptr;
    return;
  }
  // The locks never wait in the VFS, so the wait is ours: short pauses,
  // and back to no lock after each failure, since a half-taken lock would
  // keep the holder of the other half waiting for us.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // The pause doubles while below a millisecond: 50, 100, 200, 400, 800, then 1600 microseconds
  // for each later try.
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    // SQLite's lock levels must be climbed through SHARED before EXCLUSIVE; lock_ records each
    // level reached so the destructor knows whether to unlock.
    if (file_->pMethods->xLock(file_, SQLITE_LOCK_SHARED) == SQLITE_OK) {
      lock_ = SQLITE_LOCK_SHARED;
      if (file_->pMethods->xLock(file_, SQLITE_LOCK_EXCLUSIVE) == SQLITE_OK) {
        lock_ = SQLITE_LOCK_EXCLUSIVE;
        locked_ = true;
        return;
      }
    }
    file_->pMethods->xUnlock(file_, SQLITE_LOCK_NONE);
    lock_ = SQLITE_LOCK_NONE;
    // The deadline is checked only after an attempt, so a wait_ms of 0 still makes one try.
    if (std::chrono::steady_clock::now() >= until) {
      error_ = "still locked by another process after " + std::to_string(wait_ms) + " ms";
      return;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::microseconds(1000)) pause *= 2;
  }
}

spool_file::~spool_file() {
  if (file_ != nullptr) {
    // Unlocks only a lock actually held; name_ is freed even when the file never opened.
    if (lock_ != SQLITE_LOCK_NONE) file_->pMethods->xUnlock(file_, SQLITE_LOCK_NONE);
    file_->pMethods->xClose(file_);
    sqlite3_free(file_);
  }
  sqlite3_free_filename(name_);
}

// Keeps what failed and the system's reason; always false.
bool spool_file::fail(const char* what) {
  error_ = what;
  // The VFS's last system error number, turned into text only when it is nonzero.
  const int system_error = vfs_ != nullptr ? vfs_->xGetLastError(vfs_, 0, nullptr) : 0;
  if (system_error != 0) error_ += std::string(": ") + std::strerror(system_error);
  return false;
}

bool spool_file::size(int64_t& bytes) {
  sqlite3_int64 length = 0;
  // Refusing when unlocked guards append, header and read_rows, which all begin with size.
  if (!locked_ || file_->pMethods->xFileSize(file_, &length) != SQLITE_OK) {
    return fail("cannot read the size");
  }
  bytes = length;
  return true;
}

bool spool_file::write_header(int64_t at) {
  const std::string line = header_prefix + new_generation() + "\n";
  return file_->pMethods->xWrite(file_, line.data(), static_cast<int>(line.size()), at) ==
             SQLITE_OK ||
         fail("cannot write");
}

// Order matters: the torn tail is cut first, then the header is written if the file is empty, and
// was_empty is judged against the header's end.
bool spool_file::append(const std::string& text, bool& was_empty, int64_t& cut) {
  cut = 0;
  int64_t end = 0;
  if (!size(end)) return false;
  // Looks back for the last line end, in small steps: a torn line is short.
  int64_t whole = end;
  char tail[512];
  // Example: end 100 and the last '\n' at offset 96; the one 100-byte step finds it at i 97, so
  // whole is 97 and 3 bytes are cut. A chunk with no '\n' moves whole back by the full step and
  // the next chunk is read.
  for (bool found = false; whole > 0 && !found;) {
    const int64_t step = std::min<int64_t>(whole, sizeof tail);
    if (file_->pMethods->xRead(file_, tail, static_cast<int>(step), whole - step) != SQLITE_OK) {
      return fail("cannot read");
    }
    int64_t i = step;
    while (i > 0 && tail[i - 1] != '\n') --i;
    found = i > 0;
    whole -= step - i;
  }
  if (whole < end) {
    if (file_->pMethods->xTruncate(file_, whole) != SQLITE_OK) return fail("cannot cut");
    cut = end - whole;
    end = whole;
  }
  std::string generation;
  int64_t rows_start = 0;
  // An empty file, new or wholly cut, gets its generation line first; end is re-read to land after
  // it.
  if (end == 0) {
    if (!write_header(0) || !size(end)) return false;
  }
  if (!header(generation, rows_start)) return false;
  // A file with no generation line gives rows_start 0, so any byte in it counts as a row.
  was_empty = end <= rows_start;
  // The sync runs only when the write succeeded; true means the rows are on the disk.
  return (file_->pMethods->xWrite(file_, text.data(), static_cast<int>(text.size()), end) ==
              SQLITE_OK ||
          fail("cannot write")) &&
         (file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL) == SQLITE_OK || fail("cannot sync"));
}

bool spool_file::header(std::string& generation, int64_t& rows_start) {
  generation.clear();
  rows_start = 0;
  int64_t end = 0;
  if (!size(end)) return false;
  // Only a generation line ending within the first 128 bytes is recognised; otherwise generation
  // stays "" and rows_start 0.
  char first[128] = {};
  const int64_t length = std::min<int64_t>(end, sizeof first);
  if (length > 0 &&
      file_->pMethods->xRead(file_, first, static_cast<int>(length), 0) != SQLITE_OK) {
    return fail("cannot read");
  }
  const std::size_t prefix = sizeof header_prefix - 1;
  const char* line_end = static_cast<const char*>(std::memchr(first, '\n', length));
  if (line_end != nullptr && static_cast<std::size_t>(length) > prefix &&
      std::memcmp(first, header_prefix, prefix) == 0) {
    generation.assign(first + prefix, static_cast<std::size_t>(line_end - first) - prefix);
    rows_start = line_end - first + 1;
  }
  return true;
}

bool spool_file::read_rows(int64_t from, std::size_t max_bytes, std::vector<entry>& rows,
                           int64_t& next, std::size_t& skipped) {
  rows.clear();
  skipped = 0;
  next = from;
  int64_t end = 0;
  if (!size(end)) return false;
  std::string pending;  // read, not yet taken: the start of a line
  for (int64_t at = from; at < end;) {
    // Example: max_bytes 1000 and 300-byte lines; the first 1001-byte piece yields three lines
    // (900 bytes, short of 1000), the second yields three more, and the call returns six rows with
    // next at from + 1800.
    const int64_t piece = std::min<int64_t>(end - at, static_cast<int64_t>(max_bytes) + 1);
    const std::size_t old = pending.size();
    pending.resize(old + static_cast<std::size_t>(piece));
    if (file_->pMethods->xRead(file_, &pending[old], static_cast<int>(piece), at) != SQLITE_OK) {
      return fail("cannot read");
    }
    at += piece;
    std::size_t taken = 0;
    // Lines longer than one piece stay in pending and are completed by later pieces, so at least
    // one whole line is taken before returning.
    for (std::size_t line_end; (line_end = pending.find('\n', taken)) != std::string::npos;) {
      entry e;
      if (decode_line(pending.substr(taken, line_end - taken), e)) {
        rows.push_back(std::move(e));
      } else {
        ++skipped;
      }
      taken = line_end + 1;
    }
    next += static_cast<int64_t>(taken);
    pending.erase(0, taken);
    if (next - from >= static_cast<int64_t>(max_bytes)) return true;
  }
  // Reached only after reading up to end, so the unfinished line is the file's last; next moves
  // past it so the caller's offset does not stop there.
  if (!pending.empty()) {
    // A last line without its end: a crash cut it short while it was
    // written, and its row was never reported as kept.
    ++skipped;
    next = end;
  }
  return true;
}

bool spool_file::clear() {
  // locked_ is checked first, so an unlocked object changes nothing and returns false with the
  // constructor's reason still in error().
  return locked_ && (file_->pMethods->xTruncate(file_, 0) == SQLITE_OK || fail("cannot empty")) &&
         write_header(0) &&
         (file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL) == SQLITE_OK || fail("cannot sync"));
}

bool spool_file::truncate() {
  return locked_ && (file_->pMethods->xTruncate(file_, 0) == SQLITE_OK || fail("cannot empty")) &&
         (file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL) == SQLITE_OK || fail("cannot sync"));
}

bool spool_exists(const std::string& path) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  int exists = 0;
  // False too when there is no VFS or the check itself fails.
  return vfs != nullptr &&
         vfs->xAccess(vfs, path.c_str(), SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && exists != 0;
}

std::size_t spool_rows(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::size_t lines = 0;
  char buffer[65536];
  // read fails on the short final chunk, but gcount still counts it; only '\n' bytes count, so a
  // torn last line is not a row. An unreadable file gives 0.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    const char* end = buffer + in.gcount();
    for (const char* p = buffer; p != end; ++p) lines += *p == '\n';
  }
  if (lines == 0) return 0;
  std::ifstream again(path, std::ios::binary);
  std::string first;
  std::getline(again, first);
  // The first line is read again only to tell whether one of the counted lines is the generation
  // line.
  return first.compare(0, sizeof header_prefix - 1, header_prefix) == 0 ? lines - 1 : lines;
}

}  // namespace distribution_log
}  // namespace ravlin
