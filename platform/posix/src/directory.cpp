// The directory layer on POSIX: every folder is an open descriptor and every
// entry is reached from one with the *at calls, so no path component is
// resolved through a link (see platform/directory.h).
//
// Why each piece is done this way:
// - Folders below a root are opened with openat2(RESOLVE_BENEATH |
//   RESOLVE_NO_SYMLINKS), one system call for the whole path; kernels and
//   sandboxes without it get a walk of openat(O_NOFOLLOW | O_DIRECTORY), one
//   segment at a time. A failure is diagnosed by that walk, which names the
//   segment that stopped it.
// - A copy is written into an unnamed file (O_TMPFILE) in the destination
//   folder and only linked into the folder when complete, so a process
//   killed in the middle leaves nothing. File systems that refuse O_TMPFILE
//   (some network ones) get a named temporary ".ravlin-copy-*"; the first
//   write into a folder each hour removes such names a crash left more than
//   a day ago (by change time, which a copy in progress keeps recent).
// - Sources are opened with O_NONBLOCK and checked with fstat, so a FIFO or
//   device swapped in for a file is refused without blocking the worker.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "descriptor.h"
#include "platform/directory.h"
#include "segments.h"
#include "win_errors.h"

namespace ravlin_platform {
namespace {

const time_t leftover_age = 24 * 60 * 60;
// How often a copy is made again when its source changed while it was made.
const int copy_attempts = 3;
const time_t sweep_interval = 60 * 60;

std::atomic<bool> openat2_missing{false};

// Segments the walk refuses: "." and "..", and a NUL byte (the system
// would cut the name there).
bool refused_segment(const std::string& segment) {
  return segment == "." || segment == ".." || segment.find('\0') != std::string::npos;
}

// An entry name: one segment, not "." or ".." ('\' is a byte of a name).
bool valid_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

entry_type type_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return entry_type::file;
  if (S_ISDIR(st.st_mode)) return entry_type::directory;
  if (S_ISLNK(st.st_mode)) return entry_type::link;
  return entry_type::special;
}

file_time time_of(const struct timespec& t) {
  return file_time{static_cast<int64_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
}

void fill_info(const struct stat& st, entry_info& info) {
  info.type = type_of(st);
  info.read_only = read_only(st);
  info.volume = static_cast<uint64_t>(st.st_dev);
  info.id = static_cast<uint64_t>(st.st_ino);
  info.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.modified = time_of(st.st_mtim);
  info.changed = time_of(st.st_ctim);
}

// Opens the folder segments below dirfd with one openat2; -1 with errno.
int open_beneath_at_once(int dirfd, const std::vector<std::string>& segments) {
  struct open_how how;
  std::memset(&how, 0, sizeof(how));
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path = joined_segments(segments, segments.size());
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof(how)));
}

