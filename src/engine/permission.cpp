// guard: the check in front of a file-changing request. It refuses edits
// of a rule's root, paths that would leave the rule's directories, methods
// the rule does not permit, and COPY or MOVE to another rule; each refusal
// carries one log row.
#include <cstdint>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/relative_path.h"
#include "engine/rule_lookup.h"
#include "oplog/distribution_log.h"

namespace ravlin {
namespace {

const char* const root_message = "Attempted to edit root directory";

outcome refuse(int32_t code, std::string message) {
  return outcome{false, log_row{code, std::move(message)}};
}

outcome check_method(bool permitted, int32_t code, const char* method) {
  if (permitted) return outcome{};
  return refuse(code, std::string("Operation not permitted(") + method + ")");
}

// COPY and MOVE: permitted, and the Destination under the same rule.
outcome check_transfer(context& ctx, const std::string& name, const std::string& rel,
                       bool permitted, int32_t code, const char* method, int32_t beyond_code,
                       const char* verb) {
  if (!permitted) return check_method(false, code, method);
  const auto destination = ctx.destination_parts();
  if (!same_name(destination.first, name)) {
    return refuse(beyond_code, std::string("Cannot ") + verb + " files beyond the destination('/" +
                                   name + "/" + rel + "' -> '/" + destination.first + "/" +
                                   destination.second + "')");
  }
  // A Destination that leaves the rule's folders or names only its root
  // would clear or overwrite a target itself.
  if (relative_path_escapes(destination.second) || relative_path_is_empty(destination.second)) {
    return refuse(11001, root_message);
  }
  return outcome{};
}

// What the rule permits of a request beneath its root.
outcome check_rule(const path_rule& rule, context& ctx, const std::string& name,
                   const std::string& rel, method_kind kind) {
  const ravlin::permission& permitted = rule.permission;
  switch (kind) {
    case method_kind::mkcol:
      return check_method(permitted.mkcol, 12001, "MKCOL");
    case method_kind::copy:
      return check_transfer(ctx, name, rel, permitted.copy, 12002, "COPY", 13001, "copy");
    case method_kind::move:
      return check_transfer(ctx, name, rel, permitted.move, 12003, "MOVE", 13002, "move");
    case method_kind::put:
      return check_method(permitted.put, 12004, "PUT");
    case method_kind::del:
      return check_method(permitted.del, 12005, "DELETE");
    case method_kind::none:
      break;
  }
  return outcome{};
}

}  // namespace

outcome guard(const settings& s, context& ctx) {
  const auto parts = ctx.url_parts();
  const std::string& name = parts.first;
  const std::string& rel = parts.second;
  const ravlin::method_kind kind = ctx.method_kind();
  if (name.empty() || rel.empty()) {
    return kind == method_kind::none ? outcome{} : refuse(11001, root_message);
  }
  const path_rule* rule = find_rule(s, name);
  if (rule == nullptr || kind == method_kind::none) return outcome{};
  // A path that leaves the rule's directories, or names only the rule's
  // root, is an edit of the root as well.
  if (relative_path_escapes(rel) || relative_path_is_empty(rel)) {
    return refuse(11001, root_message);
  }
  outcome result = check_rule(*rule, ctx, name, rel, kind);
  // A rule with a mistake in its settings permits nothing; its rows say which.
  if (result.row && !rule->fault.empty()) result.row->detail = rule->fault;
  // The settings would rather refuse than mirror what the log cannot keep.
  if (result.ok && distribution_log::refusing()) {
    return refuse(14001, "Operation log cannot be written");
  }
  return result;
}

}  // namespace ravlin
