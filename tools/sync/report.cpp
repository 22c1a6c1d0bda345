// Summary, JSON, status line and log rows of ravlin-sync.
#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace ravlin {
namespace sync {
namespace {

// A log row names at most this many failed entries; the rest are given as a count.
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

// The first match wins: a target that cannot be written is reported as such even when it is also
// unreachable or has failures; "repaired" needs apply mode and at least one repair, else a target
// with nothing remaining is "equal".
const char* state_of(const target_report& t, bool apply) {
  if (t.unwritable) return "unwritable";
  if (!t.reachable) return "unreachable";
  if (!t.failures.empty()) return "failed";
  if (t.remaining > 0) return "different";
  return apply && t.repaired > 0 ? "repaired" : "equal";
}

// plural(1, "target", "targets") gives "1 target"; 0 and 2 take the plural.
std::string plural(uint64_t n, const char* one, const char* many) {
  return number(n) + " " + (n == 1 ? one : many);
}

// What a partial run compared: "3 failed paths".
std::string scope_of(const target_report& t) {
  return plural(t.paths, "failed path", "failed paths");
}

// What a repair did, counted.
std::string done_text(const target_report& t) {
  // For example "copied 3 (1.5 KiB), made 1, deleted 0, left 0".
  return "copied " + number(t.copied) + " (" + human_bytes(t.bytes_copied) + "), made " +
         number(t.made) + ", deleted " + number(t.deleted) + ", left " + number(t.remaining);
}

}  // namespace

std::string human_bytes(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Divides by 1024 until the value is below 1024 or the unit is TiB: 1536 gives 1.5 KiB, and
  // anything past TiB stays in TiB.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // Bytes print without a decimal ("512 B"), larger units with one ("1.5 KiB").
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

std::string summary_text(const std::vector<rule_result>& results, bool apply) {
  std::string text;
  for (const rule_result& r : results) {
    // A rule that failed as a whole prints one error line in place of its targets.
    if (!r.error.empty()) {
      text += r.rule + ": error: " + r.error + "\n";
      continue;
    }
    for (const target_report& t : r.targets) {
      text += r.rule + " -> " + t.root + ": ";
      // A partial run says what it compared, and that the rest is unknown.
      if (t.partial) text += scope_of(t) + " ";
      text += state_of(t, apply);
      // An unreachable target shows its error and no counts, since nothing could be compared.
      if (!t.reachable) {
        text += " (" + t.error + ")\n";
        continue;
      }
      text += ", " + number(t.entries) + " entries, " + human_bytes(t.bytes) + "; missing " +
              number(t.missing) + ", extra " + number(t.extra) + ", different " +
              number(t.different) + ", type " + number(t.type);
      // Only a repair run adds what was done and how many entries failed.
      if (apply) text += "; " + done_text(t) + ", failed " + number(t.failures.size());
      if (t.skipped > 0) text += "; skipped " + number(t.skipped) + " special or vanished entries";
      if (t.partial) text += "; the rest not verified";
      text += "\n";
    }
  }
  return text;
}

std::string json_text(const std::vector<rule_result>& results, bool apply, int exit_code) {
  // Built by hand: every string goes through json_string, numbers are printed bare, and a comma is
  // put before every element but the first.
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
      j += "{\"path\":" + json_string(t.root) + ",\"state\":" + json_string(state_of(t, apply)) +
           ",\"scope\":" + json_string(t.partial ? "failed paths" : "whole tree");
      // The number of compared paths appears only for a partial run.
      if (t.partial) j += ",\"paths\":" + number(t.paths);
      if (!t.reachable) j += ",\"error\":" + json_string(t.error);
      j += ",\"entries\":" + number(t.entries) + ",\"bytes\":" + number(t.bytes) +
           ",\"missing\":" + number(t.missing) + ",\"extra\":" + number(t.extra) +
           ",\"different\":" + number(t.different) + ",\"type\":" + number(t.type) +
           ",\"repaired\":" + number(t.repaired) + ",\"remaining\":" + number(t.remaining) +
           ",\"bytes_copied\":" + number(t.bytes_copied) + ",\"copied\":" + number(t.copied) +
           ",\"made\":" + number(t.made) + ",\"deleted\":" + number(t.deleted) +
           ",\"skipped\":" + number(t.skipped);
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
        // The message is the same text a single-failure log row would carry for this entry.
        j += "{\"path\":" + json_string(x.path) + ",\"code\":" + std::to_string(x.code) +
             ",\"message\":" + json_string(std::string(x.single_prefix) + x.entry + ")") +
             ",\"reason\":" + json_string(x.reason) + "}";
      }
      j += "]}";
    }
    j += "]}";
  }
  // The exit code is part of the document, so a reader need not rely on the process status.
  return j + "],\"exit\":" + std::to_string(exit_code) + "}\n";
}

