// A small tmpfs mounted for one test, to fill a disk for real. POSIX only;
// mounting needs CAP_SYS_ADMIN, so callers skip when mounted() is false.
#ifndef RAVLIN_TESTS_SUPPORT_SMALL_TMPFS_H
#define RAVLIN_TESTS_SUPPORT_SMALL_TMPFS_H

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace ravlin_test {

// A tmpfs of the given size mounted on a directory; unmounted on destruction.
class small_tmpfs {
 public:
  small_tmpfs(const std::string& directory, const std::string& size) : directory_(directory) {
    std::filesystem::create_directories(directory);
    const std::string options = "size=" + size;
    mounted_ = ::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~small_tmpfs() {
    if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
  }
  small_tmpfs(const small_tmpfs&) = delete;
  small_tmpfs& operator=(const small_tmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string directory_;
  bool mounted_ = false;
};

}  // namespace ravlin_test

#endif
