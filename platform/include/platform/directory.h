// directory: an open directory, and every file operation on the entries
// below it, resolved beneath it without following a symbolic link (on
// Windows: a reparse point) at any step.
//
// This is the file layer of everything that writes into a mirror target:
// open the target once with open_root, reach a folder below it with open,
// and act on one entry of that folder by name. No path handed to these
// calls can lead outside the directory they start from:
// - a relative path is split at '/', and on Windows at '\' too (on POSIX
//   '\' is an ordinary byte of a name), empty segments skipped; a segment
//   "." or ".." is refused with ERROR_INVALID_NAME;
// - a link met on the way fails with ERROR_CANT_RESOLVE_FILENAME, and
//   stopped_at tells which segments led to it ("sub" or "a/sub");
// - an entry name is one segment; a link named by it is acted on itself
//   (removed, copied as a link), never followed.
// On POSIX a directory is an open descriptor: a folder renamed or swapped
// for a link after it was opened cannot redirect what is done in it. On
// Windows it is an open handle and the path it was reached by: entries are
// opened by path, but every open is checked to have landed in the folder
// the handle holds, and removals and renames act on handles (see
// win32/src/directory.cpp for what stays by path).
//
// Every call returns a status (platform/status.h): ok, or the Windows error
// code, the system's own error and the path it concerns; none throws.
#ifndef RAVLIN_PLATFORM_DIRECTORY_H
#define RAVLIN_PLATFORM_DIRECTORY_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/win_types.h"

#ifndef ERROR_CANT_RESOLVE_FILENAME
#define ERROR_CANT_RESOLVE_FILENAME 1921
#endif

namespace ravlin_platform {

// The separator of the paths this layer and its callers show in messages.
#ifdef _WIN32
constexpr char path_separator = '\\';
#else
constexpr char path_separator = '/';
#endif

// Whether c separates the segments of a relative path: '/', and on Windows
// '\'. (A root path as configured takes either on both platforms.)
bool is_path_separator(char c);

enum class entry_type { missing, file, directory, link, special };

// A point in time as file systems stamp entries, from the Unix epoch.
struct file_time {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

inline bool operator==(const file_time& a, const file_time& b) {
  return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}
inline bool operator!=(const file_time& a, const file_time& b) { return !(a == b); }
inline bool operator<(const file_time& a, const file_time& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
}

// What one entry is. id and volume identify it on its file system (inode
// and device, or file index and volume serial number). The size, mode and
// times are what the listing or the look learnt anyway, for callers that
// compare trees; id and volume are 0 in a listing on Windows.
struct entry_info {
  entry_type type = entry_type::missing;
  bool read_only = false;  // a regular file without any write permission
  uint64_t volume = 0;
  uint64_t id = 0;
  uint64_t size = 0;   // a file's or link's length; 0 for a folder
  uint32_t mode = 0;   // POSIX: the permission bits (07777); Windows: 0
  file_time modified;  // the last write of the contents
  file_time changed;   // POSIX: the last change of any kind (no one can
                       // set it); Windows: the last write
};

struct directory_entry {
  std::string name;
  entry_info info;
};

class directory;

// How copy_file treats a copy beyond its source.
struct copy_options {
  bool replace = true;
  // The server's own copy of the destination (served_name in
  // served_folder, as it was looked at, served) when the source is another
  // file: the copy takes its modification time, and takes its place only
  // while the served copy is still that version. One that changed or went
  // since (a later request wrote or removed it, and its own replication
  // follows) leaves the destination to that replication: the copy is
  // dropped, and the call succeeds.
  const directory* served_folder = nullptr;
  std::string served_name;
  entry_info served;
};

class directory {
 public:
  directory() = default;
  ~directory();
  directory(directory&& other) noexcept;
  directory& operator=(directory&& other) noexcept;
  directory(const directory&) = delete;
  directory& operator=(const directory&) = delete;

  // Opens path (absolute, as the administrator configured it; links in it
  // are the administrator's and are followed) as the root of a tree.
  static status open_root(const std::string& path, directory& out);

  bool is_open() const;

  // Opens the folder rel below this one (rel empty: this folder again).
  // stopped_at, when given, receives the segments up to the one that was
  // a link, was missing or was not a folder.
  status open(const std::string& rel, directory& out, std::string* stopped_at = nullptr) const;

  // What this folder itself is now (its volume and id tell it from others).
  status describe(entry_info& info) const;
  // Opens the folder that holds this one now (it may have been moved since
  // this one was opened: compare describe's id with the one expected).
  status open_parent(directory& out) const;

  // What the entry name is; type missing (and ok) when there is none.
  status stat(const std::string& name, entry_info& info) const;
  // Every entry but "." and "..". A read error fails the call: a partial
  // list is never taken for the whole folder.
  status list(std::vector<directory_entry>& entries) const;
  // The same with only each entry's type (the rest of entry_info is left
  // empty), as the listing tells it without a look at every entry.
  status list_types(std::vector<directory_entry>& entries) const;
  // The name this folder lists for name: name itself when listed so, else
  // the one entry that differs from it only in ASCII case or trailing dots
  // and blanks (a folding file system reached it through another spelling);
  // "" when there is none.
  std::string listed_name(const std::string& name) const;

