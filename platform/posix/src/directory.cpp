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
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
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
const time_t sweep_interval = 60 * 60;

std::atomic<bool> openat2_missing{false};
std::atomic<bool> tmpfile_link_missing{false};
std::atomic<unsigned> temporary_counter{0};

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

// Copies everything from in to out. The kernel copies (copy_file_range,
// which shares blocks where the file system can, else sendfile) as far as
// size; read and write finish to the end of file and serve where neither
// kernel copy is offered.
int copy_contents(int in, int out, off_t size) {
  const size_t max_chunk = size_t{1} << 30;
  off_t copied = 0;
  bool use_copy_range = true;
  while (copied < size) {
    size_t chunk = static_cast<size_t>(size - copied) < max_chunk
                       ? static_cast<size_t>(size - copied)
                       : max_chunk;
    ssize_t n = use_copy_range ? ::copy_file_range(in, nullptr, out, nullptr, chunk, 0)
                               : ::sendfile(out, in, nullptr, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                         errno == EOPNOTSUPP || errno == EPERM;
      if (use_copy_range && unsupported) {
        use_copy_range = false;
        continue;
      }
      if (!use_copy_range && (errno == EINVAL || errno == ENOSYS)) break;
      return errno;
    }
    if (n == 0) break;
    copied += n;
  }
  const size_t buffer_size = 128 * 1024;
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  for (;;) {
    ssize_t n = ::read(in, buffer.get(), buffer_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::write(out, buffer.get() + written, static_cast<size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += w;
    }
  }
}

std::string temporary_name(const char* prefix) {
  return std::string(prefix) + std::to_string(::getpid()) + "-" +
         std::to_string(temporary_counter++);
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
// and unlink for a file, which never replaces either, and a look before the
// rename for a folder.
int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
              bool replace) {
  if (replace) return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
    ::unlinkat(from_dir, from.c_str(), 0);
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

// Gives the unnamed file fd the name name in folder dirfd; -1 with errno.
int link_unnamed(int fd, int dirfd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
  // Without /proc: AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH.
  return ::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH);
}

// Gives the copy its source's permissions (and so its read-only state) and
// modification time, as CopyFile carries attributes and times.
int finish_copy(int out, const struct stat& st) {
  if (::fchmod(out, st.st_mode & 0777) != 0) return errno;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out, times);
  return 0;
}

// What one copy came to: 0, an errno value, or try_named when the folder
// cannot take an unnamed file (nothing was written then). where tells
// whether the error concerns the source or the destination.
const int try_named = -1;

struct copy_error {
  int error = 0;
  bool at_source = false;
};

copy_error at_destination(int error) { return copy_error{error, false}; }

// Copies the open regular file in through an unnamed file.
copy_error copy_unnamed(int in, const struct stat& st, int dirfd, const std::string& dst,
                        bool replace) {
  if (tmpfile_link_missing) return at_destination(try_named);
  file_descriptor out(::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!out.valid()) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) {
      return at_destination(try_named);
    }
    return at_destination(errno);
  }
  int error = copy_contents(in, out.get(), st.st_size);
  if (error == 0) error = finish_copy(out.get(), st);
  if (error != 0) return at_destination(error);
  if (!replace) {
    if (link_unnamed(out.get(), dirfd, dst) == 0) {
      return at_destination(out.close() == 0 ? 0 : errno);
    }
    if (errno == EEXIST) return at_destination(EEXIST);
  } else {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = temporary_name(".ravlin-copy-");
      if (link_unnamed(out.get(), dirfd, name) == 0) {
        temporary_entry temporary(dirfd, name);
        if (out.close() != 0) return at_destination(errno);
        return at_destination(temporary.publish_as(dst, true));
      }
      if (errno != EEXIST) break;
    }
  }
  if (errno == ENOENT || errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV) {
    // No way to name an unnamed file here (no /proc, no capability).
    tmpfile_link_missing = true;
    if (::lseek(in, 0, SEEK_SET) == 0) return at_destination(try_named);
  }
  return at_destination(errno);
}

copy_error copy_named(int in, const struct stat& st, int dirfd, const std::string& dst,
                      bool replace) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(".ravlin-copy-");
    file_descriptor out(
        ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.valid()) {
      if (errno == EEXIST) continue;
      return at_destination(errno);
    }
    temporary_entry temporary(dirfd, name);
    int error = copy_contents(in, out.get(), st.st_size);
    if (error == 0) error = finish_copy(out.get(), st);
    if (error != 0) return at_destination(error);
    if (out.close() != 0) return at_destination(errno);
    return at_destination(temporary.publish_as(dst, replace));
  }
  return at_destination(EEXIST);
}

