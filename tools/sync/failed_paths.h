// The paths that failed replications (and earlier repairs) named in the
// operation log, so that a repair can look at those alone.
#ifndef RAVLIN_TOOLS_SYNC_FAILED_PATHS_H
#define RAVLIN_TOOLS_SYNC_FAILED_PATHS_H

#include <optional>
#include <string>
#include <vector>

namespace ravlin {
namespace sync {

// One failure row: its URI and message.
struct failure_row {
  std::string uri;
  std::string message;
};

// The date as the log writes it ("YYYY-MM-DD HH:MM:SS", local time) from
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" ('T' may stand
// for the blank); none when it is not such a date.
std::optional<std::string> log_date(const std::string& text);

// The rows with a replication failure code (22001 to 22007) dated at or
// after since, oldest first, read through the open operation log. False
// with error set when the log cannot be read.
bool read_failure_rows(const std::string& since, std::vector<failure_row>& rows,
                       std::string& error);

// The relative paths that rows name for the rule: the request's path from
// the URI, and every quoted path of the message that lies in the served
// folder or in a target. Sorted, without duplicates and without a path that
// lies inside another one of the list. A row that names a target itself
// (one a repair could not reach) gives {""}: the whole tree.
std::vector<std::string> failed_paths(const std::vector<failure_row>& rows, const std::string& rule,
                                      const std::string& served_root,
                                      const std::vector<std::string>& targets);

}  // namespace sync
}  // namespace ravlin

#endif
