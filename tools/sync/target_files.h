// The file operations ravlin-sync makes on the served tree and the targets.
//
// This is the one seam between the tool and the file layer. Every folder is
// a platform directory (platform/directory.h): a root is opened once, each
// folder below it from its parent without following a link, and every
// write names one entry of an open folder. So a folder swapped for a link
// between the walk's look and the repair's write cannot lead the write out
// of the target: it lands in the folder that was opened, wherever that now
// is. The copies are the layer's (written under no name, appearing whole,
// mode and modification time kept), as replication's are, so a target
// repaired by this tool looks exactly like one written by the module.
// Reading adds what the layer does not tell (size, mode, times) with
// fstatat on the open folder, never following a link.
#ifndef RAVLIN_TOOLS_SYNC_TARGET_FILES_H
#define RAVLIN_TOOLS_SYNC_TARGET_FILES_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/directory.h"

namespace ravlin {
namespace sync {

enum class entry_kind { missing, file, directory, link, other };

const char* kind_name(entry_kind kind);

// One directory entry as lstat describes it.
struct entry {
  std::string name;
  entry_kind kind = entry_kind::missing;
  mode_t mode = 0;  // permission bits only
  uint64_t size = 0;
  struct timespec mtime {};
  // What tells one version of a file from the next: the inode (a file
  // replaced by rename is another one) and its last change.
  uint64_t device = 0;
  uint64_t inode = 0;
  struct timespec ctime {};
};

// Whether a and b describe the same version of one entry: nothing was
// written to it, and it was not replaced, between the two looks.
bool same_version(const entry& a, const entry& b);

// An open directory, owned; reached from its parent without following a
// link, so a walk never leaves the tree it started in.
class directory {
 public:
  // The configured root itself may be a link (an admin's choice); nothing
  // below it is followed. Sets error (errno) when it cannot be opened.
  static std::optional<directory> open_root(const std::string& path, int& error);

  // The subdirectory name; none when it is not a real directory (a link to
  // one included), cannot be opened, or has a name the file layer cannot
  // take as one entry (error says why).
  std::optional<directory> open_child(const std::string& name, int& error) const;
  // Every entry but "." and "..", sorted by name (byte order). 0 or errno.
  int list(std::vector<entry>& entries) const;
  // The entry name itself; kind missing when there is none.
  entry look_up(const std::string& name) const;
  // The text of the link name; empty when it cannot be read.
  std::string link_text(const std::string& name) const;
  // 0 when a file may be created in this folder, else the errno that
  // refuses it (a read-only file system, no permission).
  int probe_writable() const;
  // Whether the regular files name here and other_name in other hold the
  // same bytes. error is set when either cannot be read.
  bool same_contents(const std::string& name, const directory& other, const std::string& other_name,
                     int& error) const;

  // The layer's folder, for the writes below.
  const ravlin_platform::directory& layer() const { return layer_; }

 private:
  explicit directory(ravlin_platform::directory layer) : layer_(std::move(layer)) {}
  int fd() const { return layer_.descriptor(); }

  ravlin_platform::directory layer_;
};

// The outcome of one write: success, or the file layer's error code (a
// Windows code, as GetLastError gives it) and its text.
struct write_result {
  bool ok = true;
  uint32_t code = 0;
  std::string reason;  // empty on success
  std::string detail;  // a tree operation's own message ("DeleteFile:" path)
  static write_result success() { return {}; }
};

// The writes, each on one entry of an open folder. A name holding '/' or
// '\' is refused (ERROR_INVALID_NAME): the file layer reads both as
// separators, and must never be led one folder further than the name says.
//
// Copies the file or link name of from to the same name in to, replacing
// what is there (a folder or read-only file there is refused).
write_result copy_file(const directory& from, const std::string& name, const directory& to);
write_result make_directory(const directory& parent, const std::string& name);
write_result remove_file(const directory& parent, const std::string& name);
// Removes folder name with everything in it; display is its path in the
// tree operation's message.
write_result remove_tree(const directory& parent, const std::string& name,
                         const std::string& display);
// Removes a folder only when it is empty.
write_result remove_empty_directory(const directory& parent, const std::string& name);
// Gives a folder made by the tool, still open, its source's mode and
// modification time.
void keep_directory_attributes(const directory& made, const entry& source);

// A short text for a Windows error code of the file layer.
std::string describe_error(uint32_t code);

}  // namespace sync
}  // namespace ravlin

#endif