// Copies the link name in from_dir itself (a new link with the same text).
copy_error copy_link(int from_dir, const std::string& name, const struct stat& st, int dirfd,
                     const std::string& dst, bool replace) {
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  ssize_t length = ::readlinkat(from_dir, name.c_str(), &text[0], text.size());
  if (length < 0) return copy_error{errno, true};
  // Longer than when it was looked at: it changed meanwhile.
  if (static_cast<size_t>(length) >= text.size()) return copy_error{EAGAIN, true};
  text.resize(static_cast<size_t>(length));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = temporary_name(".ravlin-link-");
    if (::symlinkat(text.c_str(), dirfd, temporary.c_str()) == 0) {
      temporary_entry entry(dirfd, temporary);
      return at_destination(entry.publish_as(dst, replace));
    }
    if (errno != EEXIST) return at_destination(errno);
  }
  return at_destination(EEXIST);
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
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

directory& directory::operator=(directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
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

status directory::list(std::vector<directory_entry>& entries) const {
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
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the folder was read
      return status::from_errno(errno, entry_path(name));
    }
    directory_entry item;
    item.name = name;
    fill_info(st, item.info);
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
                            const std::string& to_name, bool replace) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  if (!valid_name(to_name)) return invalid_name(to.entry_path(to_name));
  struct stat source;
  if (::fstatat(fd_, name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
    return status::from_errno(errno, entry_path(name));
  }
  if (!S_ISREG(source.st_mode) && !S_ISLNK(source.st_mode)) return not_a_file(entry_path(name));
  struct stat destination;
  if (::fstatat(to.fd_, to_name.c_str(), &destination, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!replace) return file_exists(to.entry_path(to_name));
    if (S_ISDIR(destination.st_mode)) return status::from_errno(EISDIR, to.entry_path(to_name));
    if (read_only(destination)) return read_only_file(to.entry_path(to_name));
  } else if (errno != ENOENT) {
    return status::from_errno(errno, to.entry_path(to_name));
  }
  if (sweep_due(to.fd_)) to.remove_leftovers(::time(nullptr) - leftover_age);
  copy_error result;
  if (S_ISLNK(source.st_mode)) {
    result = copy_link(fd_, name, source, to.fd_, to_name, replace);
  } else {
    // O_NONBLOCK: a FIFO swapped in since the look above opens at once, and
    // fstat refuses it.
    file_descriptor in(::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return status::from_errno(errno, entry_path(name));
    struct stat opened;
    if (::fstat(in.get(), &opened) != 0) return status::from_errno(errno, entry_path(name));
    if (!S_ISREG(opened.st_mode)) return not_a_file(entry_path(name));
    result = copy_unnamed(in.get(), opened, to.fd_, to_name, replace);
    if (result.error == try_named) result = copy_named(in.get(), opened, to.fd_, to_name, replace);
  }
  if (result.error == 0) return status::success();
  if (result.error == EEXIST) return file_exists(to.entry_path(to_name));
  return status::from_errno(result.error,
                            result.at_source ? entry_path(name) : to.entry_path(to_name));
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
  const status copied = copy_file(name, to, to_name, replace);
  if (!copied.ok()) {
    if (copied.code() != ERROR_FILE_EXISTS) return copied;
    return status::failure(ERROR_ALREADY_EXISTS, EEXIST, copied.path());
  }
  if (::unlinkat(fd_, name.c_str(), 0) != 0) {
    // The source stays, so the copy goes: a move happens whole or not at all.
    const status failed = status::from_errno(errno, entry_path(name));
    ::unlinkat(to.fd_, to_name.c_str(), 0);
    return failed;
  }
  return status::success();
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

void directory::remove_leftovers(std::time_t cutoff) const {
  std::vector<directory_entry> entries;
  if (!list(entries).ok()) return;
  for (const directory_entry& entry : entries) {
    if (!is_temporary_name(entry.name)) continue;
    if (entry.info.type != entry_type::file && entry.info.type != entry_type::link) continue;
    struct stat st;
    if (::fstatat(fd_, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_ctime < cutoff) ::unlinkat(fd_, entry.name.c_str(), 0);
  }
}

}  // namespace ravlin_platform
