// selection: which rows of the operation log a listing wants, described
// apart from any SQL so that each store renders it in its own dialect.
#ifndef RAVLIN_OPLOG_SELECTION_H
#define RAVLIN_OPLOG_SELECTION_H

#include <cstdint>
#include <optional>
#include <string>

#include "oplog/spool.h"

namespace ravlin {
namespace distribution_log {

struct selection {
  // Rows whose URI begins with this text, taken literally (no wildcards),
  // ASCII letters in either case; none: rows of every URI.
  std::optional<std::string> uri_prefix;
  // Only rows whose StatusCode is not 0: refusals and failures.
  bool failures_only = true;
  // Only rows whose ClientIP is this text.
  std::optional<std::string> client;
  // Bounds of Date, inclusive, compared as the store compares the stored
  // text with the given value; empty: no bound.
  std::string date_from;
  std::string date_to;
  // Newest first (descending ID), at most this many; none when not positive.
  int32_t limit = 0;
  // Who, where to, on which server and why (UserName, Destination, Server,
  // Detail) besides the columns every listing has.
  bool audit_fields = false;
};

// One row of a listing.
struct listed_row : entry {
  int32_t id = 0;
};

}  // namespace distribution_log
}  // namespace ravlin

#endif
