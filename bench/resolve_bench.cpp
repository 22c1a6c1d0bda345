// The cost of resolving every path beneath its target, side by side in one
// run: a PUT of 4 KiB (and of 1 MiB) mirrored into 3 targets by the engine
// (each target opened, the folder reached with openat2 beneath it, the copy
// written unnamed and linked in), against the same copies made by path with
// std::filesystem::copy_file (the kernel resolving each path, links
// included, from /).
//
//   resolve_bench [directory]     (default: the temp dir; give a folder on
//                                  the file system to measure, e.g. XFS)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine.h"
#include "request/context.h"

namespace fs = std::filesystem;

namespace {

class put_request : public ravlin::context {
 public:
  put_request(std::string url, std::string file) : url_(std::move(url)), file_(std::move(file)) {}
  int32_t status() override { return 201; }
  std::string method() override { return "PUT"; }
  std::string remote_addr() override { return "192.0.2.7"; }
  std::string url() override { return url_; }
  std::string destination() override { return ""; }
  std::string path_translated() override { return file_; }

 private:
  std::string url_, file_;
};

void write_file(const fs::path& path, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base =
      (argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path()) / "ravlin-resolve-bench";
  fs::remove_all(base);
  ravlin::settings s;
  ravlin::path_rule& rule = s.rule_for("docs");
  for (int t = 1; t <= 3; ++t) {
    const fs::path target = base / ("t" + std::to_string(t));
    fs::create_directories(target / "sub" / "deeper");
    rule.targets.push_back(target.string());
  }
  std::printf("PUT mirrored into 3 targets in %s: requests/s over 40 alternating rounds\n",
              base.string().c_str());
  std::printf("%-24s %14s %14s %8s\n", "", "beneath", "by path", "ratio");
  for (size_t size : {size_t{4096}, size_t{1} << 20}) {
    const fs::path server = base / ("server-" + std::to_string(size));
    write_file(server, size);
    // Many short rounds, the sides alternating inside each, so that load
    // from elsewhere on the machine falls on both alike.
    const int rounds = 40;
    const int count = size <= 4096 ? 100 : 10;
    double beneath_seconds = 0, by_path_seconds = 0;
    for (int round = 0; round < rounds; ++round) {
      for (int side = 0; side < 2; ++side) {
        const bool beneath_side = (side + round) % 2 == 0;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
          const std::string rel = "sub/deeper/f" + std::to_string(i % 50);
          if (beneath_side) {
            put_request ctx("/docs/" + rel, server.string());
            if (!ravlin::mirror(s, ctx).ok) std::exit(2);
          } else {
            for (const std::string& target : rule.targets) {
              fs::copy_file(server, fs::path(target) / rel, fs::copy_options::overwrite_existing);
            }
          }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        (beneath_side ? beneath_seconds : by_path_seconds) += seconds;
      }
    }
    const double beneath = rounds * count / beneath_seconds;
    const double by_path = rounds * count / by_path_seconds;
    std::printf("%-24s %14.0f %14.0f %8.3f\n", size <= 4096 ? "4 KiB" : "1 MiB", beneath, by_path,
                beneath / by_path);
  }
  fs::remove_all(base);
  return 0;
}
