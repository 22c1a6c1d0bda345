// check_permission: the guard in front of a file-changing request. It
// refuses edits of a rule's root, paths that would leave the rule's
// directories, methods the rule does not permit, and COPY or MOVE to
// another rule; each refusal is one log row.
#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "engine/relative_path.h"
#include "oplog/distribution_log.h"

namespace ravlin {
namespace {

const char* const root_message = "Attempted to edit root directory";

bool refuse(context& ctx, int32_t code, const std::string& message) {
  distribution_log::append(ctx, code, message);
  return false;
}

bool check_method(context& ctx, bool permitted, int32_t code, const char* method) {
  if (permitted) return true;
  return refuse(ctx, code, std::string("Operation not permitted(") + method + ")");
}

// COPY and MOVE: permitted, and the Destination under the same rule.
bool check_transfer(context& ctx, const std::string& name, const std::string& rel, bool permitted,
                    int32_t code, const char* method, int32_t beyond_code, const char* verb) {
  if (!permitted) return check_method(ctx, false, code, method);
  const auto destination = ctx.destination_parts();
  if (destination.first != name) {
    return refuse(ctx, beyond_code,
                  std::string("Cannot ") + verb + " files beyond the destination('/" + name + "/" +
                      rel + "' -> '/" + destination.first + "/" + destination.second + "')");
  }
  if (relative_path_escapes(destination.second)) return refuse(ctx, 11001, root_message);
  return true;
}

}  // namespace

bool check_permission(const settings& s, context& ctx) {
  const auto parts = ctx.url_parts();
  const std::string& name = parts.first;
  const std::string& rel = parts.second;
  const ravlin::method_kind kind = ctx.method_kind();
  if (name.empty() || rel.empty()) {
    return kind == method_kind::none ? true : refuse(ctx, 11001, root_message);
  }
  if (s.has_rule(name) == 0 || kind == method_kind::none) return true;
  // A path that leaves the rule's directories, or names only the rule's
  // root, is an edit of the root as well.
  if (relative_path_escapes(rel) || relative_path_is_empty(rel)) {
    return refuse(ctx, 11001, root_message);
  }
  const ravlin::permission& permitted = s.rule_for(name).permission;
  switch (kind) {
    case method_kind::mkcol:
      return check_method(ctx, permitted.mkcol, 12001, "MKCOL");
    case method_kind::copy:
      return check_transfer(ctx, name, rel, permitted.copy, 12002, "COPY", 13001, "copy");
    case method_kind::move:
      return check_transfer(ctx, name, rel, permitted.move, 12003, "MOVE", 13002, "move");
    case method_kind::put:
      return check_method(ctx, permitted.put, 12004, "PUT");
    case method_kind::del:
      return check_method(ctx, permitted.del, 12005, "DELETE");
    case method_kind::none:
      break;
  }
  return true;
}

}  // namespace ravlin
