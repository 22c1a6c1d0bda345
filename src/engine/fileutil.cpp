// Folder trees on top of the platform's directory layer; see fileutil.h.
#include "engine/fileutil.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace ravlin {
namespace {

using ravlin_platform::copy_source;
using ravlin_platform::directory;
using ravlin_platform::directory_entry;
using ravlin_platform::entry_info;
using ravlin_platform::entry_type;
using ravlin_platform::status;

tree_status failed(const char* step, const std::string& path, status cause) {
  return tree_status{step + path, std::move(cause)};
}

// Opens folder name below parent; a link there is reported as one.
tree_status open_folder(const directory& parent, const std::string& name,
                        const std::string& display, directory& folder) {
  const status opened = parent.open(name, folder);
  if (opened.ok()) return tree_status{};
  if (opened.code() == ERROR_CANT_RESOLVE_FILENAME) return failed("Link:", display, opened);
  return failed("OpenDirectory:", display, opened);
}

// The folder above folder, which must be the one the walk came down from
// (known by its identity): one moved meanwhile ends the walk.
tree_status back_up(directory& folder, const entry_info& expected, const std::string& display) {
  directory parent;
  status opened = folder.open_parent(parent);
  entry_info found;
  if (opened.ok()) opened = parent.describe(found);
  if (opened.ok() && (found.volume != expected.volume || found.id != expected.id)) {
    opened = status::refusal(ERROR_PATH_NOT_FOUND, "the folder was moved while it was walked",
                             parent.path());
  }
  if (!opened.ok()) return failed("OpenDirectory:", display, opened);
  folder = std::move(parent);
  return tree_status{};
}

// One folder of a walk: what it holds (read once, whole), how far the walk
// has come, the folders' identities (to check on the way back up) and the
// paths shown in messages.
struct level {
  std::string name;  // in the folder above
  std::vector<directory_entry> entries;
  std::size_t next = 0;
  entry_info source_id;
  entry_info target_id;
  std::string source_display;
  std::string target_display;
};

tree_status read_level(const directory& folder, const std::string& display, level& out) {
  const status listed = folder.list_types(out.entries);
  if (!listed.ok()) return failed("ReadDirectory:", display, listed);
  const status described = folder.describe(out.source_id);
  if (!described.ok()) return failed("OpenDirectory:", display, described);
  out.source_display = display;
  return tree_status{};
}

// The folder to_name in to, made when something else or nothing is there
// (what is there is replaced by the caller beforehand when it must go).
tree_status open_or_make(const directory& to, const std::string& to_name,
                         const std::string& to_display, directory& out) {
  entry_info existing;
  status looked = to.stat(to_name, existing);
  if (looked.ok() && existing.type != entry_type::directory) looked = to.make_directory(to_name);
  if (!looked.ok()) return failed("CreateDirectory:", to_display, looked);
  return open_folder(to, to_name, to_display, out);
}

void leave_out_of(level& l, const fileutil::name_filter& leave_out) {
  if (!leave_out) return;
  l.entries.erase(std::remove_if(l.entries.begin(), l.entries.end(),
                                 [&](const directory_entry& e) { return leave_out(e.name); }),
                  l.entries.end());
}

// How a walk of two trees side by side treats them: whether it makes the
// target's folders (a copy) or passes over the folders the target lacks,
// what it leaves out, and what it does with each other entry.
struct pair_walk {
  bool make_folders;
  const fileutil::name_filter& leave_out;
  std::function<tree_status(const directory& source, const directory& target,
                            const directory_entry& entry, const level& here)>
      each_file;
};

// Descends from source and target (the current level) into folder name;
// when the walk does not make folders and the target has none of that
// name, stays where it is.
tree_status walk_down(directory& source, directory& target, const std::string& name,
                      std::vector<level>& levels, const pair_walk& how) {
  const level& here = levels.back();
  const std::string source_display = fileutil::joined(here.source_display, name);
  const std::string target_display = fileutil::joined(here.target_display, name);
  directory source_child, target_child;
  if (!how.make_folders) {
    entry_info there;
    if (!target.stat(name, there).ok() || there.type != entry_type::directory) {
      return tree_status{};
    }
  }
  tree_status result = open_folder(source, name, source_display, source_child);
  if (result.ok()) result = open_or_make(target, name, target_display, target_child);
  level below;
  if (result.ok()) result = read_level(source_child, source_display, below);
  if (!result.ok()) return result;
  leave_out_of(below, how.leave_out);
  const status described = target_child.describe(below.target_id);
  if (!described.ok()) return failed("OpenDirectory:", target_display, described);
  below.target_display = target_display;
  below.name = name;
  levels.push_back(std::move(below));
  source = std::move(source_child);
  target = std::move(target_child);
  return tree_status{};
}

tree_status delete_down(directory& folder, const std::string& name, std::vector<level>& levels) {
  const std::string display = fileutil::joined(levels.back().source_display, name);
  directory child;
  tree_status result = open_folder(folder, name, display, child);
  level below;
  if (result.ok()) result = read_level(child, display, below);
  if (!result.ok()) return result;
  below.name = name;
  levels.push_back(std::move(below));
  folder = std::move(child);
  return tree_status{};
}

// Copies the file or link entry of source into target, replacing what is
// there (what the listing said it was spares a look before it is opened).
status copy_entry_file(const directory& source, const directory_entry& entry,
                       const directory& target) {
  copy_source file;
  const status opened = copy_source::open(source, entry.name, file, entry.info.type);
  if (!opened.ok()) return opened;
  return file.copy_to(target, entry.name, true);
}

// Walks folder name in from and to_name in to side by side, one level's
// folders open at a time.
tree_status walk_pair(const directory& from, const std::string& name,
                      const std::string& from_display, const directory& to,
                      const std::string& to_name, const std::string& to_display,
                      const pair_walk& how) {
  directory source, target;
  tree_status result = open_folder(from, name, from_display, source);
  if (result.ok()) {
    result = how.make_folders ? open_or_make(to, to_name, to_display, target)
                              : open_folder(to, to_name, to_display, target);
  }
  std::vector<level> levels(1);
  if (result.ok()) result = read_level(source, from_display, levels.back());
  if (!result.ok()) return result;
  leave_out_of(levels.back(), how.leave_out);
  const status described = target.describe(levels.back().target_id);
  if (!described.ok()) return failed("OpenDirectory:", to_display, described);
  levels.back().target_display = to_display;
  while (!levels.empty()) {
    level& here = levels.back();
    if (here.next == here.entries.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      result = back_up(source, levels.back().source_id, levels.back().source_display);
      if (result.ok())
        result = back_up(target, levels.back().target_id, levels.back().target_display);
      if (!result.ok()) return result;
      continue;
    }
    const directory_entry& entry = here.entries[here.next++];
    if (entry.info.type == entry_type::directory) {
      result = walk_down(source, target, entry.name, levels, how);
    } else {
      result = how.each_file(source, target, entry, here);
    }
    if (!result.ok()) return result;
  }
  return tree_status{};
}

// The folder part and the last name of a path written with '\' or '/'.
void split_last(const std::string& path, std::string& parent, std::string& name) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  const std::string::size_type slash = p.find_last_of("\\/");
  parent = slash == std::string::npos ? "." : slash == 0 ? p.substr(0, 1) : p.substr(0, slash);
  name = slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

namespace fileutil {

std::string joined(const std::string& display, const std::string& name) {
  return display + ravlin_platform::path_separator + name;
}

tree_status copy_tree(const directory& from, const std::string& name,
                      const std::string& from_display, const directory& to,
                      const std::string& to_name, const std::string& to_display,
                      const name_filter& leave_out) {
  const pair_walk copy{true, leave_out,
                       [](const directory& source, const directory& target,
                          const directory_entry& entry, const level& here) {
                         // Files, and links as links; a special file is refused by name.
                         const status copied = copy_entry_file(source, entry, target);
                         if (copied.ok()) return tree_status{};
                         return tree_status{"CopyFile:" + joined(here.source_display, entry.name) +
                                                " -> " + joined(here.target_display, entry.name),
                                            copied};
                       }};
  return walk_pair(from, name, from_display, to, to_name, to_display, copy);
}

void take_times(const directory& from, const std::string& name, const directory& to,
                const std::string& to_name) {
  const name_filter nothing;
  const pair_walk times{
      false, nothing,
      [](const directory& source, const directory& target, const directory_entry& entry,
         const level&) {
        entry_info served, there;
        if (entry.info.type == entry_type::file && source.stat(entry.name, served).ok() &&
            served.type == entry_type::file && target.stat(entry.name, there).ok() &&
            there.type == entry_type::file && there.size == served.size) {
          target.set_modified(entry.name, served.modified);
        }
        return tree_status{};
      }};
  walk_pair(from, name, joined(from.path(), name), to, to_name, joined(to.path(), to_name), times);
}

tree_status make_folder(const directory& parent, const std::string& name,
                        const std::string& display) {
  directory made;
  return open_or_make(parent, name, display, made);
}

tree_status delete_tree(const directory& parent, const std::string& name,
                        const std::string& display) {
  directory folder;
  tree_status result = open_folder(parent, name, display, folder);
  std::vector<level> levels(1);
  if (result.ok()) result = read_level(folder, display, levels.back());
  if (!result.ok()) return result;
  while (!levels.empty()) {
    level& here = levels.back();
    if (here.next < here.entries.size()) {
      const directory_entry& entry = here.entries[here.next++];
      if (entry.info.type == entry_type::directory) {
        result = delete_down(folder, entry.name, levels);
      } else {
        // Read-only files are not made writable: they stop the deletion.
        const status removed = folder.remove_file(entry.name);
        if (!removed.ok())
          result = failed("DeleteFile:", joined(here.source_display, entry.name), removed);
      }
      if (!result.ok()) return result;
      continue;
    }
    // This folder is empty now: back to the one holding it, which removes it.
    const std::string emptied = here.source_display;
    const std::string emptied_name = here.name;
    levels.pop_back();
    if (levels.empty()) break;
    result = back_up(folder, levels.back().source_id, levels.back().source_display);
    if (!result.ok()) return result;
    const status removed = folder.remove_directory(emptied_name);
    if (!removed.ok()) return failed("RemoveDirectory:", emptied, removed);
  }
  folder = directory();  // closed before it is removed
  const status removed = parent.remove_directory(name);
  if (!removed.ok()) return failed("RemoveDirectory:", display, removed);
  return tree_status{};
}

tree_status copy_tree(const std::string& source, const std::string& destination) {
  std::string from_parent, from_name, to_parent, to_name;
  split_last(source, from_parent, from_name);
  split_last(destination, to_parent, to_name);
  directory from, to;
  const status target = directory::open_root(to_parent, to);
  if (!target.ok()) return failed("CreateDirectory:", destination, target);
  entry_info info;
  if (!directory::open_root(from_parent, from).ok() || !from.stat(from_name, info).ok() ||
      info.type != entry_type::directory) {
    // Nothing to copy; the destination is still made, as a copy of an
    // empty folder would.
    directory made;
    return open_or_make(to, to_name, destination, made);
  }
  return copy_tree(from, from_name, source, to, to_name, destination);
}

tree_status delete_tree(const std::string& path) {
  std::string parent_path, name;
  split_last(path, parent_path, name);
  directory parent;
  entry_info info;
  if (!directory::open_root(parent_path, parent).ok()) return tree_status{};
  if (!parent.stat(name, info).ok() || info.type == entry_type::missing) return tree_status{};
  return delete_tree(parent, name, path);
}

void list_directories(const std::string& path, std::list<std::string>& names) {
  directory folder;
  std::vector<directory_entry> entries;
  if (!directory::open_root(path, folder).ok() || !folder.list(entries).ok()) return;
  for (const directory_entry& entry : entries) {
    if (entry.info.type == entry_type::directory) names.push_back(entry.name);
  }
}

}  // namespace fileutil
}  // namespace ravlin
