// The lines and the progress display of ravlin-sync.
#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>

#include "report.h"

namespace ravlin {
namespace sync {
namespace {

// Redraws come at most five times a second; the first frame of a display is always drawn, since
// the check below only applies while lines are shown.
const auto redraw_every = std::chrono::milliseconds(200);

// Output that is not a terminal, or a terminal that reports zero columns, is given 80 columns.
size_t terminal_width(std::FILE* terminal) {
  struct winsize size {};
  if (::ioctl(::fileno(terminal), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// The line cut to fit the terminal: a line that wraps would break the
// redraw, which moves up one row per line.
std::string fitted(std::string line, size_t width) {
  // The line is cut to one less than the width, for example to 79 characters on an 80-column
  // terminal. A width of 0 or 1 leaves the line whole.
  if (width > 1 && line.size() > width - 1) line.resize(width - 1);
  return line;
}

// A long path keeps its end, where targets differ from one another.
std::string shortened(const std::string& path, size_t room) {
  // A room under 8 keeps the whole path. For example, a 30-character path with a room of 16
  // becomes "..." followed by its last 13 characters.
  if (path.size() <= room || room < 8) return path;
  return "..." + path.substr(path.size() - (room - 3));
}

}  // namespace

// Commas go in from the right every three digits. For example, 1234567 gets a comma before index 4
// and then before index 1, giving "1,234,567". The loop stops at 3 digits or fewer, so no comma
// ever leads.
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

std::string clock_text(double seconds) {
  const uint64_t s = seconds < 0 ? 0 : static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", s / 3600,
                  static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(s / 60),
                  static_cast<unsigned>(s % 60));
  }
  return text;
}

// done is clamped to the range 0 to 1 and the filled cells are rounded. For example, 0.5 of 24
// gives 12 '#' and 12 '.', and the result is always width + 2 characters long.
std::string bar(double done, size_t width) {
  const double part = std::min(1.0, std::max(0.0, done));
  const size_t filled = static_cast<size_t>(part * static_cast<double>(width) + 0.5);
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

console_observer::console_observer(std::FILE* out, std::FILE* terminal, settings how)
    : out_(out), terminal_(terminal), how_(how) {}

// Clearing first keeps the last rule's display off the screen. Resetting started_ restarts the
// rate and the estimate for this rule.
void console_observer::start_rule(const std::string& rule) {
  clear();
  rule_ = rule;
  started_ = std::chrono::steady_clock::now();
}

// The display is cleared before printing, so the next redraw starts below this line instead of
// overwriting it.
void console_observer::on_difference(const target_report& target, const difference& d) {
  if (!how_.verbose) return;
  clear();
  // A dry run prints no verb. With apply, each difference reads as either repaired or left.
  const char* verb = !how_.apply ? "" : d.repaired ? "repaired " : "left ";
  std::fprintf(out_, "%s%s %s: %s/%s (%s)\n", verb, difference_name(d.kind), rule_.c_str(),
               target.root.c_str(), d.path.c_str(), d.detail.c_str());
}

// Failures go to the terminal stream, not to out_, so they stay visible while differences are
// redirected.
void console_observer::on_failure(const target_report& target, const failure& f) {
  if (!how_.failures) return;
  clear();
  std::fprintf(terminal_, "failed %s: %s/%s: %s%s) %s\n", rule_.c_str(), target.root.c_str(),
               f.path.c_str(), f.single_prefix, f.entry.c_str(), f.reason.c_str());
}

// The entry count is the largest count among the targets. Bytes are the sum copied to all targets
// when applying, and otherwise the largest size found. Both rates divide by the time since
// start_rule.
std::vector<std::string> console_observer::frame(const std::vector<target_report>& targets,
                                                 double done, size_t width) const {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  uint64_t entries = 0;
  uint64_t bytes = 0;
  for (const target_report& t : targets) {
    entries = std::max(entries, t.entries);
    bytes = how_.apply ? bytes + t.bytes_copied : std::max(bytes, t.bytes);
  }
  char percent[8];
  // The percentage is truncated, not rounded, so 0.999 shows " 99%".
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(done * 100));
  std::string head = rule_ + "  " + percent + " " + bar(done, 24);
  // Too early for an estimate that means anything.
  head += done >= 0.005 && elapsed >= 1 && done < 1
              ? "  ETA " + clock_text(elapsed * (1 - done) / done)
              : "  ETA -:--";
  // The rates are left out at zero elapsed time to avoid a division by zero. Worked example for
  // the estimate above: 30 s elapsed at done 0.25 gives 30 × 0.75 / 0.25 = 90 s, shown as "1:30".
  if (elapsed > 0) {
    head += "  " + grouped(static_cast<uint64_t>(static_cast<double>(entries) / elapsed)) +
            " entries/s  " +
            human_bytes(static_cast<uint64_t>(static_cast<double>(bytes) / elapsed)) + "/s";
  }
  std::vector<std::string> lines{head};
  for (const target_report& t : targets) {
    std::string counts;
    // An unreachable target shows its error instead of counts.
    if (!t.reachable) {
      counts = t.error;
    } else {
      counts = grouped(t.entries) + " entries, " + human_bytes(t.bytes);
      const uint64_t differences = t.missing + t.extra + t.different + t.type;
      if (how_.apply) {
        counts += "; copied " + grouped(t.copied) + " (" + human_bytes(t.bytes_copied) +
                  "), deleted " + grouped(t.deleted);
      } else {
        counts += "; " + grouped(differences) + (differences == 1 ? " difference" : " differences");
      }
      if (!t.failures.empty()) counts += ", failed " + grouped(t.failures.size());
    }
    // The counts are what changes: the path gives up room first.
    const size_t room = width > counts.size() + 6 ? width - counts.size() - 6 : 0;
    // The path keeps at least 16 characters even when the counts leave less room; fitted cuts the
    // whole line later. For example, a width of 80 with 50 characters of counts leaves a room of
    // 24.
    lines.push_back("  " + shortened(t.root, std::max<size_t>(room, 16)) + "  " + counts);
  }
  return lines;
}

void console_observer::on_progress(const std::vector<target_report>& targets, double done) {
  if (!how_.progress) return;
  const auto now = std::chrono::steady_clock::now();
  // This skips redraws that come too soon. The very first frame is never skipped.
  if (shown_lines_ > 0 && now - drawn_ < redraw_every) return;
  drawn_ = now;
  const size_t width = terminal_width(terminal_);
  std::string text = "\r";
  // "\r" plus the up-move of shown_lines_ - 1 rows puts the cursor at the start of the frame's
  // first row; the last row has no newline, so the cursor is still on it.
  if (shown_lines_ > 1) text += "\033[" + std::to_string(shown_lines_ - 1) + "A";
  const std::vector<std::string> lines = frame(targets, done, width);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Each row is erased to its end before it is written, and no newline follows the last row.
    text += "\033[K" + fitted(lines[i], width) + (i + 1 < lines.size() ? "\n" : "");
  }
  // A frame with fewer lines than the last one leaves none of it behind.
  text += "\033[J";
  std::fputs(text.c_str(), terminal_);
  std::fflush(terminal_);
  // This count is the row count that the next redraw and clear() move up by.
  shown_lines_ = lines.size();
}

// This uses the same move to the first row as on_progress, then erases to the end of the screen.
// With no frame shown it writes nothing.
void console_observer::clear() {
  if (shown_lines_ == 0) return;
  std::string text = "\r";
  if (shown_lines_ > 1) text += "\033[" + std::to_string(shown_lines_ - 1) + "A";
  std::fputs((text + "\033[J").c_str(), terminal_);
  std::fflush(terminal_);
  shown_lines_ = 0;
}

void console_observer::finish() { clear(); }

}  // namespace sync
}  // namespace ravlin
