// The merge walk and the repairs of tree_sync.
#include "tree_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>

#include "engine/fileutil.h"
#include "settings/exclusion.h"

namespace ravlin {
namespace sync {

// One target at one folder level of the walk.
struct tree_sync::level {
  size_t index;                       // into reports_
  std::optional<directory> dir;       // none while the folder is missing (a verify)
  std::string path;                   // the folder in the target
  std::optional<entry_info> created;  // the served folder's, when we made it
};

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }
std::string quoted(const std::string& from, const std::string& to) {
  return quoted(from) + " -> " + quoted(to);
}
std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}
std::string octal(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
  return text;
}

// What differs between two files or two links of the same name; empty when
// nothing does.
std::string compare(const directory& served, const entry& s, const directory& target,
                    const entry& t, bool checksum, status& error) {
  if (s.info.type == entry_type::link) {
    return link_text(served, s.name) == link_text(target, t.name) ? "" : "link text";
  }
  const entry_info& a = s.info;
  const entry_info& b = t.info;
  if (a.size != b.size) return "size " + std::to_string(b.size) + " -> " + std::to_string(a.size);
  if (a.mode != b.mode) return "mode " + octal(b.mode) + " -> " + octal(a.mode);
  if (checksum) return same_contents(served, s.name, target, t.name, error) ? "" : "contents";
  return a.modified == b.modified ? "" : "modification time";
}

// The names the WebDAV module gives an upload while it is being written
// (it renames the file into place when the body is complete): not yet part
// of the served tree.
bool is_upload_in_progress(const std::string& name) {
  static const std::string prefix = ".davfs.tmp";
  return name.compare(0, prefix.size(), prefix) == 0;
}

template <typename Skipped>
void drop(std::vector<entry>& entries, Skipped skipped) {
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const entry& e) { return skipped(e.name); }),
                entries.end());
}

// The clock the kernel stamps change times with: its coarse tick.
ravlin_platform::file_time file_clock() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return {static_cast<int64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)};
}

// Whether an entry last changed at changed can have been written during a
// copy that began at began without its times showing it: changed in the
// same tick or later. A time well ahead of this machine's clock comes from
// another one (a file server's): the clocks cannot be compared, and the
// change time alone tells.
bool may_hide_a_write(const ravlin_platform::file_time& changed,
                      const ravlin_platform::file_time& began) {
  const int64_t other_clock = 2;  // seconds ahead
  return !(changed < began) && changed.seconds < began.seconds + other_clock;
}

// An entry with no more than a name: nothing there (yet).
entry nothing(const std::string& name) {
  entry e;
  e.name = name;
  return e;
}

// Whether a and b are the same folder or one lies inside the other.
bool nested(const std::string& a, const std::string& b) {
  char ra[PATH_MAX];
  char rb[PATH_MAX];
  if (::realpath(a.c_str(), ra) == nullptr || ::realpath(b.c_str(), rb) == nullptr) return false;
  std::string x = std::string(ra) + "/";
  std::string y = std::string(rb) + "/";
  return x.compare(0, y.size(), y) == 0 || y.compare(0, x.size(), x) == 0;
}

}  // namespace

const char* difference_name(difference_kind kind) {
  switch (kind) {
    case difference_kind::missing:
      return "missing";
    case difference_kind::extra:
      return "extra";
    case difference_kind::different:
      return "different";
    case difference_kind::type:
      return "type";
  }
  return "?";
}

std::vector<std::string> path_segments(const std::string& rel) {
  std::vector<std::string> segments;
  std::string current;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/') {
      if (current == "..") return {};
      if (!current.empty() && current != ".") segments.push_back(current);
      current.clear();
    } else {
      current += rel[i];
    }
  }
  return segments;
}

tree_sync::tree_sync(std::string served_root, const std::vector<std::string>& targets,
                     sync_options options, sync_observer* observer)
    : served_root_(std::move(served_root)), options_(options), observer_(observer) {
  for (const std::string& t : targets) {
    target_report r;
    r.root = t;
    reports_.push_back(std::move(r));
  }
}