  // Creates folder name; ERROR_ALREADY_EXISTS when something is there.
  status make_directory(const std::string& name) const;
  // Removes a file, link or special file; a folder or a read-only file is
  // refused with ERROR_ACCESS_DENIED.
  status remove_file(const std::string& name) const;
  // Removes an empty folder (ERROR_DIR_NOT_EMPTY otherwise).
  status remove_directory(const std::string& name) const;
  // Copies the regular file or link name to to_name in folder to. The copy
  // is written under no name and appears whole, or not at all, under
  // to_name; it carries the source's permissions and modification time.
  // Without replace an existing to_name gives ERROR_FILE_EXISTS; with it a
  // folder or read-only file there is refused with ERROR_ACCESS_DENIED. A
  // special file (FIFO, socket, device) is refused with ERROR_ACCESS_DENIED
  // and never opened for long: no call here blocks on one. (copy_source
  // copies one file into several folders.)
  //
  // Copies into one folder are ordered: the copy takes to_name only while
  // its source is still the version it was made from, checked under a lock
  // on the folder (another process's copy included), and a source that
  // changed meanwhile is copied again; a copy never replaces a newer one.
  status copy_file(const std::string& name, const directory& to, const std::string& to_name,
                   bool replace) const;
  status copy_file(const std::string& name, const directory& to, const std::string& to_name,
                   const copy_options& options) const;
  // Gives the entry name (a link itself, not what it names) the
  // modification time modified.
  status set_modified(const std::string& name, const file_time& modified) const;
  // Renames name to to_name in folder to. Without replace an existing
  // to_name gives ERROR_ALREADY_EXISTS. Across file systems a file or link
  // moves by copy and delete; a folder is refused (ERROR_NOT_SAME_DEVICE).
  status rename(const std::string& name, const directory& to, const std::string& to_name,
                bool replace) const;
  // Whether name here and other_name in other are one entry under two
  // spellings (or two hard links): the same id, or, on a file system that
  // gives each spelling its own id, the same name listed for both in the
  // same folder. False when either is missing.
  bool same_entry(const std::string& name, const directory& other,
                  const std::string& other_name) const;

  // Removes the leftovers of copies a crash interrupted (".ravlin-copy-*",
  // ".ravlin-link-*") whose last change is older than cutoff. Writes call
  // it for their folder at most once an hour with a cutoff of a day ago.
  void remove_leftovers(std::time_t cutoff) const;

  // The path the folder was opened as, for messages ('/' on POSIX).
  const std::string& path() const { return path_; }

#ifndef _WIN32
  // The open folder, for what this layer does not tell (a file's size, mode
  // and times) and for the folder's own attributes. Still owned here: never
  // closed by the caller, and only used with the *at calls that do not
  // follow links.
  int descriptor() const { return fd_; }
#else
  // The open folder (a HANDLE), owned here.
  void* handle() const { return handle_; }
#endif

 private:
  friend class copy_source;
  friend struct open_source;

  // The path of entry name (or of a relative path) below this folder, for
  // statuses.
  std::string entry_path(const std::string& name) const;
  status list_entries(std::vector<directory_entry>& entries, bool types_only) const;
  // Before the first copy into this folder: removes leftovers when the
  // folder's hourly turn has come (remove_leftovers).
  void sweep_before_copy() const;

  int fd_ = -1;  // POSIX: the open folder
#ifdef _WIN32
  void* handle_ = nullptr;  // Windows: the open folder, opened as itself
#endif
  std::string path_;
  mutable bool swept_ = false;  // sweep_before_copy has looked
};

// What the platform keeps of a file opened for copying.
struct open_source;

// One regular file or link, opened and looked at once, to be copied into as
// many folders as needed (a served file into every target of its rule).
// copy_to does what directory::copy_file does: a copy takes its place only
// while the source is still the version it was made from, under a lock on
// the destination folder, so no copy ever replaces a newer one; a source
// that changed is opened and copied again. A small file is read once and
// its bytes written into every copy; a larger one is copied by the kernel,
// which shares blocks where the file system can (XFS with reflink, btrfs).
class copy_source {
 public:
  copy_source();
  ~copy_source();
  copy_source(copy_source&& other) noexcept;
  copy_source& operator=(copy_source&& other) noexcept;
  copy_source(const copy_source&) = delete;
  copy_source& operator=(const copy_source&) = delete;

  // Opens the regular file or link name in folder, which must stay open
  // while copies are made (each checks the name there); a special file is
  // refused with ERROR_ACCESS_DENIED, as copy_file refuses it. listed is
  // what folder's list said name was: a file is then opened without a look
  // first (what is opened is checked all the same).
  static status open(const directory& folder, const std::string& name, copy_source& out,
                     entry_type listed = entry_type::missing);

  status copy_to(const directory& to, const std::string& to_name, bool replace);
  status copy_to(const directory& to, const std::string& to_name, const copy_options& options);

 private:
  std::unique_ptr<open_source> source_;
};

// True for the names a copy in progress uses in its folder, in their exact
// form (a prefix, a process's random tag, a counter): what a crash may
// leave, and what the sweep removes when it is a day old.
bool is_temporary_name(const std::string& name);

// A name as file systems that fold names compare it (NTFS, exFAT, vfat,
// SMB shares of them): ASCII letters lowered, trailing dots and blanks
// dropped. Two names with the same folded_name may be one entry there.
std::string folded_name(const std::string& name);

}  // namespace ravlin_platform

#endif
