// The directory layer against real folders: links are never followed on the
// way, copies appear whole or not at all, special files never block.
#include "platform/directory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ravlin_platform::directory;
using ravlin_platform::entry_info;
using ravlin_platform::entry_type;

namespace {

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class directory_test : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "root/real");
    dir.write("outside/victim.txt", "victim");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "root/link");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "root/real/deeper");
    ASSERT_TRUE(directory::open_root(dir.file("root"), root).ok());
  }

  ravlin_test::temp_dir dir;
  directory root;
};

TEST_F(directory_test, a_link_anywhere_on_the_way_stops_the_open_and_is_named) {
  struct {
    const char* rel;
    DWORD code;
    const char* stopped_at;
  } cases[] = {
      {"link", ERROR_CANT_RESOLVE_FILENAME, "link"},
      {"link/sub", ERROR_CANT_RESOLVE_FILENAME, "link"},
      // On POSIX '\\' is part of a name: "real\\deeper" is one, not there.
      {"real\\deeper", ERROR_PATH_NOT_FOUND, "real\\deeper"},
      {"//real//deeper/x", ERROR_CANT_RESOLVE_FILENAME, "real/deeper"},
      {"real/missing/x", ERROR_PATH_NOT_FOUND, "real/missing"},
      {"real/..", ERROR_INVALID_NAME, ""},
      {"../root", ERROR_INVALID_NAME, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    directory opened;
    std::string stopped_at;
    EXPECT_EQ(c.code, root.open(c.rel, opened, &stopped_at).code());
    EXPECT_EQ(c.stopped_at, stopped_at);
    EXPECT_FALSE(opened.is_open());
  }
  directory real;
  EXPECT_TRUE(root.open("/real/", real).ok());
  EXPECT_EQ(dir.file("root") + "/real", real.path());
}

TEST_F(directory_test, entries_named_by_a_link_are_acted_on_as_links) {
  directory real;
  ASSERT_TRUE(root.open("real", real).ok());
  entry_info info;
  EXPECT_TRUE(real.stat("deeper", info).ok());
  EXPECT_EQ(entry_type::link, info.type);
  EXPECT_TRUE(real.copy_file("deeper", root, "copied", false).ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "root/copied"));
  EXPECT_EQ(ERROR_DIRECTORY, root.remove_directory("link").code());
  EXPECT_TRUE(root.remove_file("link").ok());
  EXPECT_EQ(ERROR_INVALID_NAME, root.remove_file("real/deeper").code());
  EXPECT_EQ(std::set<std::string>{"victim.txt"}, names_in(dir.path() / "outside"));
}

// A folder opened once stays the folder it was: swapping it for a link
// afterwards does not redirect what is done in it.
TEST_F(directory_test, a_folder_swapped_for_a_link_after_opening_is_not_followed) {
  directory real;
  ASSERT_TRUE(root.open("real", real).ok());
  fs::rename(dir.path() / "root/real", dir.path() / "root/moved");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "root/real");
  EXPECT_TRUE(real.make_directory("made").ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "root/moved/made"));
  EXPECT_EQ(std::set<std::string>{"victim.txt"}, names_in(dir.path() / "outside"));
}

TEST_F(directory_test, special_files_are_refused_without_blocking) {
  ASSERT_EQ(0, ::mkfifo(dir.file("root/pipe").c_str(), 0644));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ERROR_ACCESS_DENIED, root.copy_file("pipe", root, "copy", true).code());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(dir.path() / "root/copy"));
  entry_info info;
  root.stat("pipe", info);
  EXPECT_EQ(entry_type::special, info.type);
}

TEST_F(directory_test, a_hard_link_is_the_same_entry_under_another_name) {
  dir.write("root/a.txt", "a");
  dir.write("root/other.txt", "a");
  fs::create_hard_link(dir.path() / "root/a.txt", dir.path() / "root/b.txt");
  directory real;
  ASSERT_TRUE(root.open("real", real).ok());
  EXPECT_TRUE(root.same_entry("a.txt", root, "b.txt"));
  EXPECT_TRUE(root.same_entry("a.txt", root, "a.txt"));
  EXPECT_FALSE(root.same_entry("a.txt", root, "other.txt"));
  EXPECT_FALSE(root.same_entry("a.txt", root, "missing"));
  EXPECT_FALSE(root.same_entry("a.txt", real, "a.txt"));
  EXPECT_EQ("a.txt", root.listed_name("a.txt"));
  EXPECT_EQ("a.txt", root.listed_name("A.TXT"));
  EXPECT_EQ("other.txt", root.listed_name("OTHER.txt. "));
  dir.write("root/A.txt", "A");
  EXPECT_EQ("", root.listed_name("a.TXT")) << "two candidates are not one";
}

