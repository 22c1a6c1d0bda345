// What ravlin-sync shows while it runs: a line per difference (when asked)
// and per failure, and on a terminal a progress display that is redrawn in
// place: the part of the tree walked, the rate, the time left, and one line
// per target with its entries, bytes and repairs.
#ifndef RAVLIN_TOOLS_SYNC_CONSOLE_H
#define RAVLIN_TOOLS_SYNC_CONSOLE_H

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tree_sync.h"

namespace ravlin {
namespace sync {

class console_observer : public sync_observer {
 public:
  struct settings {
    bool verbose = false;   // a line per difference
    bool failures = true;   // a line per failed repair
    bool progress = false;  // the display (on a terminal only)
    bool apply = false;
  };
  // Differences go to out, failures and the display to terminal.
  console_observer(std::FILE* out, std::FILE* terminal, settings how);
  console_observer(const console_observer&) = delete;
  console_observer& operator=(const console_observer&) = delete;

  void start_rule(const std::string& rule);
  void on_difference(const target_report& target, const difference& d) override;
  void on_failure(const target_report& target, const failure& f) override;
  void on_progress(const std::vector<target_report>& targets, double done) override;
  // Takes the display off the screen.
  void finish();

 private:
  void clear();
  std::vector<std::string> frame(const std::vector<target_report>& targets, double done,
                                 size_t width) const;

  std::FILE* out_;
  std::FILE* terminal_;
  settings how_;
  std::string rule_;
  size_t shown_lines_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
};

// 12345678 as "12,345,678".
std::string grouped(uint64_t n);
// Seconds as "0:42", "12:05" or "3:02:11".
std::string clock_text(double seconds);
// A bar of width cells, done of them (0 to 1) filled.
std::string bar(double done, size_t width);

}  // namespace sync
}  // namespace ravlin

#endif
