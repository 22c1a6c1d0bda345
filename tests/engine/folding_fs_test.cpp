// Mirroring into a target on a file system that folds case: an exFAT image
// mounted through FUSE, which also gives each spelling of a name its own
// inode number, so only the folder's listing tells two spellings apart.
// Skipped where loop devices or FUSE are not available.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "engine/engine.h"
#include "oplog/log_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ravlin_test::fixed_context;

namespace {

// The first line a shell command prints; "" when it fails.
std::string output_of(const std::string& command) {
  // Only the first line is read. A nonzero exit status gives "" even if something was printed.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {0};
  const bool read = ::fgets(line, sizeof(line), pipe) != nullptr;
  const int status = ::pclose(pipe);
  if (!read || status != 0) return "";
  std::string result(line);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

// Names are taken as the folder lists them, since only the listing shows the stored spelling.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class folding_fs_test : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string image = dir.file("exfat.img");
    fs::create_directory(mount_point);
    // An 8 MB image is formatted as exFAT. A missing tool skips the test rather than failing it.
    if (std::system(
            ("truncate -s 8M " + image + " && mkfs.exfat " + image + " >/dev/null 2>&1").c_str()) !=
        0) {
      GTEST_SKIP() << "no mkfs.exfat";
    }
    // --show prints the loop device chosen by -f. It is kept so TearDown can detach it.
    loop_ = output_of("losetup -f --show " + image + " 2>/dev/null");
    if (loop_.empty()) GTEST_SKIP() << "no loop device";
    // mounted_ is set only on success, so TearDown unmounts only what this test mounted.
    mounted_ =
        std::system(("mount.exfat-fuse " + loop_ + " " + mount_point.string() + " >/dev/null 2>&1")
                        .c_str()) == 0;
    if (!mounted_) GTEST_SKIP() << "no FUSE";
    s.rule_for("docs").targets.push_back((mount_point / "t").string());
    fs::create_directory(mount_point / "t");
  }
  void TearDown() override {
    // Unmounts first, since the loop device is busy while mounted.
    if (mounted_) std::system(("umount " + mount_point.string()).c_str());
    if (!loop_.empty()) std::system(("losetup -d " + loop_).c_str());
  }

  bool mirrored(const char* method, const char* url, const char* destination) {
    // Every request serves server.txt with status 204, and the destination is passed as given.
    fixed_context ctx(method, url, destination, dir.file("server.txt"), 204);
    return ravlin::mirror(s, ctx).ok;
  }

  ravlin_test::temp_dir dir;
  const fs::path mount_point = dir.path() / "mnt";
  const fs::path target = mount_point / "t";
  std::string loop_;
  bool mounted_ = false;
  ravlin::settings s;
};

TEST_F(folding_fs_test, another_spelling_of_the_source_is_the_source) {
  dir.write("server.txt", "published");
  ASSERT_TRUE(mirrored("PUT", "/docs/a.txt", ""));
  ASSERT_TRUE(mirrored("MKCOL", "/docs/d", ""));
  ASSERT_TRUE(mirrored("PUT", "/docs/d/x.txt", ""));

  // The destination is the same file under another spelling, so no second entry appears.
  EXPECT_TRUE(mirrored("COPY", "/docs/a.txt", "/docs/A.TXT"));
  EXPECT_EQ((std::set<std::string>{"a.txt", "d"}), names_in(target)) << "a copy onto itself";
  // A MOVE to another spelling renames in place, and the listing now shows the new case.
  EXPECT_TRUE(mirrored("MOVE", "/docs/a.txt", "/docs/A.txt"));
  EXPECT_TRUE(mirrored("MOVE", "/docs/d", "/docs/D"));
  EXPECT_EQ((std::set<std::string>{"A.txt", "D"}), names_in(target));
  EXPECT_EQ(std::set<std::string>{"x.txt"}, names_in(target / "D"));
  // 9 bytes is the length of "published".
  EXPECT_EQ(9u, fs::file_size(target / "A.txt"));
  // d/inner lies inside D once case is folded, so the copy is refused and D is unchanged.
  EXPECT_FALSE(mirrored("COPY", "/docs/D", "/docs/d/inner")) << "into itself";
  EXPECT_EQ(std::set<std::string>{"x.txt"}, names_in(target / "D"));
}

TEST_F(folding_fs_test, the_source_reached_through_another_spelling_of_its_folder_survives) {
  dir.write("server.txt", "published");
  ASSERT_TRUE(mirrored("MKCOL", "/docs/Dir", ""));
  ASSERT_TRUE(mirrored("PUT", "/docs/Dir/x", ""));
  ASSERT_TRUE(mirrored("MKCOL", "/docs/Dir/Sub", ""));
  ASSERT_TRUE(mirrored("PUT", "/docs/Dir/Sub/y", ""));

  // The moves reach Dir and Sub through other spellings. The folders keep their stored spelling
  // and only the leaf names change.
  EXPECT_TRUE(mirrored("MOVE", "/docs/Dir/x", "/docs/dir/X"));
  EXPECT_TRUE(mirrored("MOVE", "/docs/Dir/Sub/y", "/docs/dir/sub/Y"));
  EXPECT_TRUE(mirrored("COPY", "/docs/Dir/X", "/docs/DIR/x"));
  EXPECT_EQ((std::set<std::string>{"X", "Sub"}), names_in(target / "Dir"));
  EXPECT_EQ(std::set<std::string>{"Y"}, names_in(target / "Dir" / "Sub"));
  EXPECT_EQ(9u, fs::file_size(target / "Dir" / "X"));
  EXPECT_EQ(9u, fs::file_size(target / "Dir" / "Sub" / "Y"));
  // Each destination is inside its own source once case is folded, so both fail and Sub is
  // unchanged.
  EXPECT_FALSE(mirrored("COPY", "/docs/Dir/Sub", "/docs/dir/sub/inner")) << "into itself";
  EXPECT_FALSE(mirrored("MOVE", "/docs/dir", "/docs/DIR/Sub/inner")) << "into itself";
  EXPECT_EQ(std::set<std::string>{"Y"}, names_in(target / "Dir" / "Sub"));
}

}  // namespace
