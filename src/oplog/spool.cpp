// The spool file of rows waiting for the database.
#include "oplog/spool.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ravlin {
namespace distribution_log {
namespace {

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

bool parse_int(const std::string& text, int32_t& value) {
  if (text.empty() || text.size() > 11) return false;
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size() || number < INT32_MIN || number > INT32_MAX) return false;
  value = static_cast<int32_t>(number);
  return true;
}

}  // namespace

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

spool_file::spool_file(const std::string& path, int wait_ms) {
  vfs_ = sqlite3_vfs_find(nullptr);
  if (vfs_ == nullptr) return;
  // The VFS expects a name in the layout SQLite gives its database files.
  name_ = const_cast<char*>(sqlite3_create_filename(path.c_str(), "", "", 0, nullptr));
  file_ = static_cast<sqlite3_file*>(sqlite3_malloc(vfs_->szOsFile));
  if (name_ == nullptr || file_ == nullptr) return;
  std::memset(file_, 0, static_cast<std::size_t>(vfs_->szOsFile));
  int out_flags = 0;
  if (vfs_->xOpen(vfs_, name_, file_,
                  SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                  &out_flags) != SQLITE_OK) {
    if (file_->pMethods != nullptr) file_->pMethods->xClose(file_);
    sqlite3_free(file_);
    file_ = nullptr;
    return;
  }
  // The locks never wait in the VFS, so the wait is ours: short pauses,
  // and back to no lock after each failure, since a half-taken lock would
  // keep the holder of the other half waiting for us.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  auto pause = std::chrono::microseconds(50);
  for (;;) {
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
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::microseconds(1000)) pause *= 2;
  }
}

spool_file::~spool_file() {
  if (file_ != nullptr) {
    if (lock_ != SQLITE_LOCK_NONE) file_->pMethods->xUnlock(file_, SQLITE_LOCK_NONE);
    file_->pMethods->xClose(file_);
    sqlite3_free(file_);
  }
  sqlite3_free_filename(name_);
}

bool spool_file::append(const std::string& text, bool& was_empty) {
  if (!locked_) return false;
  sqlite3_int64 size = 0;
  if (file_->pMethods->xFileSize(file_, &size) != SQLITE_OK) return false;
  was_empty = size == 0;
  return file_->pMethods->xWrite(file_, text.data(), static_cast<int>(text.size()), size) ==
             SQLITE_OK &&
         file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL) == SQLITE_OK;
}

bool spool_file::read_rows(std::vector<entry>& rows) {
  rows.clear();
  if (!locked_) return false;
  sqlite3_int64 size = 0;
  if (file_->pMethods->xFileSize(file_, &size) != SQLITE_OK) return false;
  if (size == 0) return true;
  std::string text(static_cast<std::size_t>(size), '\0');
  if (file_->pMethods->xRead(file_, &text[0], static_cast<int>(size), 0) != SQLITE_OK) return false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without its end was cut short by a crash while it was
    // written: its row was never reported as kept.
    if (end == std::string::npos) break;
    entry e;
    if (decode_line(text.substr(start, end - start), e)) rows.push_back(e);
    start = end + 1;
  }
  return true;
}

bool spool_file::clear() {
  return locked_ && file_->pMethods->xTruncate(file_, 0) == SQLITE_OK &&
         file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL) == SQLITE_OK;
}

bool spool_exists(const std::string& path) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  int exists = 0;
  return vfs != nullptr &&
         vfs->xAccess(vfs, path.c_str(), SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && exists != 0;
}

}  // namespace distribution_log
}  // namespace ravlin
