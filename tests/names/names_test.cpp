// Names under the platform's rules, run on both builds: POSIX compares bytes;
// Windows (and so these tests under Wine) folds ASCII case and trailing dots
// and blanks, in rule lookup, in the overlap check and in the file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/relative_path.h"
#include "engine/rule_lookup.h"
#include "platform/directory.h"
#include "support/fixed_context.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

using ravlin_test::fixed_context;

#ifdef _WIN32
const bool folding = true;
#else
const bool folding = false;
#endif

// A symbolic link to a folder (std::filesystem of mingw has none).
bool make_folder_link(const fs::path& to, const fs::path& link) {
#ifdef _WIN32
  const DWORD directory_flag = 0x1, unprivileged_flag = 0x2;
  return CreateSymbolicLinkA(link.string().c_str(), to.string().c_str(),
                             directory_flag | unprivileged_flag) != FALSE;
#else
  std::error_code error;
  fs::create_directory_symlink(to, link, error);
  return !error;
#endif
}

// What a mirror's row says of a failure ("" when it succeeded).
std::string failure_of(const ravlin::outcome& result) {
  if (result.ok) return "";
  if (!result.row) return "no row";
  return result.row->message + " [" + result.row->detail + "]";
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(names, rule_lookup_and_overlap_follow_the_platform) {
  ravlin::settings s;
  s.rule_for("docs");
  EXPECT_NE(nullptr, ravlin::find_rule(s, "docs"));
  EXPECT_EQ(folding, ravlin::find_rule(s, "Docs") != nullptr);
  EXPECT_EQ(folding, ravlin::find_rule(s, "DOCS. ") != nullptr);
  EXPECT_EQ(nullptr, ravlin::find_rule(s, "doc"));
  EXPECT_EQ(1u, s.path_rules.size()) << "lookups never insert";

  EXPECT_FALSE(ravlin::relative_paths_overlap("a.txt", "A.txt")) << "left to the file system";
  EXPECT_TRUE(ravlin::relative_paths_overlap("d/a.txt", "d//a.txt"));
  EXPECT_EQ(folding, ravlin::relative_paths_overlap("d.", "d/x"));
  EXPECT_EQ(folding, ravlin::relative_paths_overlap("D/sub", "d"));
  EXPECT_TRUE(ravlin::relative_paths_overlap("d", "d/x"));
  EXPECT_FALSE(ravlin::relative_paths_overlap("d", "e/d"));
  EXPECT_TRUE(ravlin::relative_path_lies_inside("d//x", "d/"));
  EXPECT_FALSE(ravlin::relative_path_lies_inside("d", "d"));
  EXPECT_FALSE(ravlin::relative_path_lies_inside("d", "d/x"));
  EXPECT_FALSE(ravlin::relative_path_lies_inside("e/d", "d"));
  EXPECT_TRUE(ravlin::same_name_folded("Docs. ", "docs"));
  EXPECT_FALSE(ravlin::same_name_folded("docs", "doc"));
}

// The guard sees "/Docs/x" as rule docs where the server does.
TEST(names, the_guard_applies_a_rule_whatever_the_case_on_windows) {
  ravlin::settings s;
  s.rule_for("docs").permission.del = false;
  fixed_context del("DELETE", "/Docs/x", "");
  EXPECT_EQ(!folding, ravlin::guard(s, del).ok);
}

// MOVE a.txt -> A.txt renames; on a folding file system the destination is
// the source itself and must not be cleared first.
// Gives path the modification time seconds after the Unix epoch.
void set_modified(const fs::path& path, int64_t seconds) {
#ifdef _WIN32
  const uint64_t steps = (static_cast<uint64_t>(seconds) + 11644473600ULL) * 10000000ULL;
  FILETIME time{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  HANDLE file = CreateFileA(path.string().c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  SetFileTime(file, nullptr, nullptr, &time);
  CloseHandle(file);
#else
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
#endif
}

// What a tree comparison needs of an entry comes with the listing and the
// look: its size and when its contents were last written.
TEST(names, a_listing_and_a_look_tell_size_and_modification_time) {
  ravlin_test::temp_dir dir;
  dir.write("t/a.txt", "alpha");
  fs::create_directories(dir.path() / "t/sub");
  set_modified(dir.path() / "t/a.txt", 1600000000);
  ravlin_platform::directory folder;
  ASSERT_TRUE(ravlin_platform::directory::open_root((dir.path() / "t").string(), folder).ok());
  std::vector<ravlin_platform::directory_entry> entries;
  ASSERT_TRUE(folder.list(entries).ok());
  ravlin_platform::entry_info looked;
  ASSERT_TRUE(folder.stat("a.txt", looked).ok());
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    if (e.name == "sub") {
      EXPECT_EQ(e.info.size, 0u);
      continue;
    }
    for (const ravlin_platform::entry_info& info : {e.info, looked}) {
      EXPECT_EQ(info.size, 5u);
      EXPECT_EQ(info.modified.seconds, 1600000000);
      EXPECT_EQ(info.modified.nanoseconds, 0u);
    }
  }
  EXPECT_EQ(entries.size(), 2u);
}

TEST(names, a_move_to_another_spelling_renames_and_keeps_the_entry) {
  ravlin_test::temp_dir dir;
  const fs::path target = dir.path() / "t";
  ravlin::settings s;
  s.rule_for("docs").targets.push_back(target.string());
  dir.write("t/a.txt", "a");
  dir.write("t/d/x.txt", "x");

  fixed_context file("MOVE", "/docs/a.txt", "/docs/A.txt");
  EXPECT_EQ("", failure_of(ravlin::mirror(s, file)));
  fixed_context folder("MOVE", "/docs/d", "/docs/D");
  EXPECT_EQ("", failure_of(ravlin::mirror(s, folder)));
  EXPECT_EQ((std::set<std::string>{"A.txt", "D"}), names_in(target));
  EXPECT_EQ("a", dir.read("t/A.txt"));
  EXPECT_EQ("x", dir.read("t/D/x.txt"));
}

// A link (on Windows a reparse point) standing where a folder of the path
// should be fails the target and leads nowhere.
TEST(names, a_link_in_the_middle_of_a_path_leads_nowhere) {
  ravlin_test::temp_dir dir;
  const fs::path target = dir.path() / "t";
  fs::create_directories(target);
  fs::create_directories(dir.path() / "outside");
  if (!make_folder_link(dir.path() / "outside", target / "sub")) {
    GTEST_SKIP() << "no symbolic links here";
  }
  ravlin::settings s;
  s.rule_for("docs").targets.push_back(target.string());
  fixed_context mkcol("MKCOL", "/docs/sub/made", "");
  const ravlin::outcome result = ravlin::mirror(s, mkcol);
  EXPECT_FALSE(result.ok);
  ASSERT_TRUE(result.row.has_value());
  EXPECT_EQ(22001, result.row->status_code);
#ifndef _WIN32
  // Wine does not describe its links as reparse points (nor resolves them
  // for GetFileAttributes): there the target fails as a missing folder.
  EXPECT_NE(std::string::npos, result.row->message.find(" Link:")) << result.row->message;
#endif
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
}

// '\\' separates on Windows; on POSIX it is a byte of a name, and the
// server stores "sub\\f.txt" as one file beside the folder sub: the mirror
// writes and deletes that file, never sub/f.txt.
TEST(names, a_backslash_separates_where_the_file_system_says_so) {
  ravlin_test::temp_dir dir;
  const fs::path target = dir.path() / "t";
  ravlin::settings s;
  s.rule_for("docs").targets.push_back(target.string());
  dir.write("t/sub/f.txt", "kept");
  dir.write("served", "new");
  fixed_context put("PUT", "/docs/sub\\f.txt", "", dir.file("served"), 201);
  EXPECT_EQ("", failure_of(ravlin::mirror(s, put)));
  fixed_context copy("COPY", "/docs/sub\\f.txt", "/docs/sub\\g.txt", "", 201);
  EXPECT_EQ("", failure_of(ravlin::mirror(s, copy)));
  if (folding) {
    EXPECT_EQ("new", dir.read("t/sub/f.txt"));
    EXPECT_EQ("new", dir.read("t/sub/g.txt"));
  } else {
    EXPECT_EQ("kept", dir.read("t/sub/f.txt"));
    EXPECT_EQ("new", dir.read("t/sub\\f.txt"));
    EXPECT_EQ("new", dir.read("t/sub\\g.txt"));
    EXPECT_EQ((std::set<std::string>{"f.txt"}), names_in(target / "sub"));
  }
  fixed_context del("DELETE", "/docs/sub\\f.txt", "", "", 204);
  EXPECT_TRUE(ravlin::mirror(s, del).ok);
  EXPECT_EQ(folding ? "" : "kept", dir.read("t/sub/f.txt"));
  const std::set<std::string> left =
      folding ? std::set<std::string>{"sub"} : std::set<std::string>{"sub", "sub\\g.txt"};
  EXPECT_EQ(left, names_in(target));
}

// A folder opened once and then swapped for a link to somewhere else: what
// is done through the opened folder never lands behind the link (POSIX
// keeps acting in the folder itself, wherever it went; Windows refuses).
TEST(names, a_folder_swapped_for_a_link_after_it_was_opened_leads_nowhere) {
  ravlin_test::temp_dir dir;
  dir.write("t/sub/a.txt", "a");
  fs::create_directories(dir.path() / "outside");
  ravlin_platform::directory target, sub;
  ASSERT_TRUE(ravlin_platform::directory::open_root(dir.file("t"), target).ok());
  ASSERT_TRUE(target.open("sub", sub).ok());
  fs::rename(dir.path() / "t/sub", dir.path() / "t/moved");
  if (!make_folder_link(dir.path() / "outside", dir.path() / "t/sub")) {
    GTEST_SKIP() << "no symbolic links here";
  }
  const ravlin_platform::status made = sub.make_directory("made");
  const ravlin_platform::status copied = sub.copy_file("a.txt", sub, "b.txt", true);
  const ravlin_platform::status removed = sub.remove_file("a.txt");
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
  EXPECT_EQ(!folding, made.ok()) << made.to_string();
  EXPECT_EQ(!folding, copied.ok()) << copied.to_string();
  EXPECT_EQ(!folding, removed.ok()) << removed.to_string();
  EXPECT_EQ(folding ? "a" : "", dir.read("t/moved/a.txt"));
}

}  // namespace
