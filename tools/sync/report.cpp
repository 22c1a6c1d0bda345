// Lines, progress, summary, JSON and log rows of ravlin-sync.
#include "report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace ravlin {
namespace sync {
namespace {

const size_t max_named_failures = 20;

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string number(uint64_t n) { return std::to_string(n); }

const char* state_of(const target_report& t, bool apply) {
  if (!t.reachable) return "unreachable";
  if (!t.failures.empty()) return "failed";
  if (t.remaining > 0) return "different";
  return apply && t.repaired > 0 ? "repaired" : "equal";
}

}  // namespace

std::string human_bytes(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

console_observer::console_observer(std::FILE* out, std::FILE* progress_out, bool quiet,
                                   bool progress, bool apply)
    : out_(out), progress_out_(progress_out), quiet_(quiet), progress_(progress), apply_(apply) {}

void console_observer::clear_progress() {
  if (progress_shown_) {
    std::fputs("\r\033[K", progress_out_);
    progress_shown_ = false;
  }
}

void console_observer::on_difference(const target_report& target, const difference& d) {
  if (quiet_) return;
  clear_progress();
  const char* verb = !apply_ ? "" : d.repaired ? "repaired " : "left ";
  std::fprintf(out_, "%s%s %s: %s/%s (%s)\n", verb, difference_name(d.kind), rule_.c_str(),
               target.root.c_str(), d.path.c_str(), d.detail.c_str());
}

void console_observer::on_failure(const target_report& target, const failure& f) {
  clear_progress();
  std::fprintf(out_, "failed %s: %s/%s: %s%s) %s\n", rule_.c_str(), target.root.c_str(),
               f.path.c_str(), f.single_prefix, f.entry.c_str(), f.reason.c_str());
}

void console_observer::on_progress(const std::vector<target_report>& targets) {
  if (!progress_) return;
  const auto now = std::chrono::steady_clock::now();
  if (progress_shown_ && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  std::string line = rule_ + ":";
  for (const target_report& t : targets) {
    line += "  " + t.root + " " + number(t.entries) + " entries " +
            human_bytes(apply_ ? t.bytes_copied : t.bytes);
  }
  std::fprintf(progress_out_, "\r\033[K%s", line.c_str());
  std::fflush(progress_out_);
  progress_shown_ = true;
}

void console_observer::finish() { clear_progress(); }

std::string summary_text(const std::vector<rule_result>& results, bool apply) {
  std::string text;
  for (const rule_result& r : results) {
    if (!r.error.empty()) {
      text += r.rule + ": error: " + r.error + "\n";
      continue;
    }
    for (const target_report& t : r.targets) {
      text += r.rule + " -> " + t.root + ": " + state_of(t, apply);
      if (!t.reachable) {
        text += " (" + t.error + ")\n";
        continue;
      }
      text += ", " + number(t.entries) + " entries, " + human_bytes(t.bytes) + "; missing " +
              number(t.missing) + ", extra " + number(t.extra) + ", different " +
              number(t.different) + ", type " + number(t.type);
      if (apply) {
        text += "; repaired " + number(t.repaired) + ", copied " + human_bytes(t.bytes_copied) +
                ", failed " + number(t.failures.size()) + ", left " + number(t.remaining);
      }
      if (t.skipped > 0) text += "; skipped " + number(t.skipped) + " special or vanished entries";
      text += "\n";
    }
  }
  return text;
}

std::string json_text(const std::vector<rule_result>& results, bool apply, int exit_code) {
  std::string j = "{\"mode\":" + json_string(apply ? "apply" : "verify") + ",\"rules\":[";
  for (size_t i = 0; i < results.size(); ++i) {
    const rule_result& r = results[i];
    j += i ? "," : "";
    j += "{\"rule\":" + json_string(r.rule) + ",\"served\":" + json_string(r.served);
    if (!r.error.empty()) j += ",\"error\":" + json_string(r.error);
    j += ",\"targets\":[";
    for (size_t k = 0; k < r.targets.size(); ++k) {
      const target_report& t = r.targets[k];
      j += k ? "," : "";
      j += "{\"path\":" + json_string(t.root) + ",\"state\":" + json_string(state_of(t, apply));
      if (!t.reachable) j += ",\"error\":" + json_string(t.error);
      j += ",\"entries\":" + number(t.entries) + ",\"bytes\":" + number(t.bytes) +
           ",\"missing\":" + number(t.missing) + ",\"extra\":" + number(t.extra) +
           ",\"different\":" + number(t.different) + ",\"type\":" + number(t.type) +
           ",\"repaired\":" + number(t.repaired) + ",\"remaining\":" + number(t.remaining) +
           ",\"bytes_copied\":" + number(t.bytes_copied) + ",\"skipped\":" + number(t.skipped);
      j += ",\"differences\":[";
      for (size_t d = 0; d < t.differences.size(); ++d) {
        const difference& x = t.differences[d];
        j += d ? "," : "";
        j += "{\"kind\":" + json_string(difference_name(x.kind)) +
             ",\"path\":" + json_string(x.path) + ",\"detail\":" + json_string(x.detail) +
             ",\"repaired\":" + (x.repaired ? "true" : "false") + "}";
      }
      j += "],\"failures\":[";
      for (size_t f = 0; f < t.failures.size(); ++f) {
        const failure& x = t.failures[f];
        j += f ? "," : "";
        j += "{\"path\":" + json_string(x.path) + ",\"code\":" + std::to_string(x.code) +
             ",\"message\":" + json_string(std::string(x.single_prefix) + x.entry + ")") +
             ",\"reason\":" + json_string(x.reason) + "}";
      }
      j += "]}";
    }
    j += "]}";
  }
  return j + "],\"exit\":" + std::to_string(exit_code) + "}\n";
}

row_text log_row_of(const target_report& target) {
  if (target.failures.empty()) return {0, ""};
  const failure& first = target.failures.front();
  if (target.failures.size() == 1) return {first.code, first.single_prefix + first.entry + ")"};
  std::string prefix = first.summary_prefix;
  for (const failure& f : target.failures) {
    if (std::strcmp(f.summary_prefix, first.summary_prefix) != 0) {
      prefix = "Could not bring some files or directories in line(";
      break;
    }
  }
  std::string message = prefix;
  size_t named = 0;
  for (const failure& f : target.failures) {
    if (named++ == max_named_failures) break;
    message += f.entry + ";";
  }
  if (target.failures.size() > max_named_failures) {
    message += std::to_string(target.failures.size() - max_named_failures) + " more;";
  }
  return {first.code, message + ")"};
}

int exit_code_of(const std::vector<rule_result>& results) {
  bool remaining = false;
  for (const rule_result& r : results) {
    if (!r.error.empty()) return 2;
    for (const target_report& t : r.targets) {
      if (!t.reachable || !t.failures.empty()) return 2;
      remaining = remaining || t.remaining > 0;
    }
  }
  return remaining ? 1 : 0;
}

}  // namespace sync
}  // namespace ravlin
