// One file copied into several folders: the same bytes, permissions and
// times in each, whatever size decides how the bytes travel, and never a
// link followed or a special file waited for.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ravlin_platform::copy_source;
using ravlin_platform::directory;
using ravlin_platform::entry_type;

namespace {

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class copy_source_test : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"served", "t0", "t1", "t2"}) {
      fs::create_directory(dir.path() / name);
      ASSERT_TRUE(
          directory::open_root(dir.file(name), folders[name[0] == 's' ? 3 : name[1] - '0']).ok());
    }
  }

  ravlin_test::temp_dir dir;
  directory folders[4];  // three targets, then the served folder
};

// Sizes on both sides of the one that is read once, and one the kernel
// copies. Once the first copy is made, a newer file takes the served name
// (a server's rename): the later copies are of the newer file, never of the
// one opened first.
TEST_F(copy_source_test, every_copy_is_of_the_served_file_as_it_is_when_the_copy_lands) {
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{128} << 10, (size_t{128} << 10) + 1, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + size);
    const std::string served = dir.write("served/f.bin", bytes);
    ASSERT_EQ(0, ::chmod(served.c_str(), 0640));
    const auto written = fs::file_time_type::clock::now() - std::chrono::hours(50);
    fs::last_write_time(served, written);

    copy_source source;
    ASSERT_TRUE(copy_source::open(folders[3], "f.bin", source).ok());
    ASSERT_TRUE(source.copy_to(folders[0], "f.bin", true).ok());
    const std::string newer = dir.write("served/newer.bin", "newer");
    ASSERT_EQ(0, ::chmod(newer.c_str(), 0604));
    fs::rename(newer, served);
    for (int t = 1; t < 3; ++t) ASSERT_TRUE(source.copy_to(folders[t], "f.bin", true).ok());

    EXPECT_EQ(bytes, dir.read("t0/f.bin"));
    EXPECT_EQ(fs::perms(0640), fs::status(dir.path() / "t0/f.bin").permissions() & fs::perms::mask);
    EXPECT_EQ(written, fs::last_write_time(dir.path() / "t0/f.bin"));
    for (int t = 0; t < 3; ++t) {
      const std::string folder = "t" + std::to_string(t);
      EXPECT_EQ(std::set<std::string>{"f.bin"}, names_in(dir.path() / folder));
      if (t == 0) continue;
      EXPECT_EQ("newer", dir.read(folder + "/f.bin"));
      EXPECT_EQ(fs::perms(0604),
                fs::status(dir.path() / folder / "f.bin").permissions() & fs::perms::mask);
    }
  }
}

// The copy finds out what stands at its name only once its bytes are
// written (most names are new): what it may not replace stays as it was.
TEST_F(copy_source_test, what_stands_at_the_name_is_replaced_only_where_allowed) {
  dir.write("served/f.txt", "new");
  copy_source source;
  ASSERT_TRUE(copy_source::open(folders[3], "f.txt", source).ok());
  struct {
    const char* what;
    bool replace;
    DWORD code;
  } cases[] = {
      {"nothing", false, ERROR_SUCCESS},     {"file", true, ERROR_SUCCESS},
      {"file", false, ERROR_FILE_EXISTS},    {"read-only", true, ERROR_ACCESS_DENIED},
      {"folder", true, ERROR_ACCESS_DENIED}, {"link", true, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.replace ? ", replace" : ""));
    fs::remove_all(dir.path() / "t0");
    fs::create_directory(dir.path() / "t0");
    directory target;
    ASSERT_TRUE(directory::open_root(dir.file("t0"), target).ok());
    const std::string what = c.what;
    if (what == "file" || what == "read-only") dir.write("t0/f.txt", "old");
    if (what == "read-only") fs::permissions(dir.path() / "t0/f.txt", fs::perms(0444));
    if (what == "folder") fs::create_directory(dir.path() / "t0/f.txt");
    if (what == "link") fs::create_symlink(dir.path() / "served/f.txt", dir.path() / "t0/f.txt");

    EXPECT_EQ(c.code, source.copy_to(target, "f.txt", c.replace).code());
    EXPECT_EQ(std::set<std::string>{"f.txt"}, names_in(dir.path() / "t0"));
    if (c.code == ERROR_SUCCESS) {
      EXPECT_FALSE(fs::is_symlink(dir.path() / "t0/f.txt"));
      EXPECT_EQ("new", dir.read("t0/f.txt"));
    } else if (what != "folder") {
      EXPECT_EQ("old", dir.read("t0/f.txt"));
    }
  }
  EXPECT_EQ("new", dir.read("served/f.txt"));
}

// The names that appeared in a watched folder, in order.
std::vector<std::string> names_appeared(int watch) {
  std::vector<std::string> names;
  alignas(struct inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
      if (event->len > 0) names.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  return names;
}

// A copy (or link) to a name that is free appears under that name and no
// other: a worker killed at any moment leaves no temporary behind.
TEST_F(copy_source_test, a_copy_to_a_free_name_never_shows_another_name) {
  dir.write("served/small", "small");
  dir.write("served/large", std::string(1 << 20, 'x'));
  fs::create_symlink("small", dir.path() / "served/link");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.file("t0").c_str(), IN_CREATE | IN_MOVED_TO), 0);
  for (const char* name : {"small", "large", "link"}) {
    for (const bool replace : {true, false}) {
      SCOPED_TRACE(std::string(name) + (replace ? ", replace" : ""));
      const std::string to = std::string(name) + (replace ? "-r" : "-n");
      ASSERT_TRUE(folders[3].copy_file(name, folders[0], to, replace).ok());
      EXPECT_EQ(std::vector<std::string>{to}, names_appeared(watch));
    }
  }
  ::close(watch);
  EXPECT_EQ(std::string(1 << 20, 'x'), dir.read("t0/large-r"));
}

// What a folder's listing called a file may be something else by the time
// it is opened: a link is copied as a link, a FIFO refused at once.
TEST_F(copy_source_test, an_entry_swapped_since_it_was_listed_is_taken_as_it_is_now) {
  dir.write("outside.txt", "outside");
  fs::create_symlink(dir.path() / "outside.txt", dir.path() / "served/was-a-file");
  copy_source link;
  ASSERT_TRUE(copy_source::open(folders[3], "was-a-file", link, entry_type::file).ok());
  ASSERT_TRUE(link.copy_to(folders[0], "copy", false).ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "t0/copy"));
  EXPECT_EQ(dir.path() / "outside.txt", fs::read_symlink(dir.path() / "t0/copy"));

  ASSERT_EQ(0, ::mkfifo(dir.file("served/pipe").c_str(), 0644));
  const auto start = std::chrono::steady_clock::now();
  copy_source pipe;
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            copy_source::open(folders[3], "pipe", pipe, entry_type::file).code());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(std::set<std::string>{"copy"}, names_in(dir.path() / "t0"));
}

}  // namespace
