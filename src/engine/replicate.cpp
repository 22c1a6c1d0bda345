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
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/fileutil.h"
#include "engine/relative_path.h"
#include "engine/rule_lookup.h"
#include "engine/target_failures.h"
#include "platform/directory.h"
#include "settings/exclusion.h"

namespace ravlin {
namespace {

using ravlin_platform::copy_source;
using ravlin_platform::directory;
using ravlin_platform::entry_info;
using ravlin_platform::entry_type;
using ravlin_platform::status;

// One failed target: its code and message prefix when it ends the call, its
// entry for either message, and why it failed in the system's words.
struct failure {
  int32_t code;
  const char* single_prefix;
  std::string entry;
  std::string reason;
};
using target_result = std::optional<failure>;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string quoted(const std::string& from, const std::string& to) {
  return quoted(from) + " -> " + quoted(to);
}

// The target's copy of a relative path, for messages: the target, one
// separator ('\' on Windows, '/' on POSIX, where '\' is part of a name),
// the path as the URL gave it.
std::string target_path(const std::string& target, const std::string& rel) {
  return target + ravlin_platform::path_separator + rel;
}

// A target as for_each_target opened it: its folder, or why it could not be
// opened (a missing one is told apart by ERROR_PATH_NOT_FOUND).
struct target_root {
  const std::string& shown;  // as configured
  directory folder;
  status opened;
};

// What a method does in one target: the target's folder that holds the
// entry, opened beneath the target, and the entry's name there.
struct place {
  directory folder;
  std::string name;
  std::string shown;  // the entry's path, for messages
  status error;       // why the folder could not be opened
  std::string link;   // the link met on the way, if that was the error
};

// Splits rel into the folder part and the last segment, at the platform's
// separators (on POSIX "sub\\f.txt" is one name, as the server stored it).
void split_rel(const std::string& rel, std::string& folder, std::string& name) {
  std::string r = rel;
  while (!r.empty() && ravlin_platform::is_path_separator(r.back())) r.pop_back();
  std::string::size_type cut = r.size();
  while (cut > 0 && !ravlin_platform::is_path_separator(r[cut - 1])) --cut;
  folder = cut == 0 ? "" : r.substr(0, cut - 1);
  name = r.substr(cut);
}

place locate(const target_root& root, const std::string& rel) {
  place p;
  p.shown = target_path(root.shown, rel);
  std::string folder;
  split_rel(rel, folder, p.name);
  if (!root.opened.ok()) {
    p.error = root.opened;
    return p;
  }
  std::string stopped;
  p.error = root.folder.open(folder, p.folder, &stopped);
  if (p.error.code() == ERROR_CANT_RESOLVE_FILENAME) p.link = target_path(root.shown, stopped);
  return p;
}

// The entry of a failure, with the link that stopped it when there was one.
std::string with_link(std::string entry, const place& p) {
  if (!p.link.empty()) entry += " Link:" + p.link;
  return entry;
}

bool usable(const place& p) { return p.error.ok(); }

// What stands at p; a look that fails is the failure of the target.
status look(const place& p, entry_info& info) {
  info = entry_info();
  return usable(p) ? p.folder.stat(p.name, info) : p.error;
}

// Removes whatever stands at p (a folder with everything in it).
tree_status remove_entry(const place& p, const entry_info& info) {
  if (info.type == entry_type::missing) return tree_status{};
  if (info.type == entry_type::directory) return fileutil::delete_tree(p.folder, p.name, p.shown);
  const status removed = p.folder.remove_file(p.name);
  if (removed.ok()) return tree_status{};
  return tree_status{"DeleteFile:" + p.shown, removed};
}

target_result make_directory(const target_root& root, const std::string& rel) {
  const place p = locate(root, rel);
  const auto failed = [&](const status& why) {
    return failure{22001, "Could not create a directory(", with_link(quoted(p.shown), p),
                   why.reason()};
  };
  entry_info info;
  const status looked = look(p, info);
  if (!looked.ok()) return failed(looked);
  if (info.type == entry_type::directory) return std::nullopt;
  const status made = p.folder.make_directory(p.name);
  if (made.ok()) return std::nullopt;
  return failed(made);
}

// COPY and MOVE: the source and the destination in one target.
struct copy_places {
  place from;
  place to;
};

std::vector<std::string> segments_of(const std::string& rel) {
  std::vector<std::string> segments;
  std::string::size_type start = 0;
  for (std::string::size_type i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && !ravlin_platform::is_path_separator(rel[i])) continue;
    if (i > start) segments.push_back(rel.substr(start, i - start));
    start = i + 1;
  }
  return segments;
}

// Whether the first `count` segments of a and b reach one entry in the
// target, proven segment by segment from the root: at each level both names
// stand in the one folder the segments before reached, so the folder itself
// tells whether they are two spellings of one entry. A file system that
// numbers each spelling apart gives "Dir" and "dir" two ids, and so their
// entries too: comparing only the last folders would take "Dir/x" and
// "dir/X" for two files.
bool same_spelled_entry(const target_root& root, const std::vector<std::string>& a,
                        const std::vector<std::string>& b, std::size_t count) {
  if (!root.opened.ok() || a.size() < count || b.size() < count || count == 0) return false;
  directory next;
  const directory* folder = &root.folder;
  for (std::size_t i = 0; i < count; ++i) {
    if (a[i] != b[i] && !folder->same_entry(a[i], *folder, b[i])) return false;
    if (i + 1 == count) break;
    directory inner;
    if (!folder->open(a[i], inner).ok()) return false;
    next = std::move(inner);
    folder = &next;
  }
  return true;
}

// Whether p and the entry at rel are one entry: one id (two hard links),
// or one path in other spellings.
bool one_entry(const target_root& root, const place& p, const std::string& rel, const place& other,
               const std::string& other_rel) {
  if (p.folder.same_entry(p.name, other.folder, other.name)) return true;
  const std::vector<std::string> a = segments_of(rel), b = segments_of(other_rel);
  return a.size() == b.size() && same_spelled_entry(root, a, b, a.size());
}

// True when inner lies inside the entry outer (at outer_rel) under some
// spelling: one of inner's folders is that entry (a folding file system
// makes "D/x" lie inside "d" although the names differ).
bool lies_inside(const target_root& root, const std::string& inner, const place& outer,
                 const std::string& outer_rel) {
  const std::vector<std::string> in = segments_of(inner), out = segments_of(outer_rel);
  if (in.size() > out.size() && same_spelled_entry(root, in, out, out.size())) return true;
  std::string folder, name;
  split_rel(inner, folder, name);
  while (!folder.empty()) {
    const place p = locate(root, folder);
    if (usable(p) && p.folder.same_entry(p.name, outer.folder, outer.name)) return true;
    const std::string rest = folder;
    split_rel(rest, folder, name);
  }
  return false;
}

// A folder copied or moved into itself, or onto a folder that holds it,
// would destroy its own source. A folder copied alone (without what it
// holds) may be copied into itself.
bool nested(const target_root& root, const std::string& rel, const std::string& drel,
            const copy_places& c, const entry_info& source, bool folder_alone) {
  if (lies_inside(root, rel, c.to, drel)) return true;
  return source.type == entry_type::directory && !folder_alone &&
         lies_inside(root, drel, c.from, rel);
}

std::string with_links(std::string entry, const copy_places& c) {
  return with_link(with_link(std::move(entry), c.from), c.to);
}

const char* const onto_itself = "the destination is the source or lies inside it";
const char* const source_missing = "the source is missing in this target";

// Why a COPY or MOVE cannot start in a target, in words; "" when it can.
std::string cannot_start(const target_root& root, const std::string& rel, const std::string& drel,
                         bool overlap, const copy_places& c, const entry_info& source,
                         const status& looked, bool folder_alone) {
  if (overlap) return onto_itself;
  if (!looked.ok()) return looked.reason();
  if (!usable(c.to)) return c.to.error.reason();
  if (source.type == entry_type::missing) return source_missing;
  if (nested(root, rel, drel, c, source, folder_alone)) return onto_itself;
  return "";
}

// The served path of drel, from the server's translation of rel (the
// request URL's file): what precedes rel there is the rule's served folder.
// "" when the translation does not end in rel.
std::string served_path_of(const std::string& translated, const std::string& rel,
                           const std::string& drel) {
  std::string folder = translated;
  std::string rest = rel;
  for (;;) {
    std::string rest_folder, name, folder_above, folder_name;
    split_rel(rest, rest_folder, name);
    if (name.empty()) break;
    split_rel(folder, folder_above, folder_name);
    if (folder_name != name) return "";
    folder = folder_above;
    rest = rest_folder;
  }
  return folder.empty() ? "" : folder + ravlin_platform::path_separator + drel;
}

// The served entry at path, as the source of a copy into the targets.
place served_place(const std::string& path) {
  place p;
  p.shown = path;
  std::string folder;
  split_rel(path, folder, p.name);
  p.error = path.empty() ? status::refusal(ERROR_PATH_NOT_FOUND, "not found in the served tree", "")
                         : directory::open_root(folder.empty() ? "/" : folder, p.folder);
  return p;
}

// The server's copy of a COPY's destination, looked at once after the
// server executed the request: what each target's copy takes its times
// from, and what it must not end up older than.
struct served_copy {
  place at;
  entry_info info;  // type missing when it cannot be looked at
};

served_copy look_at_served(context& ctx, const std::string& rel, const std::string& drel) {
  served_copy served{served_place(served_path_of(ctx.path_translated(), rel, drel)), {}};
  if (!look(served.at, served.info).ok()) served.info = entry_info();
  return served;
}

// A COPY as the server executed it: its destination, and whether a
// folder is copied alone (Depth: 0) or with everything it holds.
struct copy_request {
  const std::string& rel;
  const std::string& drel;
  bool overlap;
  bool folder_alone;
};

// The server has replaced whatever stood at a COPY's destination (the
// client allowed the overwrite, or the server would have refused), and a
// folder copied onto a folder replaces it. The target does the same, but
// only when it holds the source: a target without it keeps its
// destination. A folder copied alone leaves an empty folder there.
target_result copy_entry(const target_root& root, const copy_request& request,
                         const served_copy& served) {
  const std::string& rel = request.rel;
  const std::string& drel = request.drel;
  const bool overlap = request.overlap;
  const copy_places c{locate(root, rel), locate(root, drel)};
  entry_info source;
  const status looked = look(c.from, source);
  const bool folder = source.type == entry_type::directory;
  const int32_t code = folder ? 22002 : 22003;
  const char* prefix = folder ? "Could not copy a directory(" : "Could not copy a file(";
  const std::string entry = with_links(quoted(c.from.shown, c.to.shown), c);
  const std::string why =
      cannot_start(root, rel, drel, overlap, c, source, looked, request.folder_alone);
  if (!why.empty()) {
    // A folder's copy begins by making its destination: a folder on the
    // way that is missing fails there.
    const bool at_creation = folder && !usable(c.to) && c.to.link.empty();
    return failure{code, prefix, at_creation ? entry + " CreateDirectory:" + c.to.shown : entry,
                   why};
  }
  // Another spelling of the source itself (a folding file system): the
  // server copied nothing, and nothing is to be cleared.
  if (one_entry(root, c.from, rel, c.to, drel)) return std::nullopt;
  entry_info existing;
  const status there = look(c.to, existing);
  if (!there.ok()) return failure{code, prefix, entry, there.reason()};
  tree_status done;
  if (folder || existing.type == entry_type::directory) done = remove_entry(c.to, existing);
  if (done.ok() && folder) {
    done = request.folder_alone ? fileutil::make_folder(c.to.folder, c.to.name, c.to.shown)
                                : fileutil::copy_tree(c.from.folder, c.from.name, c.from.shown,
                                                      c.to.folder, c.to.name, c.to.shown);
  }
  if (!done.ok()) return failure{code, prefix, entry + " " + done.step, done.cause.reason()};
  if (folder) {
    // The server stamped its copies with their own times: so do the mirrors.
    if (!request.folder_alone && served.info.type == entry_type::directory) {
      fileutil::take_times(served.at.folder, served.at.name, c.to.folder, c.to.name);
    }
    return std::nullopt;
  }
  ravlin_platform::copy_options options;
  if (served.info.type == entry_type::file) {
    options.served_folder = &served.at.folder;
    options.served_name = served.at.name;
    options.served = served.info;
  }
  const status copied = c.from.folder.copy_file(c.from.name, c.to.folder, c.to.name, options);
  if (copied.ok()) return std::nullopt;
  return failure{code, prefix, entry, copied.reason()};
}

target_result move_entry(const target_root& root, const std::string& rel, const std::string& drel,
                         bool overlap) {
  const copy_places c{locate(root, rel), locate(root, drel)};
  const auto failed = [&](const std::string& why) {
    return failure{22004, "Could not move a file or directory(",
                   with_links(quoted(c.from.shown, c.to.shown), c), why};
  };
  entry_info source;
  const status looked = look(c.from, source);
  const std::string why = cannot_start(root, rel, drel, overlap, c, source, looked, false);
  if (!why.empty()) return failed(why);
  // Nothing at the destination is removed before it is proven not to be
  // the source under another spelling.
  if (one_entry(root, c.from, rel, c.to, drel)) {
    // One entry under two names. Two hard links: the source name goes.
    // One name in two spellings (a folding file system): a plain rename,
    // which changes the spelling.
    const bool two_names = c.from.folder.listed_name(c.from.name) == c.from.name &&
                           c.to.folder.listed_name(c.to.name) == c.to.name &&
                           source.type != entry_type::directory;
    const status moved = two_names
                             ? c.from.folder.remove_file(c.from.name)
                             : c.from.folder.rename(c.from.name, c.to.folder, c.to.name, true);
    if (moved.ok()) return std::nullopt;
    return failed(moved.reason());
  }
  entry_info existing;
  const status there = look(c.to, existing);
  if (!there.ok()) return failed(there.reason());
  const tree_status cleared = remove_entry(c.to, existing);
  if (!cleared.ok()) return failed(cleared.cause.reason());
  const status moved = c.from.folder.rename(c.from.name, c.to.folder, c.to.name, false);
  if (moved.ok()) return std::nullopt;
  return failed(moved.reason());
}

// The server's file, opened (and when small, read) once for all targets;
// its folder stays open, where each copy checks that the file is still the
// one copied. The folder's failure comes first, the file's after the
// target's own.
class served_file {
 public:
  explicit served_file(const std::string& path) {
    std::string folder_path, name;
    split_rel(path, folder_path, name);
    if (folder_path.empty()) folder_path = "/";
    folder_opened = directory::open_root(folder_path, folder_);
    if (folder_opened.ok()) file_opened = copy_source::open(folder_, name, file);
  }
  served_file(const served_file&) = delete;
  served_file& operator=(const served_file&) = delete;

