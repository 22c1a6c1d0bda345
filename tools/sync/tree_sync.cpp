// The merge walk and the repairs of tree_sync.
#include "tree_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>

#include "settings/exclusion.h"

namespace ravlin {
namespace sync {

// One target at one folder level of the walk.
struct tree_sync::level {
  size_t index;                  // into reports_
  std::optional<directory> dir;  // none while the folder is missing (a verify)
  std::string path;              // the folder in the target
  std::optional<entry> created;  // the served folder's entry, when we made it
};

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }
std::string quoted(const std::string& from, const std::string& to) {
  return quoted(from) + " -> " + quoted(to);
}
std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
  return text;
}

// What differs between two files or two links of the same name; empty when
// nothing does.
std::string compare(const directory& served, const entry& s, const directory& target,
                    const entry& t, bool checksum, int& error) {
  if (s.kind == entry_kind::link) {
    return served.link_text(s.name) == target.link_text(t.name) ? "" : "link text";
  }
  if (s.size != t.size) return "size " + std::to_string(t.size) + " -> " + std::to_string(s.size);
  if (s.mode != t.mode) return "mode " + octal(t.mode) + " -> " + octal(s.mode);
  if (checksum) return served.same_contents(s.name, target, t.name, error) ? "" : "contents";
  if (s.mtime.tv_sec != t.mtime.tv_sec || s.mtime.tv_nsec != t.mtime.tv_nsec) {
    return "modification time";
  }
  return "";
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

// The clock the kernel stamps modification times with: its coarse tick.
struct timespec file_clock() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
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
    if (i == rel.size() || rel[i] == '/' || rel[i] == '\\') {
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
  int error = 0;
  served = directory::open_root(served_root_, error);
  if (!served) {
    error_ = "cannot open the served folder " + served_root_ + ": " + std::strerror(error);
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
    std::optional<directory> dir = directory::open_root(r.root, error);
    if (!dir) {
      r.reachable = false;
      r.error = std::string("cannot open the target folder: ") + std::strerror(error);
      continue;
    }
    // A repair that could not write would fail at every entry: one look
    // at the top says so once.
    if (options_.apply && (error = dir->probe_writable()) != 0) {
      r.reachable = false;
      r.unwritable = true;
      r.error = std::string("cannot write in the target folder: ") + std::strerror(error);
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
      const entry s = served_dir->look_up(segments[i]);
      const bool last = i + 1 == segments.size() || s.kind != entry_kind::directory;
      std::vector<level> children;
      for (level& at : *levels) {
        const entry t = at.dir ? at.dir->look_up(segments[i]) : entry{segments[i]};
        if (s.kind == entry_kind::missing) {
          if (t.kind != entry_kind::missing) extra(here, t, at);
        } else {
          visit(here, s, t, at, children);
        }
      }
      if (s.kind != entry_kind::directory) break;
      if (last) {
        descend(here, s, children);
        break;
      }
      int error = 0;
      std::optional<directory> next = served_dir->open_child(s.name, error);
      if (!next) break;
      served_dirs.push_back(std::make_unique<directory>(std::move(*next)));
      served_dir = served_dirs.back().get();
      served_path += "/" + s.name;
      rel = join(rel, s.name);
      level_stack.push_back(std::move(children));
      levels = &level_stack.back();
    }
    // Folders made on the way get their times once nothing more goes in.
    for (auto it = level_stack.rbegin(); it != level_stack.rend(); ++it) {
      for (const level& l : *it) {
        if (l.created && l.dir) keep_directory_attributes(*l.dir, *l.created);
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
    if (int error = levels[k].dir->list(listed[k])) {
      fail(reports_[levels[k].index],
           failure{served.rel, 22002, "Could not copy a directory(",
                   "Could not copy some files or directories(", quoted(served.path, levels[k].path),
                   std::strerror(error)});
      levels[k].dir.reset();
      levels[k].path.clear();  // neither compared nor counted
      continue;
    }
    drop(listed[k], [this](const std::string& name) { return skipped_in_target(name); });
  }
  std::vector<entry> served_entries;
  if (int error = served.dir->list(served_entries)) {
    error_ = "cannot read the served folder " + served.path + ": " + std::strerror(error);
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
        visit(served, s, entry{s.name}, levels[k], children);
      }
    }
    if (s.kind == entry_kind::directory) descend(served, s, children);
    ++positions_.back().index;
  }
  positions_.pop_back();
}

void tree_sync::descend(const served_level& served, const entry& s, std::vector<level>& children) {
  if (children.empty()) return;
  int error = 0;
  std::optional<directory> dir = served.dir->open_child(s.name, error);
  // A name the file layer reads as a path ("a\b") reaches no folder of a
  // target: its copy was already told as missing or failed.
  if (!dir && error == EINVAL) return;
  if (!dir) {
    error_ =
        "cannot open the served folder " + served.path + "/" + s.name + ": " + std::strerror(error);
    return;
  }
  sync_directory(served_level{&*dir, served.path + "/" + s.name, join(served.rel, s.name)},
                 children);
  for (const level& l : children) {
    if (l.created && l.dir) keep_directory_attributes(*l.dir, *l.created);
  }
}

void tree_sync::visit(const served_level& served, const entry& s, const entry& t, level& at,
                      std::vector<level>& children) {
  target_report& report = reports_[at.index];
  const std::string rel = join(served.rel, s.name);
  const std::string from = served.path + "/" + s.name;
  const std::string to = at.path + "/" + s.name;
  ++report.entries;
  if (s.kind == entry_kind::file) report.bytes += s.size;
  tick();
  if (s.kind == entry_kind::other) {
    ++report.skipped;
    return;
  }
  if (!at.dir) {
    // Beneath a missing folder of a verify: counted, told once at the top.
    ++report.missing;
    ++report.remaining;
    if (s.kind == entry_kind::directory) children.push_back(level{at.index, std::nullopt, to, {}});
    return;
  }

  if (s.kind == entry_kind::directory) {
    if (t.kind == entry_kind::directory) {
      int error = 0;
      std::optional<directory> dir = at.dir->open_child(t.name, error);
      if (dir) {
        children.push_back(level{at.index, std::move(dir), to, {}});
      } else {
        fail(report, failure{rel, 22002, "Could not copy a directory(",
                             "Could not copy some files or directories(", quoted(from, to),
                             std::strerror(error)});
      }
      return;
    }
    difference d{t.kind == entry_kind::missing ? difference_kind::missing : difference_kind::type,
                 rel,
                 t.kind == entry_kind::missing
                     ? "folder"
                     : std::string(kind_name(t.kind)) + " where a folder should be",
                 false};
    if (!options_.apply) {
      note(report, d, false);
      children.push_back(level{at.index, std::nullopt, to, {}});
      return;
    }
    if (t.kind != entry_kind::missing && !make_way(*at.dir, t, to, rel, report)) {
      note(report, d, false);
      return;
    }
    write_result made = make_directory(*at.dir, s.name);
    int error = 0;
    std::optional<directory> dir;
    if (made.ok) dir = at.dir->open_child(s.name, error);
    if (!dir) {
      fail(report, failure{rel, 22001, "Could not create a directory(",
                           "Could not create some directories(", quoted(to),
                           made.ok ? std::strerror(error) : made.reason});
      note(report, d, false);
      return;
    }
    ++report.made;
    note(report, d, true);
    children.push_back(level{at.index, std::move(dir), to, s});
    return;
  }

  // A file or a link.
  difference d{difference_kind::missing, rel, kind_name(s.kind), false};
  if (t.kind == entry_kind::missing) {
    // as set
  } else if (t.kind != s.kind) {
    d.kind = difference_kind::type;
    d.detail = std::string(kind_name(t.kind)) + " where a " + kind_name(s.kind) + " should be";
  } else {
    int error = 0;
    d.kind = difference_kind::different;
    d.detail = compare(*served.dir, s, *at.dir, t, options_.checksum, error);
    if (error != 0) {
      fail(report, failure{rel, 22005, "Could not create a file(", "Could not create some files(",
                           quoted(from, to), std::strerror(error)});
      return;
    }
    if (d.detail.empty()) return;
  }
  if (!options_.apply) {
    note(report, d, false);
    return;
  }
  if (t.kind == entry_kind::directory && !make_way(*at.dir, t, to, rel, report)) {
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
  // A folder that is not empty is left for --delete.
  if (t.kind == entry_kind::directory && !options_.remove_extras) {
    return remove_empty_directory(parent, t.name).ok;
  }
  return remove(parent, t, path, rel, report);
}

// Deletes the target's entry at path (a folder with all in it), reporting a
// failure as replication's DELETE would.
bool tree_sync::remove(const directory& parent, const entry& t, const std::string& path,
                       const std::string& rel, target_report& report) {
  const bool folder = t.kind == entry_kind::directory;
  const write_result removed =
      folder ? remove_tree(parent, t.name, path) : remove_file(parent, t.name);
  if (removed.ok) {
    ++report.deleted;
    return true;
  }
  // Gone meanwhile (the server's replication deleted it): as asked.
  if (parent.look_up(t.name).kind == entry_kind::missing) return true;
  if (folder) {
    fail(report, failure{rel, 22006, "Could not delete a directory(",
                         "Could not delete some files or directories(",
                         quoted(path) + " " + removed.detail, removed.reason});
  } else {
    fail(report,
         failure{rel, 22007, "Could not delete a file(",
                 "Could not delete some files or directories(", quoted(path), removed.reason});
  }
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
  entry before = s;
  for (int attempt = 1;; ++attempt) {
    const struct timespec began = file_clock();
    const write_result result = copy_file(served, s.name, target);
    if (result.ok && observer_ != nullptr) observer_->on_copied(report, d.path);
    const entry after = served.look_up(s.name);
    if (result.ok && same_version(before, after) && earlier(after.ctime, began)) {
      ++report.copied;
      report.bytes_copied += after.kind == entry_kind::file ? after.size : 0;
      tick();  // copies are the slow part: let the display move
      return copied::repaired;
    }
    if (after.kind != s.kind) {
      // Deleted (or made another kind) since it was listed: the server is
      // live, and its own replication takes care of the targets. A copy
      // of what the server no longer has must not stay behind.
      if (result.ok && after.kind == entry_kind::missing) remove_file(target, s.name);
      ++report.skipped;
      return copied::gone;
    }
    if (!result.ok) {
      fail(report, failure{d.path, 22005, "Could not create a file(",
                           "Could not create some files(", quoted(from, to), result.reason});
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
  if (served.dir->look_up(t.name).kind != entry_kind::missing) return;
  if (at.dir->look_up(t.name).kind == entry_kind::missing) return;
  difference d{difference_kind::extra, rel, kind_name(t.kind), false};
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