bool tree_sync::open_roots(std::optional<directory>& served, std::vector<level>& levels) {
  served.emplace();
  const status opened = directory::open_root(served_root_, *served);
  if (!opened.ok()) {
    error_ = "cannot open the served folder " + served_root_ + ": " + opened.reason();
    return false;
  }
  for (size_t i = 0; i < reports_.size(); ++i) {
    target_report& r = reports_[i];
    if (nested(served_root_, r.root)) {
      r.reachable = false;
      r.error = "the target and the served folder lie inside one another";
      continue;
    }
    // A missing target root is not made: an unmounted disk looks the same,
    // and filling the mount point would hide the real failure.
    std::optional<directory> dir(std::in_place);
    const status target = directory::open_root(r.root, *dir);
    if (!target.ok()) {
      r.reachable = false;
      r.error = "cannot open the target folder: " + target.reason();
      continue;
    }
    // A repair that could not write would fail at every entry: one look
    // at the top says so once.
    const status writable = options_.apply ? probe_writable(*dir) : status::success();
    if (!writable.ok()) {
      r.reachable = false;
      r.unwritable = true;
      r.error = "cannot write in the target folder: " + writable.reason();
      continue;
    }
    levels.push_back(level{i, std::move(dir), r.root, std::nullopt});
  }
  // A repair that cannot reach a target failed it: its row tells why (the
  // summary tells people).
  for (target_report& r : reports_) {
    if (r.reachable || !options_.apply) continue;
    r.failures.push_back(failure{"", 22002, "Could not copy a directory(",
                                 "Could not copy some files or directories(",
                                 quoted(served_root_, r.root) + " " + r.error, r.error});
  }
  return true;
}

bool tree_sync::skipped_served(const std::string& name) const {
  return skipped_in_target(name) || is_upload_in_progress(name);
}

bool tree_sync::skipped_in_target(const std::string& name) const {
  return ravlin_platform::is_temporary_name(name) ||
         !excluding_pattern(options_.excludes, name).empty();
}

void tree_sync::mark_partial(size_t paths) {
  for (target_report& r : reports_) {
    r.partial = true;
    r.paths = paths;
  }
}

bool tree_sync::run_all() {
  std::optional<directory> served;
  std::vector<level> levels;
  if (!open_roots(served, levels)) return false;
  sync_directory(served_level{&*served, served_root_, ""}, levels);
  if (observer_ != nullptr) observer_->on_progress(reports_, 1.0);
  return error_.empty();
}

bool tree_sync::run_paths(const std::vector<std::string>& paths) {
  if (std::find(paths.begin(), paths.end(), "") != paths.end()) return run_all();
  std::vector<std::vector<std::string>> wanted;
  for (const std::string& path : paths) {
    std::vector<std::string> segments = path_segments(path);
    if (!segments.empty()) wanted.push_back(std::move(segments));
  }
  mark_partial(wanted.size());
  std::optional<directory> root;
  std::vector<level> root_levels;
  if (!open_roots(root, root_levels)) return false;
  positions_.push_back(position{0, wanted.size()});
  for (const std::vector<std::string>& segments : wanted) {
    tick();
    // Walk down to the named entry, making the folders on the way as any
    // other missing folder, then compare the entry with all beneath it.
    std::vector<std::unique_ptr<directory>> served_dirs;
    std::vector<std::vector<level>> level_stack;
    const directory* served_dir = &*root;
    std::string served_path = served_root_;
    std::string rel;
    std::vector<level>* levels = &root_levels;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (skipped_served(segments[i])) break;
      const served_level here{served_dir, served_path, rel};
      const entry s = look_up(*served_dir, segments[i]);
      const bool last = i + 1 == segments.size() || s.info.type != entry_type::directory;
      std::vector<level> children;
      for (level& at : *levels) {
        const entry t = at.dir ? look_up(*at.dir, segments[i]) : nothing(segments[i]);
        if (s.info.type == entry_type::missing) {
          if (t.info.type != entry_type::missing) extra(here, t, at);
        } else {
          visit(here, s, t, at, children);
        }
      }
      if (s.info.type != entry_type::directory) break;
      if (last) {
        descend(here, s, children);
        break;
      }
      auto next = std::make_unique<directory>();
      if (!served_dir->open(s.name, *next).ok()) break;
      served_dirs.push_back(std::move(next));
      served_dir = served_dirs.back().get();
      served_path += "/" + s.name;
      rel = join(rel, s.name);
      level_stack.push_back(std::move(children));
      levels = &level_stack.back();
    }
    // Folders made on the way get their times once nothing more goes in.
    for (auto it = level_stack.rbegin(); it != level_stack.rend(); ++it) {
      for (const level& l : *it) {
        if (l.created && l.dir) keep_folder_attributes(*l.dir, *l.created);
      }
    }
    ++positions_.front().index;
  }
  positions_.clear();
  if (observer_ != nullptr) observer_->on_progress(reports_, 1.0);
  return error_.empty();
}

