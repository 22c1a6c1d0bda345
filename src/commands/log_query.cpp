// The command "log": a filtered listing of the operation log, newest first.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>

#include "commands/commands.h"
#include "commands/log_formats.h"
#include "oplog/listing.h"

namespace ravlin {

namespace {

// The answer is built in memory before it is sent, so it is bounded.
constexpr int32_t max_entries = 10000;

// "ps" read the way strtol reads a decimal number (leading blanks and a sign
// accepted, 0 when no digits). The value saturates to the 32-bit range
// rather than wrapping where long is wider, so a huge count still means
// "as many as allowed"; then it is capped.
int32_t entry_limit(const std::string& text) {
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  int32_t limit = static_cast<int32_t>(value);
  return limit > max_entries ? max_entries : limit;
}

log_format format_named(const std::string& name) {
  if (name == "json") return log_format::json;
  if (name == "csv") return log_format::csv;
  return log_format::xml;
}

answer_type answer_type_of(log_format format) {
  switch (format) {
    case log_format::json:
      return answer_type::json;
    case log_format::csv:
      return answer_type::csv;
    case log_format::xml:
      break;
  }
  return answer_type::xml;
}

}  // namespace

answer_type command_log(std::ostream& out, server_api& api, text_encoding encoding) {
  // Read in this order; each read asks the host again.
  const std::string dn = query_param(api, "dn");
  const std::string dp = query_param(api, "dp");
  const std::string ss = query_param(api, "ss");
  const std::string client = api.server_variable("REMOTE_ADDR");
  const std::string se = query_param(api, "se");
  distribution_log::selection s;
  s.date_from = query_param(api, "tf");
  s.date_to = query_param(api, "tt");
  s.limit = entry_limit(query_param(api, "ps"));
  // What the first answers did not have: every rule, another format, the
  // audit fields (which the exports always carry).
  const bool all_rules = query_param(api, "rules") == "all";
  const log_format format = format_named(query_param(api, "format"));
  s.audit_fields = query_param(api, "fields") == "all" || format != log_format::xml;

  if (!all_rules) s.uri_prefix = "/" + dn + "/" + dp;
  s.failures_only = ss != "1";
  if (se != "1") s.client = client;

  // A failed preparation throws here, before anything is written.
  distribution_log::listing rows(s);
  write_listing(out, rows, format, encoding);
  return answer_type_of(format);
}

}  // namespace ravlin
