// What one file copy costs by each way the kernel offers, by size, on the
// file system of the folder given: read/write, sendfile, copy_file_range and
// a clone (FICLONE). The source is written just before each copy, as a PUT
// writes it: a file system that shares blocks must first put such a file's
// data on disk, which is the cost that decides where bytes beat sharing;
// later copies of the same file (the other mirror targets) share for less.
//
//   copy_bench [folder] [runs]     (default: the temp dir, 100 runs)
//
// Prints the median microseconds of opening, copying and closing one copy,
// and three copies, of one source (the source's writing not counted); the
// ways take turns within every run.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class way { bytes, send, range, clone };
constexpr way ways[] = {way::bytes, way::send, way::range, way::clone};
const char* way_names[] = {"read/write", "sendfile", "copy_file_range", "FICLONE"};

void fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void write_source(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    fail("write source");
  }
  ::close(fd);
}

// False when the file system does not offer the way (a clone on ext4).
bool copy(way how, int in, int out, size_t size) {
  if (how == way::clone) return ::ioctl(out, FICLONE, in) == 0;
  if (how == way::bytes) {
    static std::vector<char> buffer(1 << 17);
    for (;;) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) fail("read");
      if (n == 0) return true;
      if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) fail("write");
    }
  }
  for (size_t left = size; left > 0;) {
    ssize_t n = how == way::send ? ::sendfile(out, in, nullptr, left)
                                 : ::copy_file_range(in, nullptr, out, nullptr, left, 0);
    if (n <= 0) fail(how == way::send ? "sendfile" : "copy_file_range");
    left -= static_cast<size_t>(n);
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One row a size: the median microseconds of copies copies of one source.
void table(const fs::path& base, int runs, int copies) {
  const size_t sizes[] = {4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20, 16 << 20};
  std::printf("%d cop%s\n%10s", copies, copies == 1 ? "y" : "ies", "size");
  for (const char* name : way_names) std::printf("%17s", name);
  std::printf("\n");
  int serial = 0;
  for (size_t size : sizes) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    std::vector<double> times[4];
    bool offered[4] = {true, true, true, true};
    for (int run = 0; run < runs; ++run) {
      for (way how : ways) {
        const int w = static_cast<int>(how);
        if (!offered[w]) continue;
        const std::string from = (base / ("s" + std::to_string(serial++))).string();
        write_source(from, bytes);
        std::vector<std::string> made;
        const auto start = std::chrono::steady_clock::now();
        for (int c = 0; c < copies && offered[w]; ++c) {
          made.push_back((base / ("d" + std::to_string(serial++))).string());
          int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
          int out = ::open(made.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (in < 0 || out < 0) fail("open");
          offered[w] = copy(how, in, out, size);
          ::close(in);
          ::close(out);
        }
        times[w].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        ::unlink(from.c_str());
        for (const std::string& path : made) ::unlink(path.c_str());
      }
    }
    std::printf("%8zu K", size >> 10);
    for (int w = 0; w < 4; ++w) {
      if (offered[w]) {
        std::printf("%17.1f", median(times[w]));
      } else {
        std::printf("%17s", "-");
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base =
      (argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path()) / "ravlin-copy-bench";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 100;
  fs::remove_all(base);
  fs::create_directories(base);
  std::printf("median us of copies of a file just written, %d runs, in %s\n", runs, base.c_str());
  for (int copies : {1, 3}) table(base, runs, copies);
  fs::remove_all(base);
  return 0;
}