// Only names in the exact form a copy gives its temporaries are swept, and
// only once they are a day old: a client's ".ravlin-copy-report" stays.
TEST_F(directory_test, leftovers_of_interrupted_copies_are_removed_by_age) {
  const std::string tag = "0123456789abcdef";
  const std::set<std::string> ours = {".ravlin-copy-" + tag + "-3", ".ravlin-link-" + tag + "-4"};
  const std::set<std::string> theirs = {".ravlin-copy-12-3",
                                        ".ravlin-copy-report.txt",
                                        ".ravlin-other",
                                        "keep.txt",
                                        ".ravlin-copy-" + tag + "-",
                                        ".ravlin-copy-" + tag + "-3x",
                                        ".ravlin-copy-0123456789ABCDEF-3",
                                        ".ravlin-rename-" + tag + "-5"};
  for (const std::string& name : ours) dir.write("root/" + name, "x");
  for (const std::string& name : theirs) dir.write("root/" + name, "x");
  root.remove_leftovers(std::time(nullptr) - 24 * 60 * 60);
  EXPECT_EQ(ours.size() + theirs.size() + 2, names_in(dir.path() / "root").size())
      << "recent ones may be copies in progress";
  root.remove_leftovers(std::time(nullptr) + 60);
  std::set<std::string> left = theirs;
  left.insert({"link", "real"});
  EXPECT_EQ(left, names_in(dir.path() / "root"));
  for (const std::string& name : ours) EXPECT_TRUE(ravlin_platform::is_temporary_name(name));
}

// Whether this process holds path open.
bool holds_open(const std::string& path) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    if (fs::read_symlink(fd.path(), ignored).string() == path) return true;
  }
  return false;
}

// A copy whose source is replaced while it is made (the server wrote the
// file again) never puts the older version in place: it is made again from
// the newer one.
TEST_F(directory_test, a_copy_never_puts_an_older_version_in_place) {
  const std::string older(64 << 20, 'o');
  const std::string source = dir.file("root/source.bin");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    dir.write("root/source.bin", older);
    dir.write("root/newer.bin", "newer " + std::to_string(round));
    std::thread writer([&] {
      // Once the copy has the source open, the server writes it again.
      for (int i = 0; i < 200000 && !holds_open(source); ++i) std::this_thread::yield();
      fs::rename(dir.path() / "root/newer.bin", source);
    });
    const ravlin_platform::status copied = root.copy_file("source.bin", root, "copy.bin", true);
    writer.join();
    EXPECT_TRUE(copied.ok()) << copied.to_string();
    const std::string copy = dir.read("root/copy.bin");
    EXPECT_TRUE(copy == "newer " + std::to_string(round))
        << "a copy of " << copy.size() << " bytes";
  }
}

// A copy made like the server's copy of the destination takes its time, and
// is dropped when that copy changed since it was looked at: the request
// that changed it mirrors its own version.
TEST_F(directory_test, a_copy_follows_the_servers_copy_of_its_destination) {
  dir.write("root/real/source.txt", "copied");
  dir.write("root/served.txt", "copied");
  directory real;
  ASSERT_TRUE(root.open("real", real).ok());
  ravlin_platform::copy_options options;
  options.served_folder = &root;
  options.served_name = "served.txt";
  ASSERT_TRUE(root.stat("served.txt", options.served).ok());
  options.served.modified = ravlin_platform::file_time{1000000000, 5};
  ASSERT_TRUE(root.set_modified("served.txt", options.served.modified).ok());
  ASSERT_TRUE(root.stat("served.txt", options.served).ok());
  ASSERT_TRUE(real.copy_file("source.txt", real, "copy.txt", options).ok());
  ravlin_platform::entry_info copy;
  ASSERT_TRUE(real.stat("copy.txt", copy).ok());
  EXPECT_EQ(options.served.modified, copy.modified);

  dir.write("root/served.txt", "written again");
  const ravlin_platform::status dropped = real.copy_file("source.txt", real, "later.txt", options);
  EXPECT_TRUE(dropped.ok()) << dropped.to_string();
  EXPECT_FALSE(fs::exists(dir.path() / "root/real/later.txt"));
}