// Opens the folder segments below dirfd one segment at a time. On failure
// returns -1 with errno (ELOOP for a link) and the segments up to the one
// that stopped it in stopped_at.
int open_beneath_by_walk(int dirfd, const std::vector<std::string>& segments,
                         std::string* stopped_at) {
  file_descriptor current(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return -1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    int next = ::openat(current.get(), segments[i].c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int error = errno;
      struct stat st;
      if ((error == ENOTDIR || error == ELOOP) &&
          ::fstatat(current.get(), segments[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      }
      if (stopped_at != nullptr) *stopped_at = joined_segments(segments, i + 1);
      errno = error;
      return -1;
    }
    current.reset(next);
  }
  return current.release();
}

const char* const link_on_the_way = "a link stands where a folder should be";

// Why a folder could not be opened: missing (a folder on the way is missing
// or is not one), a link on the way, or what the system said.
status open_failure(int error, std::string path) {
  if (error == ENOENT || error == ENOTDIR) {
    return status::failure(ERROR_PATH_NOT_FOUND, error, std::move(path));
  }
  if (error == ELOOP || error == EXDEV) {
    return status::refusal(ERROR_CANT_RESOLVE_FILENAME, link_on_the_way, std::move(path));
  }
  return status::from_errno(error, std::move(path));
}

status invalid_name(const std::string& path) {
  return status::refusal(ERROR_INVALID_NAME, "not the name of one entry", path);
}

// Refused here, also for root, who passes every permission check.
status read_only_file(const std::string& path) {
  return status::refusal(ERROR_ACCESS_DENIED, "read-only file", path);
}

status not_a_file(const std::string& path) {
  return status::refusal(ERROR_ACCESS_DENIED, "not a regular file or link", path);
}

status file_exists(const std::string& path) {
  return status::failure(ERROR_FILE_EXISTS, EEXIST, path);
}

// ---- Copying ---------------------------------------------------------------

// A file up to this size is read once, and its bytes are written into every
// copy; a larger one is copied by copy_file_range, which shares blocks
// where the file system can (XFS with reflink, btrfs) and copies in the
// kernel (or on the server of a network file system) elsewhere. Sharing
// makes such a file system first write a file that was just written (a
// PUT's) to disk, which costs more than writing small copies' bytes; past
// this size it costs less than the disk writes of three copies
// (bench/e2e_bench.py and bench/copy_bench.cpp on XFS and btrfs). btrfs
// writes a fresh file out sooner: there sharing pays from a smaller size.
const uint64_t held_limit = 128 * 1024;
const uint64_t btrfs_held_limit = 32 * 1024;

// Whether the open file fd, size bytes long, is copied by its bytes.
bool copied_by_bytes(int fd, uint64_t size) {
  if (size <= btrfs_held_limit) return true;
  if (size > held_limit) return false;
  struct statfs on;
  return ::fstatfs(fd, &on) != 0 || on.f_type != BTRFS_SUPER_MAGIC;
}

const size_t max_chunk = size_t{1} << 30;

int write_all(int out, const char* bytes, size_t size) {
  for (size_t written = 0; written < size;) {
    const ssize_t n = ::write(out, bytes + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

// Copies in from offset to its end into out, by read and write.
int copy_bytes(int in, off_t offset, int out) {
  const size_t buffer_size = 128 * 1024;
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  for (;;) {
    const ssize_t n = ::pread(in, buffer.get(), buffer_size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int error = write_all(out, buffer.get(), static_cast<size_t>(n))) return error;
    offset += n;
  }
}

// Copies in, which fstat found size bytes long, into out: the kernel copies
// (copy_file_range, else sendfile) as far as size, read and write to the
// end (it may have grown) and where neither kernel copy serves. Reads at
// offsets: in may serve several copies.
int copy_contents(int in, uint64_t size, int out) {
  off_t offset = 0;
  bool range = true;
  while (static_cast<uint64_t>(offset) < size) {
    const uint64_t left = size - static_cast<uint64_t>(offset);
    const size_t chunk = left < max_chunk ? static_cast<size_t>(left) : max_chunk;
    const ssize_t n = range ? ::copy_file_range(in, &offset, out, nullptr, chunk, 0)
                            : ::sendfile(out, in, &offset, chunk);
    if (n > 0) continue;
    if (n == 0) break;  // it shrank
    if (errno == EINTR) continue;
    const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                             errno == EOPNOTSUPP || errno == EPERM;
    if (range && unsupported) {
      range = false;
      continue;
    }
    if (!range && (errno == EINVAL || errno == ENOSYS)) break;
    return errno;
  }
  return copy_bytes(in, offset, out);
}

// Reads all of in, which fstat found size bytes long, into bytes. Sets
// whole false when it holds more (it grew meanwhile; bytes is then of no
// use). A read that stops short where the file was said to end is its end.
int read_whole(int in, uint64_t size, std::string& bytes, bool& whole) {
  bytes.resize(static_cast<size_t>(size) + 1);
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::pread(in, &bytes[got], bytes.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<size_t>(n);
    if (n == 0 || got == bytes.size() || got == size) break;
  }
  whole = got <= size;
  bytes.resize(got);
  return 0;
}

// A name in a folder that is removed again unless it was renamed into place.
class temporary_entry {
 public:
  temporary_entry(int dirfd, std::string name) : dirfd_(dirfd), name_(std::move(name)) {}
  ~temporary_entry() {
    if (!name_.empty()) {
      int saved = errno;
      ::unlinkat(dirfd_, name_.c_str(), 0);
      errno = saved;
    }
  }
  temporary_entry(const temporary_entry&) = delete;
  temporary_entry& operator=(const temporary_entry&) = delete;

  const std::string& name() const { return name_; }
  // Renames the temporary to final_name, which it then no longer owns.
  // 0 or errno (EEXIST: final_name exists and replace is false).
  int publish_as(const std::string& final_name, bool replace);

 private:
  int dirfd_;
  std::string name_;
};

// Renames from to to, both in their folders. Without replace an existing to
// makes it fail with EEXIST. File systems without RENAME_NOREPLACE get link
// and unlink for a file, which never replaces either (a source that cannot
// be unlinked undoes the link: a rename happens whole or not at all), and a
// look before the rename for a folder.
int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
              bool replace) {
  if (replace) return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
    if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
      const int error = errno;
      ::unlinkat(to_dir, to.c_str(), 0);
      return error;
    }
    return 0;
  }
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

int temporary_entry::publish_as(const std::string& final_name, bool replace) {
  const int error = rename_at(dirfd_, name_, dirfd_, final_name, replace);
  if (error == 0) name_.clear();
  return error;
}

// ---- Unnamed copies, and file systems that cannot take them ----------------

// The file systems (by device) on which copies go under a temporary name,
// and since when. Only a cause that lasts puts one here (no O_TMPFILE, no
// way to link an unnamed file); it is tried unnamed again after a while.
// Empty (the rule), a copy does not look.
const time_t unnamed_retry_interval = 10 * 60;
std::mutex named_only_mutex;
std::map<dev_t, time_t> named_only_since;
std::atomic<bool> any_named_only{false};

bool named_only(int dirfd) {
  if (!any_named_only) return false;
  struct stat folder;
  if (::fstat(dirfd, &folder) != 0) return false;
  std::lock_guard<std::mutex> lock(named_only_mutex);
  const auto found = named_only_since.find(folder.st_dev);
  if (found == named_only_since.end()) return false;
  if (::time(nullptr) - found->second < unnamed_retry_interval) return true;
  named_only_since.erase(found);
  any_named_only = !named_only_since.empty();
  return false;
}

void note_named_only(dev_t device) {
  std::lock_guard<std::mutex> lock(named_only_mutex);
  if (named_only_since.size() > 256) named_only_since.clear();
  named_only_since[device] = ::time(nullptr);
  any_named_only = true;
}

// A complete copy, not yet in its folder under its name: an unnamed file,
// or a file under a temporary name (removed again unless published).
struct written_copy {
  file_descriptor unnamed;
  std::unique_ptr<temporary_entry> named;
};

// Set once AT_EMPTY_PATH was refused where /proc served (a kernel before
// 6.10 without CAP_DAC_READ_SEARCH): links then go by /proc at once.
std::atomic<bool> link_by_proc{false};

// Gives the unnamed file fd the name name in folder dirfd. 0 or errno.
// AT_EMPTY_PATH first: it spares a walk through /proc on every copy.
int link_unnamed(int fd, int dirfd, const std::string& name) {
  const bool by_proc_first = link_by_proc;
  if (!by_proc_first) {
    if (::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    if (!by_proc_first) link_by_proc = true;
    return 0;
  }
  const int by_proc = errno;
  if (by_proc == EEXIST || !by_proc_first) return by_proc;
  // Without /proc mounted.
  if (::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno == EEXIST ? EEXIST : by_proc;
}

// Whether a copy may replace the entry name in dirfd: never a folder or a
// read-only file (gone meanwhile: nothing is in the way).
status replaceable(int dirfd, const std::string& name, const std::string& path) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? status::success() : status::from_errno(errno, path);
  }
  if (S_ISDIR(st.st_mode)) return status::from_errno(EISDIR, path);
  if (read_only(st)) return read_only_file(path);
  return status::success();
}

// What putting a copy or link in place came to: 0, or errno (EEXIST: the
// name is taken and may not be replaced).
status placed(int error, const std::string& path) {
  if (error == 0) return status::success();
  if (error == EEXIST) return file_exists(path);
  return status::from_errno(error, path);
}

// Puts a written copy in place as dst in folder dirfd (path for messages).
// An unnamed copy is linked straight under dst when that is free (most
// copies are new names); what stands there is looked at only then, and
// replaced through a temporary name renamed over it. Sets try_named when an
// unnamed copy cannot be linked here for a lasting reason (then noted for
// the file system: the caller writes the copy again, named).
status publish(written_copy& copy, int dirfd, const std::string& dst, bool replace,
               const std::string& path, bool& try_named) {
  try_named = false;
  if (copy.named) {
    if (replace) {
      const status in_the_way = replaceable(dirfd, dst, path);
      if (!in_the_way.ok()) return in_the_way;
    }
    return placed(copy.named->publish_as(dst, replace), path);
  }
  int error = link_unnamed(copy.unnamed.get(), dirfd, dst);
  if (error == 0) return placed(copy.unnamed.close() == 0 ? 0 : errno, path);
  if (error == EEXIST) {
    if (!replace) return file_exists(path);
    const status in_the_way = replaceable(dirfd, dst, path);
    if (!in_the_way.ok()) return in_the_way;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = temporary_name(".ravlin-copy-");
      error = link_unnamed(copy.unnamed.get(), dirfd, name);
      if (error == 0) {
        // Renamed at once, closed after: a worker killed in between would
        // leave the temporary behind until the sweep.
        temporary_entry temporary(dirfd, name);
        const int renamed = temporary.publish_as(dst, true);
        if (renamed != 0) return placed(renamed, path);
        return placed(copy.unnamed.close() == 0 ? 0 : errno, path);
      }
      if (error != EEXIST) break;
    }
    if (error == EEXIST) return file_exists(path);
  }
  // The folder removed meanwhile fails this copy; a folder still there
  // that refuses the link will refuse the next one as well.
  struct stat folder;
  if (::fstat(dirfd, &folder) != 0 || folder.st_nlink == 0) {
    return status::from_errno(error, path);
  }
  if (error != ENOENT && error != EPERM && error != EACCES && error != EOPNOTSUPP &&
      error != EXDEV) {
    return status::from_errno(error, path);
  }
  note_named_only(folder.st_dev);
  try_named = true;
  return status::success();
}

// Holds an exclusive lock (flock) on a folder: checking that a copy's source
// is still the file copied and putting the copy in place are one step that
// no other copy into the folder, in this process or another, interleaves.
// Each copy opens the folder itself, so threads exclude each other as
// processes do. A file system without locks leaves copies unordered.
class folder_lock {
 public:
  explicit folder_lock(int dirfd) : fd_(dirfd) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_ = -1;
        break;
      }
    }
  }
  ~folder_lock() {
    if (fd_ >= 0) {
      const int saved = errno;
      ::flock(fd_, LOCK_UN);
      errno = saved;
    }
  }
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;

 private:
  int fd_;
};

