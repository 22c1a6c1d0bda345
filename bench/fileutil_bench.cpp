// File copies of the platform layer and the tree copy beside cp(1), on the
// same disk in one run: directory::copy_file of 1,000 files of 4 KiB and of one 64 MiB
// file, and copy_tree of a 1,000-file tree.
//
//   fileutil_bench [directory]     (default: the temp dir)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "engine/fileutil.h"
#include "platform/directory.h"

namespace fs = std::filesystem;

namespace {

// The bytes come from a fixed formula of each index, so every file of one size holds the same
// content. The temporary stream is opened, written and closed in one expression, and a failed
// write is not checked.
void write_file(const fs::path& path, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

// Best of runs timings of work, each after setup (not timed).
double best_seconds(int runs, const std::function<void()>& setup,
                    const std::function<void()>& work) {
  // Starting this high means the first run always replaces it. With runs of 0, the 1e30 comes back
  // unchanged.
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    setup();
    auto start = std::chrono::steady_clock::now();
    work();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
  }
  return best;
}

// std::system gives non-zero when the shell cannot start or cp exits non-zero. Exiting at once
// keeps a failed cp from showing up as a fast time.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// The ratio is ours over cp, so a value above 1 means slower than cp. For example, 12 ms against 8
// ms prints 1.50.
void row(const char* what, double ours, double cp) {
  std::printf("%-38s %10.1f ms %10.1f ms %8.2f\n", what, ours * 1e3, cp * 1e3, ours / cp);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base =
      (argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path()) / "ravlin-fileutil-bench";
  fs::remove_all(base);
  const fs::path small = base / "small";  // 1,000 files of 4 KiB
  const fs::path tree = base / "tree";    // 10 directories of 100 files of 4 KiB
  const fs::path big = base / "big.bin";  // 64 MiB
  const fs::path out = base / "out";
  fs::create_directories(small);
  for (int i = 0; i < 1000; ++i) write_file(small / ("f" + std::to_string(i)), 4096);
  for (int d = 0; d < 10; ++d) {
    fs::create_directories(tree / ("d" + std::to_string(d)));
    for (int i = 0; i < 100; ++i) {
      write_file(tree / ("d" + std::to_string(d)) / ("f" + std::to_string(i)), 4096);
    }
  }
  write_file(big, 64u << 20);
  // Runs untimed before each timed run, so every copy lands in an empty out and never overwrites
  // one from the run before.
  const auto fresh_out = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  };
  // Out is removed and not recreated: when out does not exist, cp -r makes out itself the copy of
  // tree, not out/tree.
  const auto fresh_tree_out = [&] { fs::remove_all(out); };

  // The folders are opened once, as replication opens a target once.
  const auto copy_in = [&](const fs::path& from_folder, const std::string& name) {
    // copy_in is called inside each timed lambda, so opening both folders is timed too, once per
    // run rather than once per file.
    ravlin_platform::directory from, to;
    if (!ravlin_platform::directory::open_root(from_folder.string(), from).ok() ||
        !ravlin_platform::directory::open_root(out.string(), to).ok()) {
      std::exit(2);
    }
    // The handles move into the returned lambda, so they stay open for as long as it runs.
    return [from = std::move(from), to = std::move(to), name](int count) {
      for (int i = 0; i < count; ++i) {
        // With a count of 1 the name is used as given ("big.bin"). Otherwise the index is
        // appended, giving "f0" to "f999", the names the setup wrote.
        const std::string each = count == 1 ? name : name + std::to_string(i);
        if (!from.copy_file(each, to, each, true).ok()) std::exit(2);
      }
    };
  };
  // On the cp side the shell expands the glob into 1,000 arguments for one cp process, which is
  // why the row is labelled "one call".
  const double small_ours = best_seconds(3, fresh_out, [&] { copy_in(small, "f")(1000); });
  const double small_cp = best_seconds(
      3, fresh_out, [&] { run("cp -- " + small.string() + "/* " + out.string() + "/"); });

  // The big file sits directly in base, so base is opened as the source folder.
  const double big_ours = best_seconds(3, fresh_out, [&] { copy_in(base, "big.bin")(1); });
  const double big_cp = best_seconds(
      3, fresh_out, [&] { run("cp -- " + big.string() + " " + (out / "big.bin").string()); });

  const double tree_ours = best_seconds(3, fresh_tree_out, [&] {
    if (!ravlin::fileutil::copy_tree(tree.string(), out.string()).ok()) std::exit(2);
  });
  const double tree_cp = best_seconds(
      3, fresh_tree_out, [&] { run("cp -r -- " + tree.string() + " " + out.string()); });

  // The folder is removed before the table is printed; only its path string is still used after
  // this.
  fs::remove_all(base);
  std::printf("file copies in %s (best of 3)\n", base.string().c_str());
  std::printf("%-38s %13s %13s %8s\n", "", "ravlin", "cp", "ratio");
  row("copy_file 1,000 x 4 KiB (cp: one call)", small_ours, small_cp);
  row("copy_file 64 MiB", big_ours, big_cp);
  row("copy_tree 1,000 files (cp -r)", tree_ours, tree_cp);
  return 0;
}