// A move onto another file system whose source cannot be removed keeps the
// destination it would have replaced.
TEST_F(directory_test, a_move_across_file_systems_that_cannot_finish_loses_nothing) {
  ravlin_test::small_tmpfs mount(dir.file("root/mnt"), "1M");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ::chmod(dir.file("root/mnt").c_str(), 0777);
  dir.write("root/real/a.txt", "source");
  dir.write("root/mnt/a.txt", "old destination");
  ::chmod(dir.file("root/mnt/a.txt").c_str(), 0666);
  directory real, mnt;
  ASSERT_TRUE(root.open("real", real).ok());
  ASSERT_TRUE(root.open("mnt", mnt).ok());
  // As nobody, who may write the mount but not remove from real.
  const uid_t was = static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
  syscall(SYS_setfsuid, 65534);
  const ravlin_platform::status moved = real.rename("a.txt", mnt, "a.txt", true);
  syscall(SYS_setfsuid, was);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), moved.code()) << moved.to_string();
  EXPECT_EQ("source", dir.read("root/real/a.txt"));
  EXPECT_EQ("old destination", dir.read("root/mnt/a.txt"));
  EXPECT_EQ((std::set<std::string>{"a.txt"}), names_in(dir.path() / "root/mnt"));
}

// A mount inside a target: a file moves by copy and delete, a folder is
// refused, and neither is lost.
TEST_F(directory_test, a_rename_onto_another_file_system_moves_files_only) {
  ravlin_test::small_tmpfs mount(dir.file("root/mnt"), "1M");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
  dir.write("root/a.txt", "a");
  fs::create_directory(dir.path() / "root/d");
  directory mnt;
  ASSERT_TRUE(root.open("mnt", mnt).ok());
  EXPECT_TRUE(root.rename("a.txt", mnt, "a.txt", false).ok());
  EXPECT_EQ("a", dir.read("root/mnt/a.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "root/a.txt"));
  EXPECT_EQ(ERROR_NOT_SAME_DEVICE, root.rename("d", mnt, "d", false).code());
  EXPECT_TRUE(fs::is_directory(dir.path() / "root/d"));
}

// A process killed in the middle of copies leaves only complete files: the
// copy in progress has no name yet.
TEST_F(directory_test, a_process_killed_while_copying_leaves_nothing_behind) {
  const std::string big(32 << 20, 'x');
  dir.write("root/big.bin", big);
  fs::create_directory(dir.path() / "root/out");
  directory out;
  ASSERT_TRUE(root.open("out", out).ok());
  const std::string out_path = dir.file("root/out");
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // First a copy into a folder removed while it is made: it fails, and
      // leaves later copies unnamed (the folder's absence does not last).
      dir.write("root/gone/.keep", "");
      fs::remove(dir.path() / "root/gone/.keep");
      directory gone;
      if (root.open("gone", gone).ok()) {
        std::thread remover([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          fs::remove(dir.path() / "root/gone");
        });
        root.copy_file("big.bin", gone, "lost", true);
        remover.join();
      }
      for (int i = 0;; ++i) {
        root.copy_file("big.bin", out, "copy-" + std::to_string(round) + "-" + std::to_string(i),
                       false);
      }
    }
    // Kill it once it holds a file open in the destination folder, whatever
    // its name: the copy is under way then.
    bool copying = false;
    for (int i = 0; i < 20000 && !copying; ++i) {
      std::error_code error;
      for (const auto& fd :
           fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", error)) {
        std::error_code ignored;
        const std::string target = fs::read_symlink(fd.path(), ignored).string();
        if (target.rfind(out_path + "/", 0) == 0) copying = true;
      }
      if (!copying) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(copying) << "round " << round;
  }
  for (const std::string& name : names_in(out_path)) {
    EXPECT_EQ(0u, name.rfind("copy-", 0)) << "a temporary left: " << name;
    EXPECT_EQ(big.size(), fs::file_size(fs::path(out_path) / name)) << name;
  }
}

}  // namespace

namespace {

// A folder whose reading fails midway (the fd folder of a process that has
// ended since it was opened): the listing fails, it does not pass as an
// empty folder.
TEST(directory_read, a_read_error_fails_the_listing) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  directory folder;
  ASSERT_TRUE(directory::open_root("/proc/" + std::to_string(child) + "/fd", folder).ok());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::vector<ravlin_platform::directory_entry> entries;
  EXPECT_FALSE(folder.list(entries).ok());
}

}  // namespace
