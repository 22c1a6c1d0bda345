// mirror: repeats a successful request's file-system effect in every target
// directory of its rule, one target after the other, and tells in one log
// row how it went.
//
// Every entry is reached from its target, opened once as a folder, through
// the directory layer: no link on the way is followed, so nothing outside a
// target is created, changed or deleted, whatever links a target holds. A
// link where a folder of the path should be fails that target, naming it.
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/fileutil.h"
#include "engine/relative_path.h"
#include "engine/rule_lookup.h"
#include "engine/target_failures.h"
#include "platform/directory.h"

namespace ravlin {
namespace {

using ravlin_platform::directory;
using ravlin_platform::entry_info;
using ravlin_platform::entry_type;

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

// The target's copy of a relative path, for messages: the target, one '\',
// the path as the URL gave it.
std::string target_path(const std::string& target, const std::string& rel) {
  return target + "\\" + rel;
}

// What a method does in one target: the target's folder that holds the
// entry, opened beneath the target, and the entry's name there.
struct place {
  directory folder;
  std::string name;
  std::string shown;  // the entry's path, for messages
  DWORD error = ERROR_SUCCESS;
  std::string link;  // the link met on the way, if that was the error
};

// Splits rel into the folder part and the last segment.
void split_rel(const std::string& rel, std::string& folder, std::string& name) {
  std::string r = rel;
  while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.pop_back();
  const std::string::size_type slash = r.find_last_of("/\\");
  folder = slash == std::string::npos ? "" : r.substr(0, slash);
  name = slash == std::string::npos ? r : r.substr(slash + 1);
}

place locate(const directory& root, const std::string& target, const std::string& rel) {
  place p;
  p.shown = target_path(target, rel);
  std::string folder;
  split_rel(rel, folder, p.name);
  if (!root.is_open()) {
    p.error = ERROR_PATH_NOT_FOUND;  // the target itself is missing
    return p;
  }
  std::string stopped;
  p.error = root.open(folder, p.folder, &stopped);
  if (p.error == ERROR_CANT_RESOLVE_FILENAME) p.link = target_path(target, stopped);
  return p;
}

// The entry of a failure, with the link that stopped it when there was one.
std::string with_link(std::string entry, const place& p) {
  if (!p.link.empty()) entry += " Link:" + p.link;
  return entry;
}

bool usable(const place& p) { return p.error == ERROR_SUCCESS; }

entry_info info_of(const place& p) {
  entry_info info;
  if (usable(p)) p.folder.stat(p.name, info);
  return info;
}

// Removes whatever stands at p (a folder with everything in it). Throws
// fileutil_exception.
void remove_entry(const place& p, const entry_info& info) {
  if (info.type == entry_type::missing) return;
  if (info.type == entry_type::directory) {
    fileutil::delete_tree(p.folder, p.name, p.shown);
  } else if (p.folder.remove_file(p.name) != ERROR_SUCCESS) {
    throw fileutil_exception(ERROR_ACCESS_DENIED, "DeleteFile:" + p.shown);
  }
}

target_result make_directory(const directory& root, const std::string& target,
                             const std::string& rel) {
  const place p = locate(root, target, rel);
  const failure failed{22001, "Could not create a directory(", with_link(quoted(p.shown), p)};
  if (!usable(p)) return failed;
  if (info_of(p).type == entry_type::directory) return std::nullopt;
  if (p.folder.make_directory(p.name) == ERROR_SUCCESS) return std::nullopt;
  return failed;
}

// COPY and MOVE: the source and the destination in one target.
struct copy_places {
  place from;
  place to;
};

copy_places locate_both(const directory& root, const std::string& target, const std::string& rel,
                        const std::string& drel) {
  return copy_places{locate(root, target, rel), locate(root, target, drel)};
}

// True when inner lies inside the entry at outer under some spelling: one
// of inner's folders is that entry (a folding file system makes "D/x" lie
// inside "d" although the names differ).
bool lies_inside(const directory& root, const std::string& inner, const place& outer) {
  std::string folder, name;
  split_rel(inner, folder, name);
  while (!folder.empty()) {
    const place p = locate(root, "", folder);
    if (usable(p) && p.folder.same_entry(p.name, outer.folder, outer.name)) return true;
    const std::string rest = folder;
    split_rel(rest, folder, name);
  }
  return false;
}

// A folder copied or moved into itself, or onto a folder that holds it,
// would destroy its own source.
bool nested(const directory& root, const std::string& rel, const std::string& drel,
            const copy_places& c, const entry_info& source) {
  if (source.type != entry_type::directory) return lies_inside(root, rel, c.to);
  return lies_inside(root, drel, c.from) || lies_inside(root, rel, c.to);
}

std::string with_links(std::string entry, const copy_places& c) {
  return with_link(with_link(std::move(entry), c.from), c.to);
}

// The server has replaced whatever stood at a COPY's destination (the
// client allowed the overwrite, or the server would have refused), and a
// folder copied onto a folder replaces it. The target does the same, but
// only when it holds the source: a target without it keeps its
// destination.
target_result copy_entry(const directory& root, const std::string& target, const std::string& rel,
                         const std::string& drel, bool overlap) {
  const copy_places c = locate_both(root, target, rel, drel);
  const entry_info source = info_of(c.from);
  const bool folder = source.type == entry_type::directory;
  const int32_t code = folder ? 22002 : 22003;
  const char* prefix = folder ? "Could not copy a directory(" : "Could not copy a file(";
  const std::string entry = with_links(quoted(c.from.shown, c.to.shown), c);
  if (overlap || !usable(c.from) || !usable(c.to) || source.type == entry_type::missing ||
      nested(root, rel, drel, c, source)) {
    return failure{code, prefix, entry};
  }
  // Another spelling of the source itself (a folding file system): the
  // server copied nothing, and nothing is to be cleared.
  if (c.from.folder.same_entry(c.from.name, c.to.folder, c.to.name)) return std::nullopt;
  try {
    const entry_info existing = info_of(c.to);
    if (folder || existing.type == entry_type::directory) remove_entry(c.to, existing);
    if (folder) {
      fileutil::copy_tree(c.from.folder, c.from.name, c.from.shown, c.to.folder, c.to.name,
                          c.to.shown);
      return std::nullopt;
    }
  } catch (const fileutil_exception& e) {
    return failure{code, prefix, entry + " " + e.message};
  }
  if (c.from.folder.copy_file(c.from.name, c.to.folder, c.to.name, true) == ERROR_SUCCESS) {
    return std::nullopt;
  }
  return failure{code, prefix, entry};
}

target_result move_entry(const directory& root, const std::string& target, const std::string& rel,
                         const std::string& drel, bool overlap) {
  const copy_places c = locate_both(root, target, rel, drel);
  const failure failed{22004, "Could not move a file or directory(",
                       with_links(quoted(c.from.shown, c.to.shown), c)};
  const entry_info source = info_of(c.from);
  if (overlap || !usable(c.from) || !usable(c.to) || source.type == entry_type::missing ||
      nested(root, rel, drel, c, source)) {
    return failed;
  }
  if (c.from.folder.same_entry(c.from.name, c.to.folder, c.to.name)) {
    // One entry under two names. Two hard links: the source name goes.
    // One name in two spellings (a folding file system): a plain rename,
    // which changes the spelling.
    const bool two_names = c.from.folder.listed_name(c.from.name) == c.from.name &&
                           c.to.folder.listed_name(c.to.name) == c.to.name &&
                           source.type != entry_type::directory;
    const DWORD code = two_names ? c.from.folder.remove_file(c.from.name)
                                 : c.from.folder.rename(c.from.name, c.to.folder, c.to.name, true);
    if (code == ERROR_SUCCESS) return std::nullopt;
    return failed;
  }
  try {
    remove_entry(c.to, info_of(c.to));
  } catch (const fileutil_exception&) {
    return failed;
  }
  if (c.from.folder.rename(c.from.name, c.to.folder, c.to.name, false) == ERROR_SUCCESS) {
    return std::nullopt;
  }
  return failed;
}

// The server's file, opened once for all targets.
struct served_file {
  directory folder;
  std::string name;
  DWORD error = ERROR_SUCCESS;
};

served_file open_served(const std::string& path) {
  served_file f;
  std::string folder;
  split_rel(path, folder, f.name);
  if (folder.empty()) folder = "/";
  f.error = directory::open_root(folder, f.folder);
  return f;
}

target_result put_file(const served_file& source, const std::string& source_path,
                       const directory& root, const std::string& target, const std::string& rel) {
  const place p = locate(root, target, rel);
  const failure failed{22005, "Could not create a file(",
                       with_link(quoted(source_path, p.shown), p)};
  if (source.error != ERROR_SUCCESS || !usable(p)) return failed;
  if (source.folder.copy_file(source.name, p.folder, p.name, true) == ERROR_SUCCESS) {
    return std::nullopt;
  }
  return failed;
}

target_result delete_entry(const directory& root, const std::string& target,
                           const std::string& rel) {
  const place p = locate(root, target, rel);
  if (p.error == ERROR_PATH_NOT_FOUND) return std::nullopt;  // nothing there to delete
  if (!usable(p)) return failure{22007, "Could not delete a file(", with_link(quoted(p.shown), p)};
  const entry_info info = info_of(p);
  if (info.type == entry_type::missing) return std::nullopt;
  if (info.type == entry_type::directory) {
    try {
      fileutil::delete_tree(p.folder, p.name, p.shown);
      return std::nullopt;
    } catch (const fileutil_exception& e) {
      return failure{22006, "Could not delete a directory(", quoted(p.shown) + " " + e.message};
    }
  }
  if (p.folder.remove_file(p.name) == ERROR_SUCCESS) return std::nullopt;
  return failure{22007, "Could not delete a file(", quoted(p.shown)};
}

// Runs one method over the rule's targets in order, each target opened
// once as the folder everything is resolved beneath (a target that cannot
// be opened fails like a missing folder on the way). The row tells the
// first failure alone when the rule stops at it, else every failure in one
// summary, else success.
template <typename Each>
outcome for_each_target(const path_rule& rule, int32_t code, const char* summary_prefix,
                        Each each) {
  std::list<std::string> failures;
  for (const std::string& target : rule.targets) {
    directory root;
    directory::open_root(target, root);
    target_result result = each(root, target);
    if (!result) continue;
    note_target_failure(target, result->single_prefix + result->entry + ")");
    if (!rule.continue_on_fail) {
      return outcome{false, log_row{result->code, result->single_prefix + result->entry + ")"}};
    }
    failures.push_back(std::move(result->entry));
  }
  if (failures.empty()) return outcome{true, log_row{0, ""}};
  std::string message = summary_prefix;
  for (const std::string& entry : failures) message += entry + ";";
  message += ")";
  return outcome{false, log_row{code, std::move(message)}};
}

}  // namespace

bool acts_in_targets(const settings& s, context& ctx) {
  if (ctx.method_kind() == method_kind::none) return false;
  const auto parts = ctx.url_parts();
  return !parts.first.empty() && !parts.second.empty() && find_rule(s, parts.first) != nullptr;
}

outcome mirror(const settings& s, context& ctx) {
  const auto parts = ctx.url_parts();
  const std::string& name = parts.first;
  const std::string& rel = parts.second;
  const ravlin::method_kind kind = ctx.method_kind();
  if (name.empty() || rel.empty()) return outcome{kind == method_kind::none, std::nullopt};
  const path_rule* found = find_rule(s, name);
  if (found == nullptr || kind == method_kind::none) return outcome{};
  // Never written outside a target, nor onto a target itself.
  if (relative_path_escapes(rel) || relative_path_is_empty(rel))
    return outcome{false, std::nullopt};
  const path_rule& rule = *found;

  switch (kind) {
    case method_kind::mkcol:
      return for_each_target(rule, 22001, "Could not create some directories(",
                             [&](const directory& root, const std::string& t) {
                               return make_directory(root, t, rel);
                             });
    case method_kind::copy:
    case method_kind::move: {
      const auto destination = ctx.destination_parts();
      if (!same_name(destination.first, name)) return outcome{false, std::nullopt};
      const std::string& drel = destination.second;
      if (relative_path_escapes(drel) || relative_path_is_empty(drel)) {
        return outcome{false, std::nullopt};
      }
      // Onto itself or into itself: no server executes that; never clear
      // a destination that holds the source.
      const bool overlap = relative_paths_overlap(rel, drel);
      if (kind == method_kind::copy) {
        return for_each_target(rule, 22002, "Could not copy some files or directories(",
                               [&](const directory& root, const std::string& t) {
                                 return copy_entry(root, t, rel, drel, overlap);
                               });
      }
      return for_each_target(rule, 22004, "Could not move some files or directories(",
                             [&](const directory& root, const std::string& t) {
                               return move_entry(root, t, rel, drel, overlap);
                             });
    }
    case method_kind::put: {
      const std::string source_path = ctx.path_translated();
      const served_file source = open_served(source_path);
      return for_each_target(rule, 22005, "Could not create some files(",
                             [&](const directory& root, const std::string& t) {
                               return put_file(source, source_path, root, t, rel);
                             });
    }
    case method_kind::del:
      return for_each_target(
          rule, 22006, "Could not delete some files or directories(",
          [&](const directory& root, const std::string& t) { return delete_entry(root, t, rel); });
    case method_kind::none:
      break;
  }
  return outcome{};
}

}  // namespace ravlin