// Whether a and b describe one version of one file: the same entry, size,
// modification and change time.
bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether name in folder is still the version served describes.
bool still_served(const directory& folder, const std::string& name, const entry_info& served) {
  struct stat now;
  if (::fstatat(folder.descriptor(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  entry_info info;
  fill_info(now, info);
  return info.type == served.type && info.volume == served.volume && info.id == served.id &&
         info.size == served.size && info.modified == served.modified &&
         info.changed == served.changed;
}

// Opens a regular file to copy; O_NONBLOCK: a FIFO swapped in for it opens
// at once, and fstat refuses it.
int open_to_copy(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// The folders swept for leftovers, by device and inode, and when.
std::mutex sweep_mutex;
std::map<std::pair<uint64_t, uint64_t>, time_t> last_sweep;

bool sweep_due(int dirfd) {
  struct stat st;
  if (::fstat(dirfd, &st) != 0) return false;
  const time_t now = ::time(nullptr);
  std::lock_guard<std::mutex> lock(sweep_mutex);
  if (last_sweep.size() > 4096) last_sweep.clear();
  time_t& last = last_sweep[{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}];
  if (last != 0 && now - last < sweep_interval) return false;
  last = now;
  return true;
}

struct dir_closer {
  void operator()(DIR* dir) const {
    int saved = errno;
    ::closedir(dir);
    errno = saved;
  }
};

}  // namespace

directory::~directory() {
  if (fd_ >= 0) ::close(fd_);
}

directory::directory(directory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), swept_(other.swept_) {}

directory& directory::operator=(directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    swept_ = other.swept_;
  }
  return *this;
}

bool directory::is_open() const { return fd_ >= 0; }

std::string directory::entry_path(const std::string& name) const {
  if (name.empty()) return path_;
  return path_ == "/" ? "/" + name : path_ + "/" + name;
}

status directory::open_root(const std::string& path, directory& out) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p.find('\0') != std::string::npos) return invalid_name(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Links are followed here: a loop of them is no link "on the way".
    if (errno == ENOENT || errno == ENOTDIR) return open_failure(errno, p);
    return status::from_errno(errno, p);
  }
  out = directory();
  out.fd_ = fd;
  out.path_ = p;
  return status::success();
}

