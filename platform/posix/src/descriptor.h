// Small POSIX helpers shared by the file calls and the directory layer.
#ifndef RAVLIN_PLATFORM_POSIX_DESCRIPTOR_H
#define RAVLIN_PLATFORM_POSIX_DESCRIPTOR_H

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ravlin_platform {

// Owns a file descriptor. Closing keeps errno, which a failure being
// reported was read from.
class file_descriptor {
 public:
  explicit file_descriptor(int fd = -1) : fd_(fd) {}
  ~file_descriptor() {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;

  // Closes the descriptor held and takes fd instead.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over (to a directory stream that now owns it).
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result: some file systems only report a
  // failed write (a full disk) at close.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// A regular file without any write bit: read-only to this layer, also for
// root, who passes every permission check.
inline bool read_only(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace ravlin_platform

#endif
