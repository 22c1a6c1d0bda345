// A listing over the open store's cursor.
#include "oplog/listing.h"

#include <chrono>
#include <string>

#include "oplog/distribution_log.h"

namespace ravlin {
namespace distribution_log {

// '$' is doubled too: otherwise SQLite would read "$x" as a literal x and a
// '$' in a path could never match as written.
std::string like_escape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '$') escaped += '$';
    escaped += c;
  }
  return escaped;
}

listing::listing(const selection& s) : limit_(s.limit), audit_fields_(s.audit_fields) {
  flush(std::chrono::milliseconds(1000));
  rows_ = list(s);
}

bool listing::next(listed_row& row) {
  if (listed_ >= limit_ || !rows_->next(row)) return false;
  ++listed_;
  return true;
}

}  // namespace distribution_log
}  // namespace ravlin