void tree_sync::sync_directory(const served_level& served, std::vector<level>& levels) {
  // The targets before the served folder: what the server's replication
  // adds in between is then never taken for an extra.
  std::vector<std::vector<entry>> listed(levels.size());
  std::vector<size_t> next(levels.size(), 0);
  for (size_t k = 0; k < levels.size(); ++k) {
    if (!levels[k].dir) continue;
    const status read = list_sorted(*levels[k].dir, listed[k]);
    if (!read.ok()) {
      fail(reports_[levels[k].index], failure{served.rel, 22002, "Could not copy a directory(",
                                              "Could not copy some files or directories(",
                                              quoted(served.path, levels[k].path), read.reason()});
      levels[k].dir.reset();
      levels[k].path.clear();  // neither compared nor counted
      continue;
    }
    drop(listed[k], [this](const std::string& name) { return skipped_in_target(name); });
  }
  std::vector<entry> served_entries;
  const status read = list_sorted(*served.dir, served_entries);
  if (!read.ok()) {
    error_ = "cannot read the served folder " + served.path + ": " + read.reason();
    return;
  }
  drop(served_entries, [this](const std::string& name) { return skipped_served(name); });
  // Extra entries first, so that deleting them makes room (a full disk)
  // before anything is copied.
  for (size_t k = 0; k < levels.size(); ++k) {
    if (levels[k].path.empty()) continue;
    size_t i = 0;
    for (const entry& t : listed[k]) {
      while (i < served_entries.size() && served_entries[i].name < t.name) ++i;
      if (i == served_entries.size() || served_entries[i].name != t.name) {
        extra(served, t, levels[k]);
      }
    }
  }
  positions_.push_back(position{0, served_entries.size()});
  for (const entry& s : served_entries) {
    std::vector<level> children;
    for (size_t k = 0; k < levels.size(); ++k) {
      if (levels[k].path.empty()) continue;
      const std::vector<entry>& theirs = listed[k];
      size_t& i = next[k];
      while (i < theirs.size() && theirs[i].name < s.name) ++i;
      if (i < theirs.size() && theirs[i].name == s.name) {
        visit(served, s, theirs[i++], levels[k], children);
      } else {
        visit(served, s, nothing(s.name), levels[k], children);
      }
    }
    if (s.info.type == entry_type::directory) descend(served, s, children);
    ++positions_.back().index;
  }
  positions_.pop_back();
}

void tree_sync::descend(const served_level& served, const entry& s, std::vector<level>& children) {
  if (children.empty()) return;
  directory dir;
  const status opened = served.dir->open(s.name, dir);
  if (!opened.ok()) {
    error_ = "cannot open the served folder " + served.path + "/" + s.name + ": " + opened.reason();
    return;
  }
  sync_directory(served_level{&dir, served.path + "/" + s.name, join(served.rel, s.name)},
                 children);
  for (const level& l : children) {
    if (l.created && l.dir) keep_folder_attributes(*l.dir, *l.created);
  }
}

