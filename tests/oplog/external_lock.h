// A second process holding the log's database, and rows for the writer.
#ifndef RAVLIN_TESTS_OPLOG_EXTERNAL_LOCK_H
#define RAVLIN_TESTS_OPLOG_EXTERNAL_LOCK_H

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "oplog/entry.h"

namespace ravlin_test {

// A second process holding the database with BEGIN EXCLUSIVE (or what sql
// says) from its construction until release() (or its destruction).
class external_lock {
 public:
  explicit external_lock(const std::string& path, const char* sql = "BEGIN EXCLUSIVE") {
    int ready[2];
    int go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      sqlite3* db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
          sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        _exit(1);
      }
      char byte = 'x';
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      if (read(go[0], &byte, 1) < 0) _exit(3);  // released, or the parent went away
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      _exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    release_fd_ = go[1];
    char byte = 0;
    held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!held_) ADD_FAILURE() << "the other process could not lock " << path;
  }
  ~external_lock() { release(); }
  external_lock(const external_lock&) = delete;
  external_lock& operator=(const external_lock&) = delete;

  bool held() const { return held_; }
  void release() {
    if (release_fd_ < 0) return;
    ::close(release_fd_);
    release_fd_ = -1;
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    held_ = false;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

inline ravlin::distribution_log::entry row_for(const std::string& uri,
                                               const std::string& message = "") {
  ravlin::distribution_log::entry row;
  row.client_ip = "192.0.2.9";
  row.method = "PUT";
  row.uri = uri;
  row.http_status = 201;
  row.message = message;
  return row;
}

}  // namespace ravlin_test

#endif
