// listing: the rows of a selection, newest first, one at a time, as the
// open log's store reads them.
#ifndef RAVLIN_OPLOG_LISTING_H
#define RAVLIN_OPLOG_LISTING_H

#include <cstdint>
#include <memory>
#include <string>

#include "oplog/selection.h"
#include "oplog/store.h"

namespace ravlin {
namespace distribution_log {

// The LIKE pattern's escaping: '%', '_' and the escape character '$' itself
// are preceded by '$', so that each matches only itself.
std::string like_escape(const std::string& text);

class listing {
 public:
  // Rows waiting in the spool or in memory go into the log first, when the
  // database takes them within a moment, so that the listing is complete.
  // A query the store refuses, or a closed log, throws a plain
  // std::exception whose what() is "sqlite3_prepare_v2()".
  explicit listing(const selection& s);
  listing(const listing&) = delete;
  listing& operator=(const listing&) = delete;

  // The next row; false past the selection's limit, at the end of the rows,
  // and when a read fails (which ends a listing like its end). The audit
  // fields are left as they are unless the selection asked for them.
  bool next(listed_row& row);
  bool audit_fields() const { return audit_fields_; }
  // Whether the log's database could not be reached, leaving the listing
  // empty.
  bool unreachable() const { return rows_->unreachable(); }

 private:
  std::unique_ptr<cursor> rows_;
  int32_t limit_;
  bool audit_fields_;
  int32_t listed_ = 0;
};

}  // namespace distribution_log
}  // namespace ravlin

#endif
