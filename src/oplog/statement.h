// statement: a prepared SQLite statement on the log's connection, finalized
// when it goes out of scope. Each operation makes its own; none is shared.
#ifndef RAVLIN_OPLOG_STATEMENT_H
#define RAVLIN_OPLOG_STATEMENT_H

#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace ravlin {

class statement {
 public:
  // Prepares text on the log's connection; a failed preparation throws a
  // plain std::exception whose what() is "sqlite3_prepare_v2()".
  explicit statement(std::string text);
  statement(sqlite3* db, std::string text);
  ~statement();
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  sqlite3_stmt* handle() const { return handle_; }
  int step();

 private:
  sqlite3_stmt* handle_ = nullptr;
  std::string text_;
};

// Column i of the current row: "" or 0 outside the result or for NULL.
std::string column_text(const statement& stmt, int i);
int column_int(const statement& stmt, int i);

}  // namespace ravlin

#endif
