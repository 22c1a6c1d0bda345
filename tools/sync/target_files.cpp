// Reading beneath open directories, and the writes through the file layer.
#include "target_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/fileutil.h"
#include "platform/win_types.h"

namespace ravlin {
namespace sync {
namespace {

// Sorts an lstat mode into a kind; anything that is not a regular file, folder or link (a pipe, a
// socket, a device) becomes other.
entry_kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return entry_kind::file;
  if (S_ISDIR(mode)) return entry_kind::directory;
  if (S_ISLNK(mode)) return entry_kind::link;
  return entry_kind::other;
}

// Keeps only the low twelve mode bits, so 0100644 becomes 0644, and counts a folder's size as 0,
// so two folders never differ in size. Device, inode and ctime are kept for same_version.
entry entry_from(const std::string& name, const struct stat& st) {
  entry e;
  e.name = name;
  e.kind = kind_of(st.st_mode);
  e.mode = st.st_mode & 07777;
  e.size = e.kind == entry_kind::directory ? 0 : static_cast<uint64_t>(st.st_size);
  e.mtime = st.st_mtim;
  e.device = static_cast<uint64_t>(st.st_dev);
  e.inode = static_cast<uint64_t>(st.st_ino);
  e.ctime = st.st_ctim;
  return e;
}

// Both parts must match: two stamps in the same second but a nanosecond apart are different.
bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Deleter for the listing stream; closedir also closes the descriptor that fdopendir took over.
struct dir_closer {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Closes its descriptor when it leaves scope; a negative value from a failed open is held but
// never closed. Copying is deleted, so each descriptor is closed once.
class owned_fd {
 public:
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A failing result carrying the layer's code and its short text from describe_error.
write_result failed(uint32_t code) {
  write_result r;
  r.ok = false;
  r.code = code;
  r.reason = describe_error(code);
  return r;
}

// A layer status becomes success, or a failure with the status's code.
write_result from_status(const ravlin_platform::status& result) {
  return result.ok() ? write_result::success() : failed(result.code());
}

// One entry name, as the layer must take it: it splits at '/' and '\', so
// "a\b" would name b inside a.
bool usable_name(const std::string& name) {
  // "." and ".." are refused too: they would name the folder itself or its parent instead of an
  // entry.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos;
}

// The errno behind a failed open, for messages: the layer's code folds
// several causes (missing, not a folder) into one.
int open_errno(int dirfd, const char* path, int flags) {
  // Repeats the open natively to learn its errno. If it now succeeds, there is no errno to report,
  // and EAGAIN is returned.
  const int fd = ::openat(dirfd, path, flags | O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);  // there now: it changed since the layer looked
  return EAGAIN;
}

}  // namespace

// All six fields must agree. For example, a file replaced by rename with the same size and mtime
// still differs by inode, and a write followed by setting mtime back still moves ctime.
bool same_version(const entry& a, const entry& b) {
  return a.kind == b.kind && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime);
}

// The words used in messages; "?" only for a value outside the enum.
const char* kind_name(entry_kind kind) {
  switch (kind) {
    case entry_kind::missing:
      return "nothing";
    case entry_kind::file:
      return "file";
    case entry_kind::directory:
      return "folder";
    case entry_kind::link:
      return "link";
    case entry_kind::other:
      return "special file";
  }
  return "?";
}

// On failure, the errno is found relative to the working directory without O_NOFOLLOW, since the
// root may be a link.
std::optional<directory> directory::open_root(const std::string& path, int& error) {
  ravlin_platform::directory layer;
  if (!ravlin_platform::directory::open_root(path, layer).ok()) {
    error = open_errno(AT_FDCWD, path.c_str(), 0);
    return std::nullopt;
  }
  return directory(std::move(layer));
}

// A refused name fails with EINVAL before the layer sees it. Other failures are explained through
// an open with O_NOFOLLOW, matching the rule that no link is followed.
std::optional<directory> directory::open_child(const std::string& name, int& error) const {
  if (!usable_name(name)) {
    error = EINVAL;
    return std::nullopt;
  }
  ravlin_platform::directory child;
  if (!layer_.open(name, child).ok()) {
    error = open_errno(fd(), name.c_str(), O_NOFOLLOW);
    return std::nullopt;
  }
  return directory(std::move(child));
}

// Replaces the contents of entries. When readdir fails partway, the entries read so far stay and
// its errno is returned.
int directory::list(std::vector<entry>& entries) const {
  entries.clear();
  // The stream gets its own descriptor: closing it must not close ours.
  int fd = ::openat(this->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // On success the stream owns fd and closes it; on failure fd is still ours, so it is closed
  // here.
  std::unique_ptr<DIR, dir_closer> stream(::fdopendir(fd));
  if (!stream) {
    int error = errno;
    ::close(fd);
    return error;
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only a changed errno tells them apart.
    errno = 0;
    struct dirent* d = ::readdir(stream.get());
    if (d == nullptr) {
      if (errno != 0) return errno;
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    struct stat st;
    // An entry removed since the stream listed it is no longer there.
    if (::fstatat(this->fd(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(entry_from(d->d_name, st));
  }
  // std::string's operator< compares bytes, giving the order the merge walk relies on.
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return a.name < b.name; });
  return 0;
}

// Any fstatat failure, not only a missing name, yields an entry of kind missing.
entry directory::look_up(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    entry e;
    e.name = name;
    return e;
  }
  return entry_from(name, st);
}

std::string directory::link_text(const std::string& name) const {
  char buffer[4096];
  // readlinkat writes no terminator, so the returned length bounds the text; a target of 4096
  // bytes or more comes back cut to 4096.
  ssize_t n = ::readlinkat(fd(), name.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

int directory::probe_writable() const {
  // An unnamed file is what a copy makes first; it vanishes on close.
  const int fd = ::openat(this->fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  // These errnos mean unnamed files are unsupported here; any other, such as a read-only file
  // system, is the answer.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  // A file system without unnamed files: ask for the permission instead.
  return ::faccessat(this->fd(), ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

bool directory::same_contents(const std::string& name, const directory& other,
                              const std::string& other_name, int& error) const {
  owned_fd a(::openat(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  owned_fd b(::openat(other.fd(), other_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (a.get() < 0 || b.get() < 0) {
    error = errno;
    return false;
  }
  // The files are compared in chunks of up to 256 KiB, read side by side.
  const size_t size = 256 * 1024;
  std::unique_ptr<char[]> x(new char[size]);
  std::unique_ptr<char[]> y(new char[size]);
  for (;;) {
    ssize_t n = ::read(a.get(), x.get(), size);
    if (n < 0) {
      error = errno;
      return false;
    }
    // Fill the same length from the other file (a read may return less).
    ssize_t m = 0;
    while (m < n) {
      ssize_t k = ::read(b.get(), y.get() + m, static_cast<size_t>(n - m));
      if (k < 0) {
        error = errno;
        return false;
      }
      if (k == 0) break;
      m += k;
    }
    // The other file ended early, so it is shorter.
    if (m != n) return false;
    // The first file has ended; the files are equal only if the other is at its end too, since one
    // more byte means it is longer.
    if (n == 0) {
      char extra;
      return ::read(b.get(), &extra, 1) == 0;
    }
    if (std::memcmp(x.get(), y.get(), static_cast<size_t>(n)) != 0) return false;
  }
}

write_result copy_file(const directory& from, const std::string& name, const directory& to) {
  if (!usable_name(name)) return failed(ERROR_INVALID_NAME);
  return from_status(from.layer().copy_file(name, to.layer(), name, true));
}

write_result make_directory(const directory& parent, const std::string& name) {
  if (!usable_name(name)) return failed(ERROR_INVALID_NAME);
  return from_status(parent.layer().make_directory(name));
}

write_result remove_file(const directory& parent, const std::string& name) {
  if (!usable_name(name)) return failed(ERROR_INVALID_NAME);
  return from_status(parent.layer().remove_file(name));
}

write_result remove_tree(const directory& parent, const std::string& name,
                         const std::string& display) {
  if (!usable_name(name)) return failed(ERROR_INVALID_NAME);
  // On failure the failing step's message is kept in detail, beside the cause's code.
  const tree_status deleted = fileutil::delete_tree(parent.layer(), name, display);
  if (deleted.ok()) return write_result::success();
  write_result r = failed(deleted.cause.code());
  r.detail = deleted.step;
  return r;
}

write_result remove_empty_directory(const directory& parent, const std::string& name) {
  if (!usable_name(name)) return failed(ERROR_INVALID_NAME);
  return from_status(parent.layer().remove_directory(name));
}

void keep_directory_attributes(const directory& made, const entry& source) {
  // On the open folder itself, so no name is resolved again. The layer has
  // no call for a folder's mode and times; failing to set them leaves a
  // usable folder, so the result is not examined.
  ::fchmod(made.layer().descriptor(), source.mode);
  // UTIME_OMIT leaves the access time as it is; the second element sets the modification time to
  // the source's.
  const struct timespec times[2] = {{0, UTIME_OMIT}, source.mtime};
  ::futimens(made.layer().descriptor(), times);
}

// Success maps to an empty text, matching write_result's empty reason. The two exists codes share
// one text, and any unlisted code is shown as "error " and its number.
std::string describe_error(uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS:
      return "";
    case ERROR_FILE_NOT_FOUND:
      return "no such file";
    case ERROR_PATH_NOT_FOUND:
      return "no such folder on the way";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_DISK_FULL:
      return "disk full";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "already exists";
    case ERROR_INVALID_NAME:
      return "name not usable by the file layer";
    case ERROR_DIR_NOT_EMPTY:
      return "folder not empty";
    case ERROR_DIRECTORY:
      return "not a folder";
    case ERROR_FILENAME_EXCED_RANGE:
      return "name too long";
    default:
      return "error " + std::to_string(code);
  }
}

}  // namespace sync
}  // namespace ravlin
