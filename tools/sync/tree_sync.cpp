// The merge walk and the repairs of tree_sync.
#include "tree_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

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
    levels.push_back(level{i, std::move(dir), r.root, std::nullopt});
  }
  // A repair that cannot reach a target failed it: its row tells why.
  for (target_report& r : reports_) {
    if (r.reachable || !options_.apply) continue;
    fail(r, failure{"", 22002, "Could not copy a directory(",
                    "Could not copy some files or directories(",
                    quoted(served_root_, r.root) + " " + r.error, r.error});
  }
  return true;
}

bool tree_sync::run_all() {
  std::optional<directory> served;
  std::vector<level> levels;
  if (!open_roots(served, levels)) return false;
  sync_directory(served_level{&*served, served_root_, ""}, levels);
  if (observer_ != nullptr) observer_->on_progress(reports_);
  return error_.empty();
}

bool tree_sync::run_paths(const std::vector<std::string>& paths) {
  if (std::find(paths.begin(), paths.end(), "") != paths.end()) return run_all();
  std::optional<directory> root;
  std::vector<level> root_levels;
  if (!open_roots(root, root_levels)) return false;
  for (const std::string& path : paths) {
    const std::vector<std::string> segments = path_segments(path);
    if (segments.empty()) continue;
    // Walk down to the named entry, making the folders on the way as any
    // other missing folder, then compare the entry with all beneath it.
    std::vector<std::unique_ptr<directory>> served_dirs;
    std::vector<std::vector<level>> level_stack;
    const directory* served_dir = &*root;
    std::string served_path = served_root_;
    std::string rel;
    std::vector<level>* levels = &root_levels;
    for (size_t i = 0; i < segments.size(); ++i) {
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
  }
  if (observer_ != nullptr) observer_->on_progress(reports_);
  return error_.empty();
}

void tree_sync::sync_directory(const served_level& served, std::vector<level>& levels) {
  std::vector<entry> served_entries;
  if (int error = served.dir->list(served_entries)) {
    error_ = "cannot read the served folder " + served.path + ": " + std::strerror(error);
    return;
  }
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
    }
  }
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
  }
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
  const uint64_t before = report.failures.size();
  copy(*served.dir, *at.dir, s, from, to, rel, report);
  note(report, d, report.failures.size() == before);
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
  if (removed.ok) return true;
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

void tree_sync::copy(const directory& served, const directory& target, const entry& s,
                     const std::string& from, const std::string& to, const std::string& rel,
                     target_report& report) {
  write_result copied = copy_file(served, s.name, target);
  if (copied.ok) {
    report.bytes_copied += s.kind == entry_kind::file ? s.size : 0;
    return;
  }
  // Deleted from the served tree since it was listed (the server is live):
  // not a failure; its own replication takes care of the targets.
  if (served.look_up(s.name).kind == entry_kind::missing) {
    ++report.skipped;
    return;
  }
  fail(report, failure{rel, 22005, "Could not create a file(", "Could not create some files(",
                       quoted(from, to), copied.reason});
}

void tree_sync::extra(const served_level& served, const entry& t, level& at) {
  target_report& report = reports_[at.index];
  if (!at.dir) return;
  const std::string rel = join(served.rel, t.name);
  const std::string path = at.path + "/" + t.name;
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
  if (observer_ != nullptr && ++ticks_ % 512 == 0) observer_->on_progress(reports_);
}

}  // namespace sync
}  // namespace ravlin
