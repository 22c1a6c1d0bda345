// Tree copy, delete and listing on real directories.
#include "engine/fileutil.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <set>
#include <string>

#include "platform/win_types.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace fileutil = ravlin::fileutil;

namespace {

// name -> file contents ("/" for a directory, "-> target" for a link) of
// every entry below root.
std::set<std::string> tree_of(const fs::path& root) {
  // Each entry is keyed by relative path with a kind marker. Two trees compare equal only when
  // names, kinds, link targets and contents all match.
  std::set<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string relative = it->path().lexically_relative(root).string();
    // is_symlink is tested first, because is_directory follows the link. The iterator does not
    // descend through directory links by default.
    if (it->is_symlink()) {
      entries.insert(relative + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      entries.insert(relative + "/");
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      entries.insert(
          relative + " = " +
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
  }
  return entries;
}

class fileutil_test : public ::testing::Test {
 protected:
  ravlin_test::temp_dir dir;
  // A path inside the temporary directory, as messages show it.
  std::string path(const std::string& relative) const {
    // Joined with '/' so the text matches the paths copy_tree puts into its step messages.
    return dir.path().string() + "/" + relative;
  }
};

TEST_F(fileutil_test, copy_tree_merges_into_the_destination) {
  dir.write("src/a.txt", "new a");
  dir.write("src/sub/deep/b.txt", "b");
  fs::create_directories(dir.file("src/empty"));
  dir.write("dst/a.txt", "old a");
  dir.write("dst/only.txt", "only");
  // Shared files take the source's contents, destination-only files stay, and empty folders are
  // copied too.
  fileutil::copy_tree(path("src"), path("dst"));
  EXPECT_EQ((std::set<std::string>{"a.txt = new a", "sub/", "sub/deep/", "sub/deep/b.txt = b",
                                   "empty/", "only.txt = only"}),
            tree_of(dir.file("dst")));
  // The source's five entries are a.txt, sub, sub/deep, sub/deep/b.txt and empty.
  EXPECT_EQ(tree_of(dir.file("src")).size(), 5u) << "the source is left as it was";
}

TEST_F(fileutil_test, copy_tree_of_a_missing_source_only_makes_the_destination) {
  // A missing source counts as empty: only the destination folder is made.
  fileutil::copy_tree(path("none"), path("dst"));
  EXPECT_TRUE(fs::is_directory(dir.file("dst")));
  EXPECT_TRUE(fs::is_empty(dir.file("dst")));
}

TEST_F(fileutil_test, copy_tree_failures_name_the_failing_call) {
  dir.write("src/x.txt", "x");
  dir.write("file", "f");
  dir.write("ro/x.txt", "kept");
  ::chmod(dir.file("ro/x.txt").c_str(), 0444);
  // The step names the failing call and its path or paths. The code is a Win32 error and the
  // reason its text; each case traces one failure: missing parent, file in the way, read-only
  // file.
  struct {
    const char* name;
    std::string destination;
    std::string step;
    uint32_t code;
    const char* reason;
  } cases[] = {
      {"missing parent", path("no/dst"), "CreateDirectory:" + path("no/dst"), ERROR_PATH_NOT_FOUND,
       "No such file or directory"},
      {"destination is a file", path("file"), "CreateDirectory:" + path("file"),
       ERROR_ALREADY_EXISTS, "File exists"},
      {"read-only file in the destination", path("ro"),
       "CopyFile:" + path("src") + "/x.txt -> " + path("ro") + "/x.txt", ERROR_ACCESS_DENIED,
       "read-only file"},
  };
  for (const auto& c : cases) {
    const ravlin::tree_status result = fileutil::copy_tree(path("src"), c.destination);
    EXPECT_EQ(c.step, result.step) << c.name;
    EXPECT_EQ(c.code, result.cause.code()) << c.name;
    EXPECT_EQ(c.reason, result.cause.reason()) << c.name;
  }
  // A failed copy makes no parent folders and leaves the read-only file unchanged.
  EXPECT_FALSE(fs::exists(dir.file("no")));
  EXPECT_EQ("kept", dir.read("ro/x.txt"));
}

TEST_F(fileutil_test, delete_tree_removes_everything_and_ignores_a_missing_tree) {
  dir.write("t/a.txt", "a");
  dir.write("t/sub/deep/b.txt", "b");
  fs::create_directories(dir.file("t/empty"));
  EXPECT_TRUE(fileutil::delete_tree(path("t")).ok());
  EXPECT_FALSE(fs::exists(dir.file("t")));
  // Deleting again, or below a missing parent, reports success.
  EXPECT_TRUE(fileutil::delete_tree(path("t")).ok());
  EXPECT_TRUE(fileutil::delete_tree(path("none/deeper")).ok());
}

TEST_F(fileutil_test, delete_tree_stops_at_a_read_only_file) {
  dir.write("t/sub/a.txt", "a");
  dir.write("t/sub/ro.txt", "ro");
  dir.write("t/sub/z.txt", "z");
  ::chmod(dir.file("t/sub/ro.txt").c_str(), 0444);
  // The walk reports the read-only file as the failing step and leaves it in place.
  const ravlin::tree_status result = fileutil::delete_tree(path("t"));
  EXPECT_EQ("DeleteFile:" + path("t") + "/sub/ro.txt", result.step);
  EXPECT_EQ(static_cast<uint32_t>(ERROR_ACCESS_DENIED), result.cause.code());
  EXPECT_EQ("ro", dir.read("t/sub/ro.txt"));
}

TEST_F(fileutil_test, links_are_copied_and_deleted_as_links_never_followed) {
  dir.write("outside/secret.txt", "secret");
  dir.write("outside/sub/more.txt", "more");
  dir.write("t/own.txt", "own");
  // dirlink holds an absolute target and filelink a relative one. The copy must keep each link's
  // exact target text.
  fs::create_directory_symlink(dir.file("outside"), dir.file("t/dirlink"));
  fs::create_symlink("../outside/secret.txt", dir.file("t/filelink"));
  const std::set<std::string> outside = tree_of(dir.file("outside"));

  fileutil::copy_tree(path("t"), path("copy"));
  EXPECT_EQ((std::set<std::string>{"own.txt = own", "dirlink -> " + dir.file("outside"),
                                   "filelink -> ../outside/secret.txt"}),
            tree_of(dir.file("copy")));

  std::list<std::string> names;
  fileutil::list_directories(path("t"), names);
  // A link to a folder is not listed as a subdirectory.
  EXPECT_TRUE(names.empty()) << "a link is not a subdirectory";

  fileutil::delete_tree(path("t"));
  fileutil::delete_tree(path("copy"));
  EXPECT_FALSE(fs::exists(dir.file("t")));
  EXPECT_FALSE(fs::exists(dir.file("copy")));
  // Deleting removed the links only. The tree they pointed to is unchanged.
  EXPECT_EQ(outside, tree_of(dir.file("outside")));
}

TEST_F(fileutil_test, list_directories_appends_subdirectory_names) {
  fs::create_directories(dir.file("d/a"));
  fs::create_directories(dir.file("d/b/inner"));
  dir.write("d/file.txt", "f");
  // The call appends, so "kept" stays first. The new names come in no promised order, hence the
  // set comparison.
  std::list<std::string> names{"kept"};
  fileutil::list_directories(path("d"), names);
  EXPECT_EQ("kept", names.front());
  EXPECT_EQ((std::set<std::string>{"kept", "a", "b"}),
            std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(3u, names.size());

  std::list<std::string> none;
  // An empty folder, a missing path and a regular file each add nothing and raise no error.
  fileutil::list_directories(path("d/a"), none);
  fileutil::list_directories(path("missing"), none);
  fileutil::list_directories(path("d/file.txt"), none);
  EXPECT_TRUE(none.empty());
}

// A walk holds one level's folders open however deep the tree: a tree of
// 600 levels is copied and deleted with a few dozen descriptors.
TEST_F(fileutil_test, deep_trees_need_few_descriptors) {
  // 600 nested "d" folders, so a walk holding one descriptor per level would need more than 600.
  std::string deep = "deep";
  for (int i = 0; i < 600; ++i) deep += "/d";
  fs::create_directories(dir.file(deep));
  dir.write(deep + "/bottom.txt", "bottom");
  struct rlimit was;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &was));
  struct rlimit few = was;
  // Only the soft limit is lowered to 64, so restoring it needs no privilege.
  few.rlim_cur = 64;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &few));
  const ravlin::tree_status copied = fileutil::copy_tree(path("deep"), path("copy"));
  const ravlin::tree_status deleted = fileutil::delete_tree(path("deep"));
  ::setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_TRUE(copied.ok()) << copied.step << ": " << copied.cause.reason();
  EXPECT_TRUE(deleted.ok()) << deleted.step << ": " << deleted.cause.reason();
  // substr(4) drops "deep", leaving the "/d/d…" chain under copy.
  EXPECT_EQ("bottom", dir.read("copy" + deep.substr(4) + "/bottom.txt"));
  EXPECT_FALSE(fs::exists(dir.file("deep")));
}

}  // namespace
