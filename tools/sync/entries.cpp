// The reads beside the file layer, on open folders.
#include "entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ravlin {
namespace sync {
namespace {

// The descriptor is closed when the object goes out of scope, so each early return in
// same_contents releases what was opened. Copying is deleted so one descriptor is never closed
// twice.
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

std::string path_of(const directory& folder, const std::string& name) {
  return folder.path() + "/" + name;
}

// Reads up to size bytes, fewer only at the end of the file.
ssize_t read_full(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    // An interrupted read is retried. Any other error returns -1 with errno left for the caller.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of file: the count so far is returned, short of size.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

const char* type_name(entry_type type) {
  switch (type) {
    case entry_type::missing:
      return "nothing";
    case entry_type::file:
      return "file";
    case entry_type::directory:
      return "folder";
    case entry_type::link:
      return "link";
    case entry_type::special:
      return "special file";
  }
  return "?";
}

// The two versions match only if all six fields are equal; a difference in any one field counts as
// a different version.
bool same_version(const entry_info& a, const entry_info& b) {
  return a.type == b.type && a.volume == b.volume && a.id == b.id && a.size == b.size &&
         a.modified == b.modified && a.changed == b.changed;
}

// Entries are sorted by name in byte order even when listing fails, and the listing's status is
// passed back unchanged.
status list_sorted(const directory& folder, std::vector<entry>& entries) {
  entries.clear();
  const status listed = folder.list(entries);
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return a.name < b.name; });
  return listed;
}

entry look_up(const directory& folder, const std::string& name) {
  entry e;
  e.name = name;
  // On a failed stat the info is reset to a default entry_info, so no partly filled fields remain.
  if (!folder.stat(name, e.info).ok()) e.info = entry_info();
  return e;
}

std::string link_text(const directory& folder, const std::string& name) {
  char buffer[4096];
  // readlinkat adds no terminating zero, so the string is built from the returned length. A
  // failure gives an empty string.
  const ssize_t n = ::readlinkat(folder.descriptor(), name.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// With O_NOFOLLOW, a link opens as an error instead of being read through. An error is set only
// when a result of false comes from a failure; false with no error means the contents differ.
bool same_contents(const directory& a, const std::string& a_name, const directory& b,
                   const std::string& b_name, status& error) {
  owned_fd x(::openat(a.descriptor(), a_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (x.get() < 0) {
    error = status::from_errno(errno, path_of(a, a_name));
    return false;
  }
  owned_fd y(::openat(b.descriptor(), b_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (y.get() < 0) {
    error = status::from_errno(errno, path_of(b, b_name));
    return false;
  }
  const size_t size = 256 * 1024;
  std::unique_ptr<char[]> one(new char[size]);
  std::unique_ptr<char[]> two(new char[size]);
  for (;;) {
    const ssize_t n = read_full(x.get(), one.get(), size);
    // b is not read after a has failed, so errno still belongs to the read of a.
    const ssize_t m = n < 0 ? 0 : read_full(y.get(), two.get(), size);
    if (n < 0 || m < 0) {
      error = status::from_errno(errno, path_of(n < 0 ? a : b, n < 0 ? a_name : b_name));
      return false;
    }
    if (n != m || std::memcmp(one.get(), two.get(), static_cast<size_t>(n)) != 0) return false;
    // Equal short blocks mean both files ended. For example, two equal 300 KiB files compare a
    // full 256 KiB block, then two 44 KiB blocks. A file of exactly 256 KiB ends on the next pass,
    // with 0 bytes read from each.
    if (static_cast<size_t>(n) < size) return true;  // both ended here
  }
}

status probe_writable(const directory& folder) {
  // An unnamed file is what a copy makes first; it vanishes on close.
  const int fd = ::openat(folder.descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return status::success();
  }
  // These three errors mean the file system does not offer unnamed files. Any other error, for
  // example a permission error, is returned as it is.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return status::from_errno(errno, folder.path());
  }
  // A file system without unnamed files: ask for the permission instead.
  if (::faccessat(folder.descriptor(), ".", W_OK | X_OK, AT_EACCESS) == 0) {
    return status::success();
  }
  // The error reported here is the errno left by faccessat.
  return status::from_errno(errno, folder.path());
}

void keep_folder_attributes(const directory& made, const entry_info& source) {
  // On the open folder itself, so no name is resolved again. Failing to
  // set them leaves a usable folder, so the result is not examined.
  ::fchmod(made.descriptor(), static_cast<mode_t>(source.mode));
  // UTIME_OMIT leaves the access time alone; only the modification time is copied from the source.
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(source.modified.seconds),
                                     static_cast<long>(source.modified.nanoseconds)}};
  ::futimens(made.descriptor(), times);
}

}  // namespace sync
}  // namespace ravlin