void tree_sync::visit(const served_level& served, const entry& s, const entry& t, level& at,
                      std::vector<level>& children) {
  target_report& report = reports_[at.index];
  const std::string rel = join(served.rel, s.name);
  const std::string from = served.path + "/" + s.name;
  const std::string to = at.path + "/" + s.name;
  const entry_type served_type = s.info.type;
  const entry_type target_type = t.info.type;
  ++report.entries;
  if (served_type == entry_type::file) report.bytes += s.info.size;
  tick();
  if (served_type == entry_type::special) {
    ++report.skipped;
    return;
  }
  if (!at.dir) {
    // Beneath a missing folder of a verify: counted, told once at the top.
    ++report.missing;
    ++report.remaining;
    if (served_type == entry_type::directory) {
      children.push_back(level{at.index, std::nullopt, to, {}});
    }
    return;
  }

  if (served_type == entry_type::directory) {
    if (target_type == entry_type::directory) {
      std::optional<directory> dir(std::in_place);
      const status opened = at.dir->open(t.name, *dir);
      if (opened.ok()) {
        children.push_back(level{at.index, std::move(dir), to, {}});
      } else {
        fail(report, failure{rel, 22002, "Could not copy a directory(",
                             "Could not copy some files or directories(", quoted(from, to),
                             opened.reason()});
      }
      return;
    }
    const bool missing = target_type == entry_type::missing;
    difference d{
        missing ? difference_kind::missing : difference_kind::type, rel,
        missing ? "folder" : std::string(type_name(target_type)) + " where a folder should be",
        false};
    if (!options_.apply) {
      note(report, d, false);
      children.push_back(level{at.index, std::nullopt, to, {}});
      return;
    }
    if (!missing && !make_way(*at.dir, t, to, rel, report)) {
      note(report, d, false);
      return;
    }
    std::optional<directory> dir(std::in_place);
    status made = at.dir->make_directory(s.name);
    if (made.ok()) made = at.dir->open(s.name, *dir);
    if (!made.ok()) {
      fail(report, failure{rel, 22001, "Could not create a directory(",
                           "Could not create some directories(", quoted(to), made.reason()});
      note(report, d, false);
      return;
    }
    ++report.made;
    note(report, d, true);
    children.push_back(level{at.index, std::move(dir), to, s.info});
    return;
  }

  // A file or a link.
  difference d{difference_kind::missing, rel, type_name(served_type), false};
  if (target_type == entry_type::missing) {
    // as set
  } else if (target_type != served_type) {
    d.kind = difference_kind::type;
    d.detail =
        std::string(type_name(target_type)) + " where a " + type_name(served_type) + " should be";
  } else {
    status unreadable;
    d.kind = difference_kind::different;
    d.detail = compare(*served.dir, s, *at.dir, t, options_.checksum, unreadable);
    if (!unreadable.ok()) {
      fail(report, failure{rel, 22005, "Could not create a file(", "Could not create some files(",
                           quoted(from, to), unreadable.reason()});
      return;
    }
    if (d.detail.empty()) return;
  }
  if (!options_.apply) {
    note(report, d, false);
    return;
  }
  if (target_type == entry_type::directory && !make_way(*at.dir, t, to, rel, report)) {
    note(report, d, false);
    return;
  }
  const copied result = copy(*served.dir, *at.dir, s, from, to, d, report);
  if (result != copied::gone) note(report, d, result == copied::repaired);
}

// Removes the target's entry that stands where the served tree has one of
// another kind. A folder that holds anything goes only with --delete: its
// contents are extra entries.
bool tree_sync::make_way(const directory& parent, const entry& t, const std::string& path,
                         const std::string& rel, target_report& report) {
  if (t.info.type == entry_type::directory && !options_.remove_extras) {
    return parent.remove_directory(t.name).ok();
  }
  return remove(parent, t, path, rel, report);
}

// Deletes the target's entry at path (a folder with all in it), reporting a
// failure as replication's DELETE would.
bool tree_sync::remove(const directory& parent, const entry& t, const std::string& path,
                       const std::string& rel, target_report& report) {
  if (t.info.type == entry_type::directory) {
    const tree_status removed = fileutil::delete_tree(parent, t.name, path);
    if (removed.ok()) {
      ++report.deleted;
      return true;
    }
    // Gone meanwhile (the server's replication deleted it): as asked.
    if (look_up(parent, t.name).info.type == entry_type::missing) return true;
    fail(report, failure{rel, 22006, "Could not delete a directory(",
                         "Could not delete some files or directories(",
                         quoted(path) + " " + removed.step, removed.cause.reason()});
    return false;
  }
  const status removed = parent.remove_file(t.name);
  if (removed.ok()) {
    ++report.deleted;
    return true;
  }
  if (look_up(parent, t.name).info.type == entry_type::missing) return true;
  fail(report,
       failure{rel, 22007, "Could not delete a file(",
               "Could not delete some files or directories(", quoted(path), removed.reason()});
  return false;
}