status directory::open(const std::string& rel, directory& out, std::string* stopped_at) const {
  if (fd_ < 0) return status::refusal(ERROR_INVALID_HANDLE, "folder not open", path_);
  std::vector<std::string> segments;
  if (!split_segments(rel, refused_segment, segments)) return invalid_name(entry_path(rel));
  int fd = -1;
  if (!segments.empty() && !openat2_missing) {
    fd = open_beneath_at_once(fd_, segments);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) openat2_missing = true;
  }
  // The walk also diagnoses a failure of openat2 (which segment, and why).
  std::string stopped;
  if (fd < 0) fd = open_beneath_by_walk(fd_, segments, &stopped);
  if (fd < 0) {
    const int error = errno;
    if (stopped_at != nullptr) *stopped_at = stopped;
    return open_failure(error, entry_path(stopped));
  }
  out = directory();
  out.fd_ = fd;
  out.path_ = segments.empty() ? path_ : entry_path(joined_segments(segments, segments.size()));
  return status::success();
}

status directory::describe(entry_info& info) const {
  info = entry_info();
  struct stat st;
  if (::fstat(fd_, &st) != 0) return status::from_errno(errno, path_);
  fill_info(st, info);
  return status::success();
}

status directory::open_parent(directory& out) const {
  const int fd = ::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return open_failure(errno, path_ + "/..");
  out = directory();
  out.fd_ = fd;
  const std::string::size_type slash = path_.find_last_of('/');
  out.path_ = slash == std::string::npos || slash == 0 ? "/" : path_.substr(0, slash);
  return status::success();
}