  copy_source file;
  status folder_opened;
  status file_opened;

 private:
  directory folder_;
};

target_result put_file(served_file& source, const std::string& source_path, const target_root& root,
                       const std::string& rel) {
  const place p = locate(root, rel);
  const auto failed = [&](const status& why) {
    return failure{22005, "Could not create a file(", with_link(quoted(source_path, p.shown), p),
                   why.reason()};
  };
  if (!source.folder_opened.ok()) return failed(source.folder_opened);
  if (!usable(p)) return failed(p.error);
  if (!source.file_opened.ok()) return failed(source.file_opened);
  const status copied = source.file.copy_to(p.folder, p.name, true);
  if (copied.ok()) return std::nullopt;
  return failed(copied);
}

target_result delete_entry(const target_root& root, const std::string& rel) {
  const place p = locate(root, rel);
  const auto failed_file = [&](const status& why) {
    return failure{22007, "Could not delete a file(", with_link(quoted(p.shown), p), why.reason()};
  };
  // A target, or a folder on the way, that is missing holds nothing to
  // delete. Any other reason it cannot be reached fails the target.
  if (p.error.code() == ERROR_PATH_NOT_FOUND) return std::nullopt;
  entry_info info;
  const status looked = look(p, info);
  if (!looked.ok()) return failed_file(looked);
  if (info.type == entry_type::missing) return std::nullopt;
  if (info.type == entry_type::directory) {
    const tree_status deleted = fileutil::delete_tree(p.folder, p.name, p.shown);
    if (deleted.ok()) return std::nullopt;
    return failure{22006, "Could not delete a directory(", quoted(p.shown) + " " + deleted.step,
                   deleted.cause.reason()};
  }
  const status removed = p.folder.remove_file(p.name);
  if (removed.ok()) return std::nullopt;
  return failed_file(removed);
}

// The detail of a row of several failed targets: their reason once when
// they share it, else each target with its own ("target: reason; ...").
std::string joined_reasons(const std::list<std::pair<std::string, std::string>>& reasons) {
  bool shared = true;
  for (const auto& r : reasons) shared = shared && r.second == reasons.front().second;
  if (shared) return reasons.empty() ? "" : reasons.front().second;
  std::string detail;
  for (const auto& r : reasons) {
    if (!detail.empty()) detail += "; ";
    detail += r.first + ": " + r.second;
  }
  return detail;
}

// Runs one method over the rule's targets in order, each target opened
// once as the folder everything is resolved beneath (a target that is
// missing is handled like a missing folder on the way; one that cannot be
// opened for another reason fails with it). The row tells the first
// failure alone when the rule stops at it, else every failure in one
// summary, else success; its detail gives the system's reasons.
template <typename Each>
outcome for_each_target(const path_rule& rule, int32_t code, const char* summary_prefix,
                        Each each) {
  std::list<std::string> failures;
  std::list<std::pair<std::string, std::string>> reasons;
  for (const std::string& target : rule.targets) {
    target_root root{target, directory(), status()};
    root.opened = directory::open_root(target, root.folder);
    target_result result = each(root);
    if (!result) continue;
    note_target_failure(target, result->single_prefix + result->entry + ")" +
                                    (result->reason.empty() ? "" : ": " + result->reason));
    if (!rule.continue_on_fail) {
      return outcome{false, log_row{result->code, result->single_prefix + result->entry + ")",
                                    std::move(result->reason)}};
    }
    failures.push_back(std::move(result->entry));
    reasons.emplace_back(target, std::move(result->reason));
  }
  if (failures.empty()) return outcome{true, log_row{0, ""}};
  std::string message = summary_prefix;
  for (const std::string& entry : failures) message += entry + ";";
  message += ")";
  return outcome{false, log_row{code, std::move(message), joined_reasons(reasons)}};
}

// A request on a name the rule excludes: the server's change stays the
// server's, and its row says so.
outcome excluded(const std::string& pattern) {
  return outcome{true, log_row{0, "Not mirrored: excluded by \"" + pattern + "\""}};
}

// Copies the served entry from to drel in one target, replacing what stands
// there, and leaving out what the rule excludes inside a folder.
target_result publish(const place& from, const target_root& root, const std::string& drel,
                      bool move, const path_rule& rule) {
  const place to = locate(root, drel);
  entry_info source;
  const status looked = look(from, source);
  const bool folder = source.type == entry_type::directory;
  const int32_t code = move ? 22004 : folder ? 22002 : 22003;
  const char* prefix = move     ? "Could not move a file or directory("
                       : folder ? "Could not copy a directory("
                                : "Could not copy a file(";
  const std::string entry = with_link(quoted(from.shown, to.shown), to);
  if (!looked.ok()) return failure{code, prefix, entry, looked.reason()};
  // Gone from the server again: a later request's mirror has its say.
  if (source.type == entry_type::missing) return std::nullopt;
  if (!usable(to)) return failure{code, prefix, entry, to.error.reason()};
  entry_info existing;
  const status there = look(to, existing);
  if (!there.ok()) return failure{code, prefix, entry, there.reason()};
  tree_status done;
  if (folder || existing.type == entry_type::directory) done = remove_entry(to, existing);
  if (done.ok() && folder) {
    done = fileutil::copy_tree(
        from.folder, from.name, from.shown, to.folder, to.name, to.shown,
        [&](const std::string& name) { return !excluding_pattern(rule, name).empty(); });
  }
  if (!done.ok()) return failure{code, prefix, entry + " " + done.step, done.cause.reason()};
  if (folder) return std::nullopt;
  const status copied = from.folder.copy_file(from.name, to.folder, to.name, true);
  if (copied.ok()) return std::nullopt;
  return failure{code, prefix, entry, copied.reason()};
}

// A COPY or MOVE across the rule's exclusions. Between two excluded names,
// or a COPY to one, the targets stay as they are. A MOVE to an excluded
// name takes its source out of the mirrored tree: it is deleted from the
// targets. From an excluded name to a mirrored one (an editor saving
// through a temporary file), the targets never held the source: the
// server's result is copied in from the served tree.
outcome across_exclusion(const path_rule& rule, context& ctx, method_kind kind,
                         const std::string& rel, const std::string& drel,
                         const std::string& from_pattern, const std::string& to_pattern) {
  if (!from_pattern.empty() && !to_pattern.empty()) return excluded(from_pattern);
  if (!to_pattern.empty()) {
    if (kind == method_kind::copy) return excluded(to_pattern);
    return for_each_target(rule, 22006, "Could not delete some files or directories(",
                           [&](const target_root& root) { return delete_entry(root, rel); });
  }
  const place from = served_place(served_path_of(ctx.path_translated(), rel, drel));
  const bool move = kind == method_kind::move;
  return for_each_target(
      rule, move ? 22004 : 22002,
      move ? "Could not move some files or directories("
           : "Could not copy some files or directories(",
      [&](const target_root& root) { return publish(from, root, drel, move, rule); });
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
  const std::string left_out = excluding_pattern_of_path(rule, rel);
  if (!left_out.empty() && kind != method_kind::copy && kind != method_kind::move) {
    return excluded(left_out);
  }

  switch (kind) {
    case method_kind::mkcol:
      return for_each_target(rule, 22001, "Could not create some directories(",
                             [&](const target_root& root) { return make_directory(root, rel); });
    case method_kind::copy:
    case method_kind::move: {
      const auto destination = ctx.destination_parts();
      if (!same_name(destination.first, name)) return outcome{false, std::nullopt};
      const std::string& drel = destination.second;
      if (relative_path_escapes(drel) || relative_path_is_empty(drel)) {
        return outcome{false, std::nullopt};
      }
      const std::string left_out_there = excluding_pattern_of_path(rule, drel);
      if (!left_out.empty() || !left_out_there.empty()) {
        return across_exclusion(rule, ctx, kind, rel, drel, left_out, left_out_there);
      }
      // Onto itself or into itself: no server executes that; never clear
      // a destination that holds the source. A folder copied alone into
      // itself is the exception: nothing below it is copied.
      const bool folder_alone = kind == method_kind::copy && ctx.depth_zero();
      const bool overlap = relative_paths_overlap(rel, drel) &&
                           !(folder_alone && relative_path_lies_inside(drel, rel));
      if (kind == method_kind::copy) {
        const served_copy served = look_at_served(ctx, rel, drel);
        const copy_request request{rel, drel, overlap, folder_alone};
        return for_each_target(
            rule, 22002, "Could not copy some files or directories(",
            [&](const target_root& root) { return copy_entry(root, request, served); });
      }
      return for_each_target(
          rule, 22004, "Could not move some files or directories(",
          [&](const target_root& root) { return move_entry(root, rel, drel, overlap); });
    }
    case method_kind::put: {
      const std::string source_path = ctx.path_translated();
      served_file source(source_path);
      return for_each_target(
          rule, 22005, "Could not create some files(",
          [&](const target_root& root) { return put_file(source, source_path, root, rel); });
    }
    case method_kind::del:
      return for_each_target(rule, 22006, "Could not delete some files or directories(",
                             [&](const target_root& root) { return delete_entry(root, rel); });
    case method_kind::none:
      break;
  }
  return outcome{};
}

}  // namespace ravlin
