// fileutil: the folder-tree operations replication and the folder listing
// need on top of the platform's directory layer (platform/directory.h).
//
// The tree operations walk by open folder: each subfolder is opened from
// its parent without following a link, so a folder swapped for a link
// while a tree is copied or deleted cannot lead them anywhere else. A link
// inside a tree is copied or deleted as a link. A special file (FIFO,
// socket, device) in a tree fails the copy, naming it; a folder that cannot
// be read to its end fails the operation rather than passing as complete.
//
// A walk holds the folders of one level open at a time, however deep the
// tree: going back up it reopens the parent and checks that it is the
// folder it left (one moved meanwhile fails the walk).
#ifndef RAVLIN_ENGINE_FILEUTIL_H
#define RAVLIN_ENGINE_FILEUTIL_H

#include <functional>
#include <list>
#include <string>

#include "platform/directory.h"
#include "platform/status.h"

namespace ravlin {

// How a tree operation ended: ok, or its first failing step. step names the
// step and its paths ("CopyFile:" src " -> " dst, "CreateDirectory:",
// "DeleteFile:", "RemoveDirectory:", "ReadDirectory:", "OpenDirectory:"
// followed by a path, or "Link:" and the path of a link met where a folder
// was expected); cause is the file layer's status of that step, with the
// system's reason.
struct tree_status {
  std::string step;
  ravlin_platform::status cause;

  bool ok() const { return cause.ok(); }
};

namespace fileutil {

using ravlin_platform::directory;

// Paths in messages are the caller's display paths joined with the
// platform's separator (directory.h).
std::string joined(const std::string& display, const std::string& name);

// Copies folder name in from (shown as from_display) to to_name in to:
// to_name is created when missing, and what it already holds is kept
// unless the source has an entry of the same name (files are replaced,
// folders merged). Entries whose name leave_out accepts (at any depth) are
// not copied.
using name_filter = std::function<bool(const std::string&)>;
tree_status copy_tree(const directory& from, const std::string& name,
                      const std::string& from_display, const directory& to,
                      const std::string& to_name, const std::string& to_display,
                      const name_filter& leave_out = nullptr);
// Makes folder name in parent (shown as display) unless a folder stands
// there: the copy of a folder without what it holds.
tree_status make_folder(const directory& parent, const std::string& name,
                        const std::string& display);
// Gives each file below folder to_name in to the modification time of the
// file at the same place below folder name in from, where both are regular
// files of one size: a mirror's copy takes the time the server gave its own
// copy. Folders to_name lacks are passed over; nothing fails.
void take_times(const directory& from, const std::string& name, const directory& to,
                const std::string& to_name);
// Deletes folder name in parent (shown as display) with everything in it.
tree_status delete_tree(const directory& parent, const std::string& name,
                        const std::string& display);

// The same by path, for callers outside a target. copy_tree copies the
// contents of source into destination (created one level deep when
// missing; a missing source copies nothing); delete_tree of a missing
// folder is no error.
tree_status copy_tree(const std::string& source, const std::string& destination);
tree_status delete_tree(const std::string& directory);
// Appends the names of directory's subfolders, without "." and "..".
void list_directories(const std::string& directory, std::list<std::string>& names);

}  // namespace fileutil
}  // namespace ravlin

#endif