status directory::stat(const std::string& name, entry_info& info) const {
  info = entry_info();
  if (!valid_name(name)) return invalid_name(entry_path(name));
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? status::success() : status::from_errno(errno, entry_path(name));
  }
  fill_info(st, info);
  return status::success();
}

namespace {

// The type a folder's listing gives an entry; missing when it does not
// tell (a file system without d_type).
entry_type listed_type(unsigned char d_type) {
  switch (d_type) {
    case DT_UNKNOWN:
      return entry_type::missing;
    case DT_REG:
      return entry_type::file;
    case DT_DIR:
      return entry_type::directory;
    case DT_LNK:
      return entry_type::link;
    default:
      return entry_type::special;
  }
}

}  // namespace

status directory::list(std::vector<directory_entry>& entries) const {
  return list_entries(entries, false);
}

status directory::list_types(std::vector<directory_entry>& entries) const {
  return list_entries(entries, true);
}

status directory::list_entries(std::vector<directory_entry>& entries, bool types_only) const {
  file_descriptor fd(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return status::from_errno(errno, path_);
  std::unique_ptr<DIR, dir_closer> dir(::fdopendir(fd.get()));
  if (!dir) return status::from_errno(errno, path_);
  fd.release();
  const int dir_fd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return errno == 0 ? status::success() : status::from_errno(errno, path_);
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    directory_entry item;
    item.name = name;
    item.info.type = types_only ? listed_type(entry->d_type) : entry_type::missing;
    if (item.info.type == entry_type::missing) {
      struct stat st;
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since the folder was read
        return status::from_errno(errno, entry_path(name));
      }
      if (types_only) {
        item.info.type = type_of(st);
      } else {
        fill_info(st, item.info);
      }
    }
    entries.push_back(std::move(item));
  }
}

status directory::make_directory(const std::string& name) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  if (::mkdirat(fd_, name.c_str(), 0777) != 0) return status::from_errno(errno, entry_path(name));
  return status::success();
}

