// Refusal answers and the row of a request without an identity.
#include "host/refusal.h"

#include <cstdint>
#include <string>

#include "commands/status_codes.h"
#include "engine/rule_lookup.h"

#ifndef ERROR_NONE_MAPPED
#define ERROR_NONE_MAPPED 1332  // the platform's "no mapping between account names and IDs"
#endif

namespace ravlin {

namespace {

std::string meaning_of(int32_t code) {
  for (const status_code_meaning& m : status_code_meanings()) {
    if (m.code == code) return m.words;
  }
  return "refused (code " + std::to_string(code) + ")";
}

// A client sees one line: control characters, which could end it, become '?'.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// Why, in the words a client reads: the meaning of the row's code; for a
// rule that refuses for a mistake in its settings, that; for a request
// without an identity, the host's reason.
std::string reason_of(const path_rule* rule, const outcome& refused) {
  if (!refused.row) return "refused";
  const log_row& row = *refused.row;
  if (row.status_code >= 20000)
    return row.detail.empty() ? meaning_of(row.status_code) : row.detail;
  std::string reason = meaning_of(row.status_code);
  if (rule != nullptr && !rule->fault.empty()) {
    reason += " (a mistake in the rule's settings; the server's error log names it)";
  }
  return reason;
}

// The method's mirror failure code: what the row of a mirror that could not
// run at all says.
int32_t mirror_failure_code(method_kind kind) {
  switch (kind) {
    case method_kind::mkcol:
      return 22001;
    case method_kind::copy:
      return 22002;
    case method_kind::move:
      return 22004;
    case method_kind::put:
      return 22005;
    case method_kind::del:
      return 22006;
    case method_kind::none:
      break;
  }
  return 22005;
}

}  // namespace

module_answer failure_answer() {
  return module_answer{"500 Internal Server Error", "Content-Length: 0\r\n\r\n", std::string()};
}

module_answer refusal_for(const settings& s, context& ctx, const outcome& refused) {
  if (s.refusal != 403) return failure_answer();
  // The rule is named only when it is one of the settings: the first
  // segment of any URL is the client's own text.
  const path_rule* rule = find_rule(s, ctx.url_parts().first);
  std::string body = rule != nullptr ? "Refused by rule " + rule->name + ": " : "Refused: ";
  body = one_line(body + reason_of(rule, refused)) + "\n";
  return module_answer{"403 Forbidden",
                       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n",
                       body};
}

outcome no_identity(context& ctx, server_api& api, DWORD error) {
  std::string user = api.server_variable("REMOTE_USER");
  if (user.empty()) user = "(anonymous)";
  std::string detail;
  switch (error) {
    case ERROR_NONE_MAPPED:
      detail = "no local account for " + user;
      break;
    case ERROR_ACCESS_DENIED:
      detail = "the server may not act as " + user + " (a system account or root)";
      break;
    case ERROR_PRIVILEGE_NOT_HELD:
      detail = "the server has no right to act as another user than itself, such as " + user;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
      detail = "out of memory while taking the identity of " + user;
      break;
    default:
      detail = "no identity for " + user + " (error " + std::to_string(error) + ")";
      break;
  }
  return outcome{false, log_row{mirror_failure_code(ctx.method_kind()),
                                "Could not act as the request's user(" + user + ")", detail}};
}

}  // namespace ravlin
