// The Win32 file calls on POSIX, against real files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/winapi.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ravlin_test::small_tmpfs;

namespace {

// The path with every '/' written as '\', as the module's callers write them.
std::string win(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void make_read_only(const std::string& path) { ::chmod(path.c_str(), 0444); }

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st.st_mode & 0777;
}

class files : public ::testing::Test {
 protected:
  ravlin_test::temp_dir dir;
  std::string path(const std::string& relative) const { return dir.file(relative); }
};

TEST_F(files, both_separators_work_and_trailing_ones_are_ignored) {
  ASSERT_TRUE(CreateDirectoryA(win(path("a")).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((win(path("a")) + "\\b\\").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((path("a") + "\\b/c").c_str(), nullptr));
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  for (const std::string& form :
       {path("a/b/c"), win(path("a/b/c")), win(path("a/b/c")) + "\\", path("a") + "\\\\b//c"}) {
    EXPECT_TRUE(PathFileExistsA(form.c_str())) << form;
    EXPECT_TRUE(PathIsDirectoryA(form.c_str())) << form;
  }
  dir.write("a/f.txt", "x");
  EXPECT_TRUE(PathFileExistsA(win(path("a/f.txt")).c_str()));
  EXPECT_FALSE(PathIsDirectoryA(win(path("a/f.txt")).c_str()));
  EXPECT_FALSE(PathFileExistsA(win(path("a/none")).c_str()));
}

TEST_F(files, create_directory_makes_one_level_and_never_reuses_a_name) {
  struct {
    const char* name;
    const char* relative;
    DWORD error;
  } cases[] = {
      {"missing parent", "missing/child", ERROR_PATH_NOT_FOUND},
      {"existing directory", "d", ERROR_ALREADY_EXISTS},
      {"existing file", "f", ERROR_ALREADY_EXISTS},
      {"parent is a file", "f/child", ERROR_PATH_NOT_FOUND},
  };
  fs::create_directory(path("d"));
  dir.write("f", "file");
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(CreateDirectoryA(win(path(c.relative)).c_str(), nullptr)) << c.name;
    EXPECT_EQ(c.error, GetLastError()) << c.name;
  }
  EXPECT_FALSE(fs::exists(path("missing")));
  EXPECT_EQ("file", dir.read("f"));
}

TEST_F(files, copy_file_overwrites_and_carries_the_mode) {
  std::string src = dir.write("src.bin", std::string("a\0b\nc", 5));
  ::chmod(src.c_str(), 0640);
  std::string dst = dir.write("dst.bin", "old and longer content");
  ASSERT_TRUE(CopyFileA(win(src).c_str(), win(dst).c_str(), FALSE));
  EXPECT_EQ(std::string("a\0b\nc", 5), dir.read("dst.bin"));
  EXPECT_EQ(0640u, mode_of(dst));
  // A read-only source gives a read-only copy, which a later overwrite refuses.
  make_read_only(src);
  ASSERT_TRUE(CopyFileA(src.c_str(), path("ro.bin").c_str(), TRUE));
  EXPECT_EQ(0444u, mode_of(path("ro.bin")));
  EXPECT_EQ((std::set<std::string>{"src.bin", "dst.bin", "ro.bin"}), names_in(dir.path()));
}

TEST_F(files, failed_copy_leaves_the_destination_and_no_temporary) {
  struct {
    const char* name;
    const char* source;
    const char* target;
    BOOL fail_if_exists;
    DWORD error;
  } cases[] = {
      {"existing target, fail if exists", "src", "out/dst", TRUE, ERROR_FILE_EXISTS},
      {"read-only target", "src", "out/ro", FALSE, ERROR_ACCESS_DENIED},
      {"target is a directory", "src", "out/sub", FALSE, ERROR_ACCESS_DENIED},
      {"missing source", "none", "out/dst", FALSE, ERROR_FILE_NOT_FOUND},
      {"source under a missing directory", "nodir/src", "out/dst", FALSE, ERROR_PATH_NOT_FOUND},
      {"source is a directory", "out/sub", "out/new", FALSE, ERROR_ACCESS_DENIED},
      {"missing target directory", "src", "out/nodir/dst", FALSE, ERROR_PATH_NOT_FOUND},
  };
  dir.write("src", "new");
  dir.write("out/dst", "old");
  make_read_only(dir.write("out/ro", "kept"));
  fs::create_directory(path("out/sub"));
  const std::set<std::string> before = names_in(path("out"));
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(
        CopyFileA(win(path(c.source)).c_str(), win(path(c.target)).c_str(), c.fail_if_exists))
        << c.name;
    EXPECT_EQ(c.error, GetLastError()) << c.name;
    EXPECT_EQ(before, names_in(path("out"))) << c.name;
  }
  EXPECT_EQ("old", dir.read("out/dst"));
  EXPECT_EQ("kept", dir.read("out/ro"));
}

TEST_F(files, copy_to_a_full_disk_keeps_the_old_destination) {
  small_tmpfs disk(path("disk"), "64k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  // Into another file system: the kernel copy falls back and still works.
  std::string small = dir.write("small", std::string(20 * 1024, 's'));
  ASSERT_TRUE(CopyFileA(small.c_str(), win(path("disk/f")).c_str(), FALSE)) << GetLastError();
  EXPECT_EQ(std::string(20 * 1024, 's'), dir.read("disk/f"));

  std::string big = dir.write("big", std::string(256 * 1024, 'b'));
  SetLastError(0);
  EXPECT_FALSE(CopyFileA(big.c_str(), win(path("disk/f")).c_str(), FALSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), GetLastError());
  EXPECT_EQ(std::string(20 * 1024, 's'), dir.read("disk/f"));
  EXPECT_EQ(std::set<std::string>{"f"}, names_in(path("disk")));
}

TEST_F(files, copy_file_copies_a_link_as_the_link) {
  dir.write("outside/secret", "secret");
  fs::create_directory(path("tree"));
  fs::create_symlink("../outside/secret", path("tree/link"));
  ASSERT_TRUE(CopyFileA(win(path("tree/link")).c_str(), win(path("tree/copy")).c_str(), FALSE));
  ASSERT_TRUE(fs::is_symlink(path("tree/copy")));
  EXPECT_EQ("../outside/secret", fs::read_symlink(path("tree/copy")).string());
  // Overwriting a link replaces the link, never the file it points to.
  dir.write("other", "other");
  ASSERT_TRUE(CopyFileA(path("other").c_str(), path("tree/copy").c_str(), FALSE));
  EXPECT_FALSE(fs::is_symlink(path("tree/copy")));
  EXPECT_EQ("secret", dir.read("outside/secret"));
  EXPECT_EQ((std::set<std::string>{"link", "copy"}), names_in(path("tree")));
}

TEST_F(files, move_file_never_replaces_an_existing_name) {
  dir.write("a", "a");
  dir.write("b", "b");
  dir.write("d/inner", "i");
  fs::create_directory(path("e"));
  struct {
    const char* name;
    const char* source;
    const char* target;
    DWORD error;
  } failures[] = {
      {"file onto file", "a", "b", ERROR_ALREADY_EXISTS},
      {"file onto directory", "a", "e", ERROR_ALREADY_EXISTS},
      {"directory onto directory", "d", "e", ERROR_ALREADY_EXISTS},
      {"missing source", "none", "new", ERROR_FILE_NOT_FOUND},
      {"missing target directory", "a", "nodir/a", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : failures) {
    SetLastError(0);
    EXPECT_FALSE(MoveFileA(win(path(c.source)).c_str(), win(path(c.target)).c_str())) << c.name;
    EXPECT_EQ(c.error, GetLastError()) << c.name;
  }
  EXPECT_EQ("a", dir.read("a"));
  EXPECT_EQ("b", dir.read("b"));
  ASSERT_TRUE(MoveFileA(win(path("a")).c_str(), win(path("e/a2")).c_str()));
  ASSERT_TRUE(MoveFileA(win(path("d")).c_str(), win(path("e/d2")).c_str()));
  EXPECT_EQ("a", dir.read("e/a2"));
  EXPECT_EQ("i", dir.read("e/d2/inner"));
  EXPECT_FALSE(fs::exists(path("a")));
  EXPECT_FALSE(fs::exists(path("d")));
}

TEST_F(files, move_across_file_systems_moves_files_but_not_directories) {
  small_tmpfs disk(path("disk"), "64k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  std::string file = dir.write("f", "content");
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(MoveFileA(win(file).c_str(), win(path("disk/f")).c_str())) << GetLastError();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ("content", dir.read("disk/f"));
  EXPECT_EQ(0600u, mode_of(path("disk/f")));

  dir.write("g", "g");
  SetLastError(0);
  EXPECT_FALSE(MoveFileA(path("g").c_str(), path("disk/f").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());

  dir.write("tree/inner", "x");
  SetLastError(0);
  EXPECT_FALSE(MoveFileA(path("tree").c_str(), path("disk/tree").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SAME_DEVICE), GetLastError());
  EXPECT_EQ("x", dir.read("tree/inner"));
  EXPECT_EQ((std::set<std::string>{"f"}), names_in(path("disk")));
}

TEST_F(files, delete_file_refuses_read_only_files_and_directories) {
  make_read_only(dir.write("ro", "ro"));
  fs::create_directory(path("d"));
  dir.write("outside/target", "t");
  fs::create_symlink(path("outside/target"), path("link"));
  struct {
    const char* name;
    const char* relative;
    DWORD error;
  } failures[] = {
      {"read-only file", "ro", ERROR_ACCESS_DENIED},
      {"directory", "d", ERROR_ACCESS_DENIED},
      {"missing file", "none", ERROR_FILE_NOT_FOUND},
      {"missing directory", "nodir/none", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : failures) {
    SetLastError(0);
    EXPECT_FALSE(DeleteFileA(win(path(c.relative)).c_str())) << c.name;
    EXPECT_EQ(c.error, GetLastError()) << c.name;
  }
  EXPECT_EQ("ro", dir.read("ro"));
  ASSERT_TRUE(DeleteFileA(win(path("link")).c_str()));
  EXPECT_FALSE(fs::is_symlink(path("link")));
  EXPECT_EQ("t", dir.read("outside/target"));
  dir.write("w", "w");
  ASSERT_TRUE(DeleteFileA(win(path("w")).c_str()));
  EXPECT_FALSE(fs::exists(path("w")));
}

TEST_F(files, remove_directory_takes_only_empty_directories) {
  dir.write("full/f", "f");
  dir.write("file", "f");
  fs::create_directory(path("outside"));
  fs::create_symlink(path("outside"), path("link"));
  struct {
    const char* name;
    const char* relative;
    DWORD error;
  } failures[] = {
      {"not empty", "full", ERROR_DIR_NOT_EMPTY},
      {"missing", "none", ERROR_FILE_NOT_FOUND},
      {"a file", "file", ERROR_DIRECTORY},
      {"a link to a directory", "link", ERROR_DIRECTORY},
  };
  for (const auto& c : failures) {
    SetLastError(0);
    EXPECT_FALSE(RemoveDirectoryA(win(path(c.relative)).c_str())) << c.name;
    EXPECT_EQ(c.error, GetLastError()) << c.name;
  }
  EXPECT_TRUE(fs::exists(path("full/f")));
  EXPECT_TRUE(fs::is_directory(path("outside")));
  fs::create_directory(path("empty"));
  ASSERT_TRUE(RemoveDirectoryA((win(path("empty")) + "\\").c_str()));
  EXPECT_FALSE(fs::exists(path("empty")));
}

// name -> attributes of everything a search for pattern delivers.
std::map<std::string, DWORD> search(const std::string& pattern, DWORD* end_error) {
  std::map<std::string, DWORD> entries;
  WIN32_FIND_DATAA data;
  HANDLE handle = FindFirstFileA(pattern.c_str(), &data);
  if (handle == INVALID_HANDLE_VALUE) {
    *end_error = GetLastError();
    return entries;
  }
  do {
    EXPECT_TRUE(entries.emplace(data.cFileName, data.dwFileAttributes).second) << data.cFileName;
  } while (FindNextFileA(handle, &data));
  *end_error = GetLastError();
  SetLastError(4242);
  EXPECT_TRUE(FindClose(handle));
  EXPECT_EQ(4242u, GetLastError()) << "FindClose must keep the caller's last error";
  return entries;
}

TEST_F(files, search_lists_entries_like_windows) {
  fs::create_directory(path("d"));
  fs::create_directory(path("d/sub"));
  dir.write("d/file.txt", "12345");
  make_read_only(dir.write("d/ro.txt", "r"));
  fs::create_directory(path("outside"));
  fs::create_symlink(path("outside"), path("d/dirlink"));
  fs::create_symlink(path("d/file.txt"), path("d/filelink"));
  const std::map<std::string, DWORD> expected = {
      {".", FILE_ATTRIBUTE_DIRECTORY},
      {"..", FILE_ATTRIBUTE_DIRECTORY},
      {"sub", FILE_ATTRIBUTE_DIRECTORY},
      {"file.txt", FILE_ATTRIBUTE_NORMAL},
      {"ro.txt", FILE_ATTRIBUTE_READONLY},
      {"dirlink", FILE_ATTRIBUTE_REPARSE_POINT},
      {"filelink", FILE_ATTRIBUTE_REPARSE_POINT},
  };
  for (const std::string& pattern : {win(path("d")) + "\\*", path("d") + "/*"}) {
    DWORD end = 0;
    EXPECT_EQ(expected, search(pattern, &end)) << pattern;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), end) << pattern;
  }
  DWORD end = 0;
  EXPECT_EQ((std::map<std::string, DWORD>{{"file.txt", FILE_ATTRIBUTE_NORMAL},
                                          {"ro.txt", FILE_ATTRIBUTE_READONLY}}),
            search(win(path("d")) + "\\*.txt", &end));

  WIN32_FIND_DATAA data;
  HANDLE handle = FindFirstFileA((win(path("d")) + "\\file.txt").c_str(), &data);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  EXPECT_EQ(5u, data.nFileSizeLow);
  EXPECT_EQ(0u, data.nFileSizeHigh);
  FindClose(handle);
}

TEST_F(files, search_never_enters_a_link_or_a_missing_directory) {
  fs::create_directory(path("outside"));
  dir.write("outside/secret", "s");
  fs::create_symlink(path("outside"), path("link"));
  dir.write("file", "f");
  for (const char* relative : {"link", "none", "file"}) {
    DWORD end = 0;
    EXPECT_TRUE(search(win(path(relative)) + "\\*", &end).empty()) << relative;
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), end) << relative;
  }
  DWORD end = 0;
  EXPECT_TRUE(search(win(path("link")) + "\\\\*", &end).empty());
  EXPECT_TRUE(search(win(path("outside")) + "\\*.none", &end).empty());
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), end);
}

TEST_F(files, successful_calls_keep_the_last_error) {
  dir.write("a", "a");
  const std::function<BOOL()> calls[] = {
      [&] { return PathFileExistsA(path("a").c_str()); },
      [&] { return CopyFileA(path("a").c_str(), path("b").c_str(), TRUE); },
      [&] { return MoveFileA(path("b").c_str(), path("c").c_str()); },
      [&] { return CreateDirectoryA(path("d").c_str(), nullptr); },
      [&] { return RemoveDirectoryA(path("d").c_str()); },
      [&] { return DeleteFileA(path("c").c_str()); },
  };
  for (const auto& call : calls) {
    SetLastError(1234);
    ASSERT_TRUE(call());
    EXPECT_EQ(1234u, GetLastError());
  }
}

}  // namespace
