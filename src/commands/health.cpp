// The health answer: each target probed as the worker, the log's state, the
// last failed mirror of each target.
#include "commands/health.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "engine/target_failures.h"
#include "oplog/distribution_log.h"
#include "platform/directory.h"

namespace ravlin {

namespace {

using ravlin_platform::directory;

// The length of the well-formed UTF-8 sequence at text[at]; 0 when the
// bytes there are not one.
std::size_t utf8_length(const std::string& text, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

std::string quoted(const std::string& text) { return "\"" + json_escape(text) + "\""; }

const char* boolean(bool value) { return value ? "true" : "false"; }

// A failure's time as the log's rows write theirs: local time.
std::string local_time(std::time_t when) {
  std::tm parts{};
#if defined(_WIN32)
  localtime_s(&parts, &when);
#else
  localtime_r(&when, &parts);
#endif
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(text, length);
}

// A name no other probe, copy or client uses at the same time: the copy
// prefix, which mirrors and ravlin-sync pass over, and what tells this
// probe apart from those of other threads and processes.
std::string probe_name() {
  static std::atomic<std::uint64_t> count{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::size_t thread = std::hash<std::thread::id>()(std::this_thread::get_id());
  std::ostringstream name;
  name << ".ravlin-copy-health-" << std::hex << thread << '-' << now << '-' << count++;
  return name.str();
}

struct target_state {
  bool present = false;
  bool writable = false;
  std::string problem;  // "" when both hold
};

// Whether the worker can create in the target now: a real creation, which
// answers for permissions, access lists, read-only mounts and shares that
// went away alike.
target_state look_at(const std::string& target) {
  target_state state;
  directory root;
  ravlin_platform::status error = directory::open_root(target, root);
  if (!error.ok()) {
    state.problem = "cannot be opened: " + error.reason();
    return state;
  }
  state.present = true;
  const std::string probe = probe_name();
  error = root.make_directory(probe);
  if (!error.ok()) {
    state.problem = "cannot be written: " + error.reason();
    return state;
  }
  state.writable = true;
  error = root.remove_directory(probe);
  if (!error.ok()) {
    state.problem = "the probe folder " + probe + " could not be removed: " + error.reason();
  }
  return state;
}

void write_rule(std::ostream& out, const path_rule& rule, health_answer& answer) {
  out << "{\"name\":" << quoted(rule.name)
      << ",\"refuses_every_change\":" << boolean(!rule.fault.empty());
  if (!rule.fault.empty()) {
    out << ",\"settings_mistake\":" << quoted(rule.fault);
    answer.healthy = false;
  }
  out << ",\"targets\":[";
  const char* separator = "";
  for (const std::string& target : rule.targets) {
    const target_state state = look_at(target);
    if (!state.present || !state.writable) answer.healthy = false;
    out << separator << "{\"path\":" << quoted(target) << ",\"present\":" << boolean(state.present)
        << ",\"writable\":" << boolean(state.writable);
    if (!state.problem.empty()) out << ",\"problem\":" << quoted(state.problem);
    const std::optional<target_failure> failed = last_target_failure(target);
    out << ",\"last_failure\":";
    if (failed) {
      out << "{\"time\":" << quoted(local_time(failed->when))
          << ",\"text\":" << quoted(failed->text) << "}";
    } else {
      out << "null";
    }
    out << "}";
    separator = ",";
  }
  out << "]}";
}

// The log's state as the store tells it. Failing while it is not open and
// while a row can be made durable nowhere. Rows kept in memory or spooled
// are on their way to the table, and rows lost in an episode that is over
// are history (the error log told them): those are only told, so that a
// balancer's probe does not keep a server out once its disk has room.
void write_log(std::ostream& out, const settings& s, health_answer& answer) {
  const distribution_log::health log = distribution_log::state();
  const bool configured = !s.logger_src.empty();
  std::string problem;
  if (!log.open) {
    problem = configured ? "the operation log is not open: " + distribution_log::last_error()
                         : "no operation log is configured (<logger src>)";
  } else if (!log.durable) {
    problem = "rows can be written neither to the log nor to its spool file";
  }
  if (!problem.empty()) answer.healthy = false;
  out << "\"log\":{\"configured\":" << boolean(configured) << ",\"open\":" << boolean(log.open)
      << ",\"store\":" << quoted(log.store);
  // A database server away: its rows wait in the spool, so it is only told
  // (every front-end would otherwise leave the balancer at once).
  if (log.store == "postgresql") out << ",\"reachable\":" << boolean(log.reachable);
  out << ",\"kept_in_memory\":" << log.kept_in_memory << ",\"spooled\":" << log.spooled
      << ",\"lost\":" << log.lost << ",\"durable\":" << boolean(log.durable)
      << ",\"last_error\":" << quoted(log.last_error) << ",\"last_error_time\":"
      << (log.last_error_time != 0 ? quoted(local_time(log.last_error_time)) : "null");
  if (!problem.empty()) out << ",\"problem\":" << quoted(problem);
  out << "}";
}

}  // namespace

std::string json_escape(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8_length(text, at);
    if (length == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

health_answer command_health(const settings& s) {
  health_answer answer;
  std::ostringstream out;
  out << "{\"rules\":[";
  const char* separator = "";
  for (const auto& entry : s.path_rules) {
    out << separator;
    write_rule(out, entry.second, answer);
    separator = ",";
  }
  out << "],";
  write_log(out, s, answer);
  out << ",\"status\":" << quoted(answer.healthy ? "ok" : "failing") << "}\n";
  answer.body = out.str();
  return answer;
}

}  // namespace ravlin
