// What ravlin-sync tells at the end: the summary, the JSON document, the
// monitoring status line, and the log row per target.
#ifndef RAVLIN_TOOLS_SYNC_REPORT_H
#define RAVLIN_TOOLS_SYNC_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tree_sync.h"

namespace ravlin {
namespace sync {

// The outcome of one rule.
struct rule_result {
  std::string rule;
  std::string served;
  std::string error;  // the rule could not be compared at all
  std::vector<target_report> targets;
};

// The summary for people: one line per target.
std::string summary_text(const std::vector<rule_result>& results, bool apply);
// The whole run for scripts.
std::string json_text(const std::vector<rule_result>& results, bool apply, int exit_code);

// The status code and message of a repaired target's log row: 0 and what
// was done when every repair succeeded; else the first failure's code, and
// its single message, or the summary of all (at most 20 entries named)
// when several. detail names the target, and on failure the system's
// reason of the first one.
struct row_text {
  int32_t code;
  std::string message;
  std::string detail;
};
row_text log_row_of(const target_report& target);

// 0 when every target is equal to its served folder, 1 when differences
// remain, 2 when anything failed or could not be compared.
int exit_code_of(const std::vector<rule_result>& results);

// The monitoring answer: exit status (0 OK, 1 WARNING: differences, 2
// CRITICAL: a target or served folder that could not be read) and one
// status line with performance data.
struct check_result {
  int code;
  std::string line;
};
check_result check_status(const std::vector<rule_result>& results, double seconds);

std::string human_bytes(uint64_t bytes);

}  // namespace sync
}  // namespace ravlin

#endif
