// What ravlin-sync tells: a line per difference and failure, progress on a
// terminal, the summary, the JSON document, and the log row per target.
#ifndef RAVLIN_TOOLS_SYNC_REPORT_H
#define RAVLIN_TOOLS_SYNC_REPORT_H

#include <chrono>
#include <cstdint>
#include <cstdio>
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

// Prints differences and failures as they are found (to out, unless quiet)
// and, when progress is on, one refreshed line of counts per target.
class console_observer : public sync_observer {
 public:
  console_observer(std::FILE* out, std::FILE* progress_out, bool quiet, bool progress, bool apply);
  void start_rule(const std::string& rule) { rule_ = rule; }
  void on_difference(const target_report& target, const difference& d) override;
  void on_failure(const target_report& target, const failure& f) override;
  void on_progress(const std::vector<target_report>& targets) override;
  // Clears the progress line.
  void finish();

 private:
  void clear_progress();

  std::FILE* out_;
  std::FILE* progress_out_;
  bool quiet_;
  bool progress_;
  bool apply_;
  bool progress_shown_ = false;
  std::string rule_;
  std::chrono::steady_clock::time_point last_;
};

// The summary for people: one line per target.
std::string summary_text(const std::vector<rule_result>& results, bool apply);
// The whole run for scripts.
std::string json_text(const std::vector<rule_result>& results, bool apply, int exit_code);

// The status code and message of a repaired target's log row: 0 and "" when
// every repair succeeded; else the first failure's code, and its single
// message, or the summary of all (at most 20 entries named) when several.
struct row_text {
  int32_t code;
  std::string message;
};
row_text log_row_of(const target_report& target);

// 0 when every target is equal to its served folder, 1 when differences
// remain, 2 when anything failed or could not be compared.
int exit_code_of(const std::vector<rule_result>& results);

std::string human_bytes(uint64_t bytes);

}  // namespace sync
}  // namespace ravlin

#endif
