// Test helpers for code that writes the operation log: a request context with
// fixed values, and the log's rows read back through a connection of their
// own.
#ifndef RAVLIN_TESTS_OPLOG_LOG_FIXTURE_H
#define RAVLIN_TESTS_OPLOG_LOG_FIXTURE_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "request/context.h"
#include "support/fixed_context.h"

namespace ravlin_test {

struct log_row {
  int64_t id = 0;
  std::string date;
  std::string client_ip;
  std::string method;
  std::string uri;
  int http_status = 0;
  int status_code = 0;
  std::string message;
  std::string user_name;
  std::string destination;
  std::string server;
  std::string detail;
};

// The table as releases before the user, destination, server and detail
// columns made it, word for word.
inline const char* old_table_sql() {
  return " CREATE TABLE DistributionLog (     "
         " \tID         INTEGER PRIMARY KEY, "
         " \tDate       DATE,                "
         " \tClientIP   TEXT,                "
         " \tMethod     TEXT,                "
         " \tURI        TEXT,                "
         " \tHTTPStatus INTEGER,             "
         " \tStatusCode INTEGER,             "
         " \tMessage    TEXT                 "
         " );                                 ";
}

// An sqlite3 connection of the test's own, closed on destruction.
class test_connection {
 public:
  explicit test_connection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
  }
  ~test_connection() { sqlite3_close_v2(db_); }
  test_connection(const test_connection&) = delete;
  test_connection& operator=(const test_connection&) = delete;

  sqlite3* get() const { return db_; }
  // Runs sql (no result rows expected); true on success.
  bool exec(const std::string& sql) {
    char* error = nullptr;
    int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    if (result != SQLITE_OK) ADD_FAILURE() << sql << ": " << (error ? error : "?");
    sqlite3_free(error);
    return result == SQLITE_OK;
  }
  // The first column of the first row of sql, as text ("" when none).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline std::string text_at(sqlite3_stmt* stmt, int i) {
  const unsigned char* text = sqlite3_column_text(stmt, i);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
}

// Every row of DistributionLog in ID order (NULL reads as "").
inline std::vector<log_row> read_log(const std::string& path) {
  std::vector<log_row> rows;
  test_connection db(path);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "SELECT ID, Date, ClientIP, Method, URI, HTTPStatus, StatusCode, Message,"
                         " UserName, Destination, Server, Detail FROM DistributionLog ORDER BY ID",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot read DistributionLog: " << sqlite3_errmsg(db.get());
    return rows;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    log_row row;
    row.id = sqlite3_column_int64(stmt, 0);
    row.date = text_at(stmt, 1);
    row.client_ip = text_at(stmt, 2);
    row.method = text_at(stmt, 3);
    row.uri = text_at(stmt, 4);
    row.http_status = sqlite3_column_int(stmt, 5);
    row.status_code = sqlite3_column_int(stmt, 6);
    row.message = text_at(stmt, 7);
    row.user_name = text_at(stmt, 8);
    row.destination = text_at(stmt, 9);
    row.server = text_at(stmt, 10);
    row.detail = text_at(stmt, 11);
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  return rows;
}

}  // namespace ravlin_test

#endif