status directory::remove_file(const std::string& name) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return status::from_errno(errno, entry_path(name));
  }
  if (S_ISDIR(st.st_mode)) return status::from_errno(EISDIR, entry_path(name));
  if (read_only(st)) return read_only_file(entry_path(name));
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return status::from_errno(errno, entry_path(name));
  return status::success();
}

status directory::remove_directory(const std::string& name) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return status::from_errno(errno, entry_path(name));
  }
  if (!S_ISDIR(st.st_mode)) {
    return status::failure(ERROR_DIRECTORY, ENOTDIR, entry_path(name));
  }
  if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) {
    const int error = errno == EEXIST ? ENOTEMPTY : errno;
    return status::from_errno(error, entry_path(name));
  }
  return status::success();
}

status directory::copy_file(const std::string& name, const directory& to,
                            const std::string& to_name, const copy_options& options) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  if (!valid_name(to_name)) return invalid_name(to.entry_path(to_name));
  copy_source source;
  const status opened = copy_source::open(*this, name, source);
  if (!opened.ok()) return opened;
  return source.copy_to(to, to_name, options);
}

status directory::set_modified(const std::string& name, const file_time& modified) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(modified.seconds), static_cast<long>(modified.nanoseconds)}};
  if (::utimensat(fd_, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return status::from_errno(errno, entry_path(name));
  }
  return status::success();
}

status directory::rename(const std::string& name, const directory& to, const std::string& to_name,
                         bool replace) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  if (!valid_name(to_name)) return invalid_name(to.entry_path(to_name));
  const int error = rename_at(fd_, name, to.fd_, to_name, replace);
  if (error == 0) return status::success();
  if (error == EEXIST || error == ENOTEMPTY) {
    return status::failure(ERROR_ALREADY_EXISTS, error, to.entry_path(to_name));
  }
  if (error != EXDEV) return status::from_errno(error, entry_path(name));
  // Another file system (a mount inside a target): a file or link moves by
  // copy and delete, as MoveFile does between volumes; a folder does not.
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return status::from_errno(errno, entry_path(name));
  }
  if (S_ISDIR(st.st_mode)) return status::from_errno(EXDEV, entry_path(name));
  // The copy takes a name of its own first: whatever stood at to_name stays
  // until the source is gone, so a source that cannot be removed loses
  // nothing. (A rename-in-progress name, which the sweep leaves alone.)
  if (!replace && ::fstatat(to.fd_, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return status::failure(ERROR_ALREADY_EXISTS, EEXIST, to.entry_path(to_name));
  }
  const std::string between = temporary_name(".ravlin-rename-");
  const status copied = copy_file(name, to, between, false);
  if (!copied.ok()) return copied;
  if (::unlinkat(fd_, name.c_str(), 0) != 0) {
    const status failed = status::from_errno(errno, entry_path(name));
    ::unlinkat(to.fd_, between.c_str(), 0);
    return failed;
  }
  const int placed = rename_at(to.fd_, between, to.fd_, to_name, replace);
  if (placed == 0) return status::success();
  // The file is kept under the name in between, which the status names.
  return status::failure(placed == EEXIST ? ERROR_ALREADY_EXISTS : win_error(placed), placed,
                         to.entry_path(between));
}

