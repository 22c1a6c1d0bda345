// The scoped prepared statement and its column readers.
#include "oplog/statement.h"

#include <sqlite3.h>

#include <stdexcept>
#include <utility>

#include "oplog/distribution_log.h"

namespace ravlin {

statement::statement(std::string text)
    : statement(distribution_log::connection(), std::move(text)) {}

statement::statement(sqlite3* db, std::string text) : text_(std::move(text)) {
  // Without a connection SQLite would be handed a null handle; report it as
  // the failed preparation it is. SQLite's own error text is not carried.
  if (db == nullptr || sqlite3_prepare_v2(db, text_.c_str(), static_cast<int>(text_.size()),
                                          &handle_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(handle_);
    handle_ = nullptr;
    throw std::runtime_error("sqlite3_prepare_v2()");
  }
}

statement::~statement() { sqlite3_finalize(handle_); }

int statement::step() { return handle_ == nullptr ? SQLITE_MISUSE : sqlite3_step(handle_); }

namespace {

bool has_column(const statement& stmt, int i) {
  return stmt.handle() != nullptr && i >= 0 && i < sqlite3_column_count(stmt.handle());
}

}  // namespace

std::string column_text(const statement& stmt, int i) {
  if (!has_column(stmt, i)) return std::string();
  const unsigned char* text = sqlite3_column_text(stmt.handle(), i);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

int column_int(const statement& stmt, int i) {
  return has_column(stmt, i) ? sqlite3_column_int(stmt.handle(), i) : 0;
}

}  // namespace ravlin
