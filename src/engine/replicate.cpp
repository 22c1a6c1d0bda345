// mirror: repeats a successful request's file-system effect in every target
// directory of its rule, one target after the other, and tells in one log
// row how it went.
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/fileutil.h"
#include "engine/relative_path.h"
#include "platform/winapi.h"

namespace ravlin {
namespace {

// One failed target: its code and message prefix when it ends the call, and
// its entry for either message.
struct failure {
  int32_t code;
  const char* single_prefix;
  std::string entry;
};
using target_result = std::optional<failure>;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string quoted(const std::string& from, const std::string& to) {
  return quoted(from) + " -> " + quoted(to);
}

// The target's copy of a relative path: the target, one '\', the path as
// the URL gave it.
std::string target_path(const std::string& target, const std::string& rel) {
  return target + "\\" + rel;
}

target_result make_directory(const std::string& path) {
  if (PathFileExistsA(path.c_str()) && PathIsDirectoryA(path.c_str())) return std::nullopt;
  if (CreateDirectoryA(path.c_str(), nullptr)) return std::nullopt;
  return failure{22001, "Could not create a directory(", quoted(path)};
}

// A COPY or MOVE that the server executed with success has replaced
// whatever stood at the destination (the client allowed the overwrite, or
// the server would have refused). The target's copy of the destination
// makes way the same way before the entry is copied or moved there. False
// when it could not be removed.
bool clear_destination(const std::string& to) {
  if (!PathFileExistsA(to.c_str())) return true;
  if (!PathIsDirectoryA(to.c_str())) return DeleteFileA(to.c_str()) != FALSE;
  try {
    fileutil::delete_tree(to);
    return true;
  } catch (const fileutil_exception&) {
    return false;
  }
}

// A directory copied onto a directory merges into it; onto anything else it
// replaces it.
target_result copy_directory(const std::string& from, const std::string& to) {
  if (!PathIsDirectoryA(to.c_str()) && PathFileExistsA(to.c_str()) && !DeleteFileA(to.c_str())) {
    return failure{22002, "Could not copy a directory(", quoted(from, to) + " DeleteFile:" + to};
  }
  try {
    fileutil::copy_tree(from, to);
    return std::nullopt;
  } catch (const fileutil_exception& e) {
    return failure{22002, "Could not copy a directory(", quoted(from, to) + " " + e.message};
  }
}

target_result copy_entry(const std::string& from, const std::string& to, bool overlap) {
  const bool directory = PathIsDirectoryA(from.c_str());
  if (directory && !overlap) return copy_directory(from, to);
  const bool copied = !overlap && PathFileExistsA(from.c_str()) &&
                      (!PathIsDirectoryA(to.c_str()) || clear_destination(to)) &&
                      CopyFileA(from.c_str(), to.c_str(), FALSE);
  if (copied) return std::nullopt;
  if (directory) return failure{22002, "Could not copy a directory(", quoted(from, to)};
  return failure{22003, "Could not copy a file(", quoted(from, to)};
}

target_result move_entry(const std::string& from, const std::string& to, bool overlap) {
  const bool moved = !overlap && PathFileExistsA(from.c_str()) && clear_destination(to) &&
                     MoveFileA(from.c_str(), to.c_str());
  if (moved) return std::nullopt;
  return failure{22004, "Could not move a file or directory(", quoted(from, to)};
}

target_result put_file(const std::string& from, const std::string& to) {
  if (CopyFileA(from.c_str(), to.c_str(), FALSE)) return std::nullopt;
  return failure{22005, "Could not create a file(", quoted(from, to)};
}

target_result delete_entry(const std::string& path) {
  if (!PathFileExistsA(path.c_str())) return std::nullopt;
  if (PathIsDirectoryA(path.c_str())) {
    try {
      fileutil::delete_tree(path);
      return std::nullopt;
    } catch (const fileutil_exception& e) {
      return failure{22006, "Could not delete a directory(", quoted(path) + " " + e.message};
    }
  }
  if (DeleteFileA(path.c_str())) return std::nullopt;
  return failure{22007, "Could not delete a file(", quoted(path)};
}

// Runs one method over the rule's targets in order. The row tells the first
// failure alone when the rule stops at it, else every failure in one
// summary, else success.
template <typename Each>
outcome for_each_target(const path_rule& rule, int32_t summary_code, const char* summary_prefix,
                        Each each) {
  std::list<std::string> failures;
  for (const std::string& target : rule.targets) {
    target_result result = each(target);
    if (!result) continue;
    if (!rule.continue_on_fail) {
      return outcome{false, log_row{result->code, result->single_prefix + result->entry + ")"}};
    }
    failures.push_back(std::move(result->entry));
  }
  if (failures.empty()) return outcome{true, log_row{0, ""}};
  std::string message = summary_prefix;
  for (const std::string& entry : failures) message += entry + ";";
  message += ")";
  return outcome{false, log_row{summary_code, std::move(message)}};
}

}  // namespace

bool acts_in_targets(const settings& s, context& ctx) {
  if (ctx.method_kind() == method_kind::none) return false;
  const auto parts = ctx.url_parts();
  return !parts.first.empty() && !parts.second.empty() && s.has_rule(parts.first) != 0;
}

outcome mirror(const settings& s, context& ctx) {
  const auto parts = ctx.url_parts();
  const std::string& name = parts.first;
  const std::string& rel = parts.second;
  const ravlin::method_kind kind = ctx.method_kind();
  if (name.empty() || rel.empty()) return outcome{kind == method_kind::none, std::nullopt};
  if (s.has_rule(name) == 0 || kind == method_kind::none) return outcome{};
  // Never written outside a target, nor onto a target itself.
  if (relative_path_escapes(rel) || relative_path_is_empty(rel))
    return outcome{false, std::nullopt};
  const path_rule& rule = s.rule_for(name);

  switch (kind) {
    case method_kind::mkcol:
      return for_each_target(
          rule, 22001, "Could not create some directories(",
          [&](const std::string& t) { return make_directory(target_path(t, rel)); });
    case method_kind::copy:
    case method_kind::move: {
      const auto destination = ctx.destination_parts();
      if (destination.first != name) return outcome{false, std::nullopt};
      const std::string& drel = destination.second;
      if (relative_path_escapes(drel)) return outcome{false, std::nullopt};
      // Onto itself or into itself: no server executes that; never clear
      // a destination that holds the source.
      const bool overlap = relative_paths_overlap(rel, drel);
      if (kind == method_kind::copy) {
        return for_each_target(
            rule, 22002, "Could not copy some files or directories(", [&](const std::string& t) {
              return copy_entry(target_path(t, rel), target_path(t, drel), overlap);
            });
      }
      return for_each_target(
          rule, 22004, "Could not move some files or directories(", [&](const std::string& t) {
            return move_entry(target_path(t, rel), target_path(t, drel), overlap);
          });
    }
    case method_kind::put: {
      const std::string source = ctx.path_translated();
      return for_each_target(
          rule, 22005, "Could not create some files(",
          [&](const std::string& t) { return put_file(source, target_path(t, rel)); });
    }
    case method_kind::del:
      return for_each_target(
          rule, 22006, "Could not delete some files or directories(",
          [&](const std::string& t) { return delete_entry(target_path(t, rel)); });
    case method_kind::none:
      break;
  }
  return outcome{};
}

}  // namespace ravlin