// Copies the served file or link s into target, and looks at the served
// entry again afterwards: a copy taken while the file was being written may
// hold parts of two versions, so a file that changed is copied again, up
// to copy_attempts times, and then left as a difference.
//
// A write stamps the file's change time with the kernel's coarse clock
// (and, unlike the modification time, no one can set it), so two writes
// within one tick leave the same time. A file last changed before the tick
// in which the copy began would show any write during the copy; one
// changed in that tick or later might not, and is copied again once the
// tick has passed.
tree_sync::copied tree_sync::copy(const directory& served, const directory& target, const entry& s,
                                  const std::string& from, const std::string& to, difference& d,
                                  target_report& report) {
  entry_info before = s.info;
  for (int attempt = 1;; ++attempt) {
    const ravlin_platform::file_time began = file_clock();
    const status result = served.copy_file(s.name, target, s.name, true);
    if (result.ok() && observer_ != nullptr) observer_->on_copied(report, d.path);
    const entry_info after = look_up(served, s.name).info;
    if (result.ok() && same_version(before, after) && !may_hide_a_write(after.changed, began)) {
      ++report.copied;
      report.bytes_copied += after.type == entry_type::file ? after.size : 0;
      tick();  // copies are the slow part: let the display move
      return copied::repaired;
    }
    if (after.type != s.info.type) {
      // Deleted (or made another kind) since it was listed: the server is
      // live, and its own replication takes care of the targets. A copy
      // of what the server no longer has must not stay behind.
      if (result.ok() && after.type == entry_type::missing) target.remove_file(s.name);
      ++report.skipped;
      return copied::gone;
    }
    if (!result.ok()) {
      fail(report, failure{d.path, 22005, "Could not create a file(",
                           "Could not create some files(", quoted(from, to), result.reason()});
      return copied::failed;
    }
    if (attempt == copy_attempts) {
      d.detail += "; changed while copied, " + std::to_string(copy_attempts) + " times";
      return copied::left;
    }
    // A moment for a writer to finish, and for the clock to tick on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    before = after;
  }
}

void tree_sync::extra(const served_level& served, const entry& t, level& at) {
  target_report& report = reports_[at.index];
  if (!at.dir) return;
  const std::string rel = join(served.rel, t.name);
  const std::string path = at.path + "/" + t.name;
  // Uploaded (and mirrored) since the targets were listed, or deleted from
  // the target by the server's replication meanwhile: no extra. Looked at
  // again right before it is told or deleted, as the time since the
  // listing may be long.
  if (look_up(*served.dir, t.name).info.type != entry_type::missing) return;
  if (look_up(*at.dir, t.name).info.type == entry_type::missing) return;
  difference d{difference_kind::extra, rel, type_name(t.info.type), false};
  if (!options_.apply || !options_.remove_extras) {
    note(report, d, false);
    return;
  }
  note(report, d, remove(*at.dir, t, path, rel, report));
}

void tree_sync::note(target_report& report, difference d, bool repaired) {
  switch (d.kind) {
    case difference_kind::missing:
      ++report.missing;
      break;
    case difference_kind::extra:
      ++report.extra;
      break;
    case difference_kind::different:
      ++report.different;
      break;
    case difference_kind::type:
      ++report.type;
      break;
  }
  d.repaired = repaired;
  if (repaired) {
    ++report.repaired;
  } else {
    ++report.remaining;
  }
  report.differences.push_back(std::move(d));
  if (observer_ != nullptr) observer_->on_difference(report, report.differences.back());
}

void tree_sync::fail(target_report& report, failure f) {
  report.failures.push_back(std::move(f));
  if (observer_ != nullptr) observer_->on_failure(report, report.failures.back());
}

void tree_sync::tick() {
  if (observer_ != nullptr && ++ticks_ % 32 == 0) observer_->on_progress(reports_, done());
}

double tree_sync::done() const {
  // Each level splits its parent's share evenly among its entries.
  double part = 0;
  double share = 1;
  for (const position& p : positions_) {
    if (p.count == 0) break;
    share /= static_cast<double>(p.count);
    part += share * static_cast<double>(p.index);
  }
  return part;
}

}  // namespace sync
}  // namespace ravlin