bool directory::same_entry(const std::string& name, const directory& other,
                           const std::string& other_name) const {
  if (!valid_name(name) || !valid_name(other_name)) return false;
  struct stat a, b;
  if (::fstatat(fd_, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::fstatat(other.fd_, other_name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  // Some file systems (exFAT through FUSE) number each spelling apart:
  // then the folder's own listing tells whether both reach one entry.
  if (name == other_name || a.st_dev != b.st_dev) return false;
  struct stat here, there;
  if (::fstat(fd_, &here) != 0 || ::fstat(other.fd_, &there) != 0) return false;
  if (here.st_dev != there.st_dev || here.st_ino != there.st_ino) return false;
  const std::string listed = listed_name(name);
  return !listed.empty() && listed == other.listed_name(other_name);
}

void directory::sweep_before_copy() const {
  if (swept_) return;
  swept_ = true;
  if (sweep_due(fd_)) remove_leftovers(::time(nullptr) - leftover_age);
}

// ---- One source, several copies --------------------------------------------

struct open_source {
  const directory* folder = nullptr;  // where each copy checks name again
  std::string name;
  std::string path;  // for messages
  bool link = false;
  std::string bytes;                      // a link's text, or all of a small file
  bool held = false;                      // a file whose bytes are all of it
  int fd = -1;                            // a file not held
  struct stat version;                    // the file as opened
  const copy_options* options = nullptr;  // of the copy being made

  open_source() = default;
  ~open_source() {
    if (fd >= 0) ::close(fd);
  }
  open_source(const open_source&) = delete;
  open_source& operator=(const open_source&) = delete;

  status open(entry_type listed);
  status take(int opened);
  int write_into(int out) const;
  int write_copy(int dirfd, written_copy& out) const;
  status copy_link(const directory& to, const std::string& to_name, bool replace) const;
  status copy_to(const directory& to, const std::string& to_name, const copy_options& options);
};

status open_source::open(entry_type listed) {
  path = folder->entry_path(name);
  if (!valid_name(name)) return invalid_name(path);
  // A file as listed is only looked at once it is open; anything else (or
  // a link swapped in meanwhile) is looked at before it is opened.
  const int opened = listed == entry_type::file ? open_to_copy(folder->fd_, name) : -1;
  if (opened >= 0) return take(opened);
  if (::fstatat(folder->fd_, name.c_str(), &version, AT_SYMLINK_NOFOLLOW) != 0) {
    return status::from_errno(errno, path);
  }
  if (S_ISLNK(version.st_mode)) {
    link = true;
    bytes.resize(static_cast<size_t>(version.st_size) + 1);
    const ssize_t length = ::readlinkat(folder->fd_, name.c_str(), &bytes[0], bytes.size());
    if (length < 0) return status::from_errno(errno, path);
    // Longer than when it was looked at: it changed meanwhile.
    if (static_cast<size_t>(length) >= bytes.size()) return status::from_errno(EAGAIN, path);
    bytes.resize(static_cast<size_t>(length));
    return status::success();
  }
  if (!S_ISREG(version.st_mode)) return not_a_file(path);
  const int fd_opened = open_to_copy(folder->fd_, name);
  if (fd_opened < 0) return status::from_errno(errno, path);
  return take(fd_opened);
}

status open_source::take(int opened) {
  file_descriptor in(opened);
  if (::fstat(in.get(), &version) != 0) return status::from_errno(errno, path);
  if (!S_ISREG(version.st_mode)) return not_a_file(path);
  const uint64_t size = static_cast<uint64_t>(version.st_size);
  if (copied_by_bytes(in.get(), size)) {
    if (int error = read_whole(in.get(), size, bytes, held)) return status::from_errno(error, path);
    if (held) return status::success();
    bytes.clear();
  }
  fd = in.release();
  return status::success();
}

// Writes the file into out and gives out the source's permissions (and so
// its read-only state) and times, as CopyFile carries attributes and times
// (the modification time the server gave its own copy, when there is one).
int open_source::write_into(int out) const {
  const int error = held ? write_all(out, bytes.data(), bytes.size())
                         : copy_contents(fd, static_cast<uint64_t>(version.st_size), out);
  if (error != 0) return error;
  if (::fchmod(out, version.st_mode & 0777) != 0) return errno;
  struct timespec times[2] = {version.st_atim, version.st_mtim};
  if (options != nullptr && options->served_folder != nullptr) {
    times[1] = {static_cast<time_t>(options->served.modified.seconds),
                static_cast<long>(options->served.modified.nanoseconds)};
  }
  ::futimens(out, times);
  return 0;
}

// Writes a complete copy into folder dirfd, unnamed where the file system
// allows. 0 or errno.
int open_source::write_copy(int dirfd, written_copy& out) const {
  if (!named_only(dirfd)) {
    out.unnamed.reset(::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (out.unnamed.valid()) return write_into(out.unnamed.get());
    // A file system without unnamed files says so; anything else (the
    // folder removed meanwhile, a full disk) is this copy's failure.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    struct stat folder;
    if (::fstat(dirfd, &folder) == 0) note_named_only(folder.st_dev);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = temporary_name(".ravlin-copy-");
    file_descriptor written(::openat(dirfd, temporary.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!written.valid()) {
      if (errno == EEXIST) continue;
      return errno;
    }
    out.named.reset(new temporary_entry(dirfd, temporary));
    int error = write_into(written.get());
    if (error == 0 && written.close() != 0) error = errno;
    return error;
  }
  return EEXIST;
}

// A link is made anew with the same text: straight under its name when
// that is free (a link appears whole), else renamed over what is there.
status open_source::copy_link(const directory& to, const std::string& to_name, bool replace) const {
  const std::string target = to.entry_path(to_name);
  if (::symlinkat(bytes.c_str(), to.fd_, to_name.c_str()) == 0) return status::success();
  if (errno != EEXIST) return status::from_errno(errno, target);
  if (!replace) return file_exists(target);
  const status in_the_way = replaceable(to.fd_, to_name, target);
  if (!in_the_way.ok()) return in_the_way;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = temporary_name(".ravlin-link-");
    if (::symlinkat(bytes.c_str(), to.fd_, temporary.c_str()) == 0) {
      temporary_entry entry(to.fd_, temporary);
      return placed(entry.publish_as(to_name, true), target);
    }
    if (errno != EEXIST) return status::from_errno(errno, target);
  }
  return file_exists(target);
}

status open_source::copy_to(const directory& to, const std::string& to_name,
                            const copy_options& copy_options) {
  const bool replace = copy_options.replace;
  options = &copy_options;
  const std::string target = to.entry_path(to_name);
  if (!valid_name(to_name)) return invalid_name(target);
  to.sweep_before_copy();
  // The copy takes its place only if the source is still the version it
  // was made from; one that changed meanwhile (the server wrote it again)
  // is opened and copied again, so no copy ever replaces a newer one.
  for (int attempt = 0; attempt < copy_attempts;) {
    if (link) return copy_link(to, to_name, replace);
    written_copy copy;
    if (int error = write_copy(to.fd_, copy)) return status::from_errno(error, target);
    {
      folder_lock lock(to.fd_);
      struct stat now;
      if (::fstatat(folder->fd_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return status::from_errno(errno, path);  // removed meanwhile
      }
      if (same_version(now, version)) {
        if (copy_options.served_folder != nullptr &&
            !still_served(*copy_options.served_folder, copy_options.served_name,
                          copy_options.served)) {
          return status::success();  // a later request's replication puts its own in place
        }
        bool try_named = false;
        const status done = publish(copy, to.fd_, to_name, replace, target, try_named);
        if (!try_named) return done;
        continue;  // written again, named: not a change
      }
    }
    ++attempt;
    open_source fresh;
    fresh.folder = folder;
    fresh.name = name;
    const status reopened = fresh.open(entry_type::missing);
    if (!reopened.ok()) return reopened;
    std::swap(link, fresh.link);
    std::swap(bytes, fresh.bytes);
    std::swap(held, fresh.held);
    std::swap(fd, fresh.fd);
    version = fresh.version;
  }
  return status::refusal(ERROR_BUSY, "the file kept changing while it was copied", path);
}

copy_source::copy_source() = default;
copy_source::~copy_source() = default;
copy_source::copy_source(copy_source&& other) noexcept = default;
copy_source& copy_source::operator=(copy_source&& other) noexcept = default;

status copy_source::open(const directory& folder, const std::string& name, copy_source& out,
                         entry_type listed) {
  out.source_.reset(new open_source);
  open_source& source = *out.source_;
  source.folder = &folder;
  source.name = name;
  const status opened = source.open(listed);
  if (!opened.ok()) out.source_.reset();
  return opened;
}

status copy_source::copy_to(const directory& to, const std::string& to_name,
                            const copy_options& options) {
  if (!source_) return status::refusal(ERROR_INVALID_HANDLE, "no source open", to.path());
  return source_->copy_to(to, to_name, options);
}

void directory::remove_leftovers(std::time_t cutoff) const {
  std::vector<directory_entry> entries;
  if (!list_types(entries).ok()) return;
  for (const directory_entry& entry : entries) {
    if (!is_temporary_name(entry.name)) continue;
    if (entry.info.type != entry_type::file && entry.info.type != entry_type::link) continue;
    struct stat st;
    if (::fstatat(fd_, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_ctime < cutoff) ::unlinkat(fd_, entry.name.c_str(), 0);
  }
}

}  // namespace ravlin_platform