// Three forms: no failures gives code 0 and the counts; one failure gives its own message; more
// give one shared prefix and the entries' names. The code of a failing row is always the first
// failure's.
row_text log_row_of(const target_report& target) {
  const std::string counts = done_text(target);
  if (target.failures.empty()) {
    const std::string what =
        target.partial ? "Repaired " + scope_of(target) + " in '" : "Repaired '";
    return {0, what + target.root + "': " + counts, target.root};
  }
  const failure& first = target.failures.front();
  const std::string detail = target.root + ": " + first.reason;
  if (target.failures.size() == 1) {
    return {first.code, first.single_prefix + first.entry + ")", detail};
  }
  // If the failures do not all share the first one's summary prefix, a generic prefix stands for
  // them all.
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
    // With 25 failures the first 20 are named and "5 more;" follows; with 20 or fewer all are
    // named.
    if (named++ == max_named_failures) break;
    message += f.entry + ";";
  }
  if (target.failures.size() > max_named_failures) {
    message += std::to_string(target.failures.size() - max_named_failures) + " more;";
  }
  return {first.code, message + ")", detail};
}

// Any rule error, unreachable target or failure gives 2 at once; otherwise 1 when any target still
// has differences left, else 0.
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

// A rule error, an unreachable target and a target with failures all count as unreadable; only
// targets that were read without failures and still differ count as differing.
check_result check_status(const std::vector<rule_result>& results, double seconds) {
  size_t targets = 0, differing = 0, unreadable = 0;
  uint64_t entries = 0, bytes = 0, missing = 0, extra = 0, different = 0, type = 0;
  std::vector<std::string> named;  // the first few targets that are not equal
  for (const rule_result& r : results) {
    if (!r.error.empty()) {
      ++unreadable;
      named.push_back(r.rule + ": " + r.error);
      continue;
    }
    for (const target_report& t : r.targets) {
      ++targets;
      entries += t.entries;
      bytes += t.bytes;
      missing += t.missing;
      extra += t.extra;
      different += t.different;
      type += t.type;
      if (!t.reachable || !t.failures.empty()) {
        ++unreadable;
        named.push_back(r.rule + " -> " + t.root + " (" +
                        (t.reachable ? t.failures.front().reason : t.error) + ")");
      } else if (t.remaining > 0) {
        ++differing;
        named.push_back(r.rule + " -> " + t.root + " (missing " + number(t.missing) + ", extra " +
                        number(t.extra) + ", different " + number(t.different) + ", type " +
                        number(t.type) + ")");
      }
    }
  }
  // The OK line holds unless something is unreadable or differing; the perf data below is appended
  // in every case.
  check_result c{0, "RAVLIN-SYNC OK - " + plural(targets, "target", "targets") +
                        " equal to the served tree (" + plural(entries, "entry", "entries") +
                        " compared)"};
  if (unreadable > 0 || differing > 0) {
    // Unreadable outweighs differing: CRITICAL (2) if any target or rule could not be read, else
    // WARNING (1).
    c.code = unreadable > 0 ? 2 : 1;
    c.line = std::string("RAVLIN-SYNC ") + (unreadable > 0 ? "CRITICAL - " : "WARNING - ");
    if (unreadable > 0) c.line += number(unreadable) + " could not be read";
    if (unreadable > 0 && differing > 0) c.line += ", ";
    if (differing > 0) c.line += number(differing) + " of " + number(targets) + " differ";
    c.line += ": ";
    // At most three problems are named, in the order met, then "and N more" for the rest.
    const size_t shown = std::min<size_t>(named.size(), 3);
    for (size_t i = 0; i < shown; ++i) c.line += (i ? "; " : "") + named[i];
    if (named.size() > shown) c.line += "; and " + number(named.size() - shown) + " more";
  }
  char time[32];
  // Seconds with millisecond precision, for example "1.250s".
  std::snprintf(time, sizeof time, "%.3fs", seconds);
  // Performance data: label=value[unit];warn;crit;min. A difference warns,
  // a target that cannot be read is critical.
  c.line += " | targets=" + number(targets) + ";;;0 differing=" + number(differing) +
            ";0;;0 unreadable=" + number(unreadable) + ";;0;0 missing=" + number(missing) +
            ";;;0 extra=" + number(extra) + ";;;0 different=" + number(different) +
            ";;;0 type=" + number(type) + ";;;0 entries=" + number(entries) +
            ";;;0 bytes=" + number(bytes) + "B;;;0 time=" + time + ";;;0";
  return c;
}

}  // namespace sync
}  // namespace ravlin
