// The file operations ravlin-sync makes on the served tree and the targets.
//
// This is the one seam between the tool and the file layer: reading walks
// beneath an opened directory without following links (openat with
// O_NOFOLLOW, fstatat without following); writing goes through the same
// calls replication makes (CopyFileA's atomic copy through a temporary name
// that keeps mode and times, CreateDirectoryA, DeleteFileA, the tree delete),
// so that a target repaired by this tool looks exactly like one written by
// the module. Swapping the path-based writes for calls that resolve beneath
// the target's handle changes this file only.
#ifndef RAVLIN_TOOLS_SYNC_TARGET_FILES_H
#define RAVLIN_TOOLS_SYNC_TARGET_FILES_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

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
};

// An open directory, owned; reached from its parent without following a
// link, so a walk never leaves the tree it started in.
class directory {
 public:
  // The configured root itself may be a link (an admin's choice); nothing
  // below it is followed. Sets error (errno) when it cannot be opened.
  static std::optional<directory> open_root(const std::string& path, int& error);

  directory(directory&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  directory& operator=(directory&& other) noexcept;
  ~directory();
  directory(const directory&) = delete;
  directory& operator=(const directory&) = delete;

  // The subdirectory name; none when it is not a real directory (a link to
  // one included) or cannot be opened (error says why).
  std::optional<directory> open_child(const std::string& name, int& error) const;
  // Every entry but "." and "..", sorted by name (byte order). 0 or errno.
  int list(std::vector<entry>& entries) const;
  // The entry name itself; kind missing when there is none.
  entry look_up(const std::string& name) const;
  // The text of the link name; empty when it cannot be read.
  std::string link_text(const std::string& name) const;
  // Whether the regular files name here and other_name in other hold the
  // same bytes. error is set when either cannot be read.
  bool same_contents(const std::string& name, const directory& other, const std::string& other_name,
                     int& error) const;

 private:
  explicit directory(int fd) : fd_(fd) {}
  int fd_;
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

// The writes, by path. Paths use '/'; a name holding '\' is refused, since
// the file layer reads '\' as a separator.
write_result copy_file(const std::string& from, const std::string& to);
write_result make_directory(const std::string& path);
write_result remove_file(const std::string& path);
write_result remove_tree(const std::string& path);
// Removes a folder only when it is empty.
write_result remove_empty_directory(const std::string& path);
// Gives a directory made by the tool its source's mode and modification time.
void keep_directory_attributes(const std::string& path, const entry& source);

// A short text for a Windows error code of the file layer.
std::string describe_error(uint32_t code);

}  // namespace sync
}  // namespace ravlin

#endif
