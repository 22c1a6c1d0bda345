// listing: the rows of a selection, read from the log's shared connection
// one at a time, newest first.
#ifndef RAVLIN_OPLOG_LISTING_H
#define RAVLIN_OPLOG_LISTING_H

#include <cstdint>
#include <string>

#include "oplog/selection.h"
#include "oplog/statement.h"

namespace ravlin {
namespace distribution_log {

// The SQL text of a selection, with a '?' for each value it binds: the
// URI's LIKE pattern, the client, the lower and the upper date bound, each
// only when the selection has it, in that order. The row limit is not in
// it: the listing stops stepping.
std::string select_text(const selection& s);

// The LIKE pattern's escaping: '%', '_' and the escape character '$' itself
// are preceded by '$', so that each matches only itself.
std::string like_escape(const std::string& text);

class listing {
 public:
  // Prepares and binds the query. A failed preparation throws a plain
  // std::exception whose what() is "sqlite3_prepare_v2()".
  explicit listing(const selection& s);
  listing(const listing&) = delete;
  listing& operator=(const listing&) = delete;

  // The next row; false past the selection's limit, at the end of the rows,
  // and when a step fails (which ends a listing like its end). The audit
  // fields are left as they are unless the selection asked for them.
  bool next(listed_row& row);
  bool audit_fields() const { return audit_fields_; }

 private:
  statement statement_;
  int32_t limit_;
  bool audit_fields_;
  int32_t listed_ = 0;
};

}  // namespace distribution_log
}  // namespace ravlin

#endif
