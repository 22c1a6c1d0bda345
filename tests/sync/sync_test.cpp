// ravlin-sync's comparison and repair, on real trees in a temporary folder.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "console.h"
#include "engine/engine.h"
#include "failed_paths.h"
#include "oplog/distribution_log.h"
#include "oplog/log_fixture.h"
#include "options.h"
#include "platform/directory.h"
#include "report.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "tree_sync.h"

namespace fs = std::filesystem;
using namespace ravlin::sync;

namespace {

// Everything under top as text: kind, mode, contents or link text, mtime.
std::map<std::string, std::string> snapshot(const std::string& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    struct stat st;
    ::lstat(path.c_str(), &st);
    std::string value = std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      value += std::string(std::istreambuf_iterator<char>(in), {}) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    } else if (S_ISLNK(st.st_mode)) {
      value += fs::read_symlink(it->path()).string();
    }
    out[it->path().lexically_relative(top).string()] = value;
  }
  return out;
}

void set_mtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::set<std::tuple<std::string, std::string>> kinds_and_paths(const target_report& r) {
  std::set<std::tuple<std::string, std::string>> out;
  for (const difference& d : r.differences) out.insert({difference_name(d.kind), d.path});
  return out;
}

class SyncTest : public ::testing::Test {
 protected:
  std::string served() const { return dir.file("served"); }
  std::string target(int i) const { return dir.file("t" + std::to_string(i)); }

  // The served tree every test starts from.
  void SetUp() override {
    dir.write("served/a.txt", "alpha");
    dir.write("served/sub/b.txt", "bravo");
    dir.write("served/sub/deep/c.txt", "charlie");
    fs::create_directories(dir.file("served/empty"));
    fs::create_symlink("a.txt", dir.file("served/ln"));
    ::chmod(dir.file("served/sub/b.txt").c_str(), 0640);
    for (const char* f : {"a.txt", "sub/b.txt", "sub/deep/c.txt"}) {
      set_mtime(dir.file(std::string("served/") + f), 1600000000);
    }
    fs::create_directories(target(1));
    fs::create_directories(target(2));
  }

  std::vector<target_report> run(sync_options how, std::vector<std::string> targets = {}) {
    if (targets.empty()) targets = {target(1), target(2)};
    tree_sync sync(served(), targets, how, nullptr);
    EXPECT_TRUE(sync.run_all()) << sync.error();
    return sync.reports();
  }

  static int exit_code(const std::vector<target_report>& reports) {
    return exit_code_of({rule_result{"docs", "", "", reports}});
  }

  ravlin_test::temp_dir dir;
};

// A target that drifted in every way a target can, next to one that is
// empty.
void drift(const ravlin_test::temp_dir& dir, const std::string& t) {
  dir.write(t + "/a.txt", "alpha, edited");                // size
  dir.write(t + "/sub/b.txt", "bravo");                    // mode, time
  dir.write(t + "/sub/deep", "a file where a folder is");  // type
  dir.write(t + "/ln/inside.txt", "a folder where a link is");
  dir.write(t + "/gone.txt", "extra");                      // extra
  dir.write(t + "/old/x.txt", "extra folder");              // extra folder
  fs::create_symlink("b.txt", dir.file(t + "/sub/other"));  // extra link
}

TEST_F(SyncTest, VerifyReportsEveryDifferenceAndChangesNothing) {
  drift(dir, "t1");
  const auto before = snapshot(target(1));
  const auto reports = run({});
  EXPECT_EQ(snapshot(target(1)), before);
  EXPECT_EQ(kinds_and_paths(reports[0]),
            (std::set<std::tuple<std::string, std::string>>{{"different", "a.txt"},
                                                            {"different", "sub/b.txt"},
                                                            {"type", "sub/deep"},
                                                            {"type", "ln"},
                                                            {"missing", "empty"},
                                                            {"extra", "gone.txt"},
                                                            {"extra", "old"},
                                                            {"extra", "sub/other"}}));
  // The empty target: each top entry once, what lies beneath counted.
  EXPECT_EQ(
      kinds_and_paths(reports[1]),
      (std::set<std::tuple<std::string, std::string>>{
          {"missing", "a.txt"}, {"missing", "sub"}, {"missing", "empty"}, {"missing", "ln"}}));
  EXPECT_EQ(reports[1].missing, 7u);
  EXPECT_EQ(reports[1].entries, 7u);
  EXPECT_EQ(reports[1].bytes, 17u);
  EXPECT_EQ(exit_code(reports), 1);
}

TEST_F(SyncTest, ApplyMakesTargetsEqualAndDeletesExtrasOnlyWhenAsked) {
  for (bool remove_extras : {false, true}) {
    SCOPED_TRACE(remove_extras);
    fs::remove_all(target(1));
    fs::remove_all(target(2));
    fs::create_directories(target(2));
    drift(dir, "t1");
    sync_options how;
    how.apply = true;
    how.remove_extras = remove_extras;
    const auto reports = run(how);
    for (const target_report& r : reports) EXPECT_TRUE(r.failures.empty()) << r.root;
    EXPECT_EQ(snapshot(target(2)), snapshot(served()));
    auto repaired = snapshot(target(1));
    if (!remove_extras) {
      // Extras stay, so does the folder (not empty) where the link should be.
      for (const char* kept :
           {"gone.txt", "old", "old/x.txt", "sub/other", "ln", "ln/inside.txt"}) {
        EXPECT_EQ(repaired.erase(kept), 1u) << kept;
      }
      auto expected = snapshot(served());
      expected.erase("ln");
      EXPECT_EQ(repaired, expected);
      EXPECT_EQ(reports[0].remaining, 4u);
      EXPECT_EQ(exit_code(reports), 1);
    } else {
      EXPECT_EQ(repaired, snapshot(served()));
      EXPECT_EQ(exit_code(reports), 0);
    }
    // A second run finds nothing more to do than the extras left.
    const auto again = run({});
    EXPECT_EQ(again[0].remaining, remove_extras ? 0u : 4u);
    EXPECT_EQ(again[1].remaining, 0u);
  }
}

TEST_F(SyncTest, LinksPlantedInATargetAreReplacedNotFollowed) {
  dir.write("outside/secret.txt", "keep");
  dir.write("outside/a.txt", "keep too");
  const auto outside = snapshot(dir.file("outside"));
  fs::create_symlink(dir.file("outside"), target(1) + "/sub");          // folder position
  fs::create_symlink(dir.file("outside/a.txt"), target(1) + "/a.txt");  // file position
  sync_options how;
  how.apply = true;
  const auto reports = run(how, {target(1)});
  EXPECT_TRUE(reports[0].failures.empty());
  EXPECT_EQ(snapshot(dir.file("outside")), outside);
  EXPECT_EQ(snapshot(target(1)), snapshot(served()));
}

// Swaps a target's folder for a link to a folder outside once a file was
// copied into it: the race a walk cannot close by looking first.
class swapper : public sync_observer {
 public:
  swapper(std::string when, std::string folder, std::string outside)
      : when_(std::move(when)), folder_(std::move(folder)), outside_(std::move(outside)) {}
  void on_copied(const target_report&, const std::string& path) override {
    if (path != when_) return;
    fs::rename(folder_, folder_ + ".moved");
    fs::create_directory_symlink(outside_, folder_);
  }

 private:
  std::string when_, folder_, outside_;
};

// Every write after the swap lands in the folder that was opened (now
// renamed): the copy, the folder made, the extra deleted, the attributes
// set. Nothing outside changes.
TEST_F(SyncTest, AFolderSwappedForALinkDuringARepairCannotRedirectAWrite) {
  dir.write("t1/sub/deep/y.txt", "extra");
  dir.write("outside/deep/y.txt", "keep");
  dir.write("outside/b.txt", "keep");
  ::chmod(dir.file("outside").c_str(), 0755);
  const auto outside = snapshot(dir.file("outside"));
  sync_options how;
  how.apply = true;
  how.remove_extras = true;
  swapper swap("sub/b.txt", target(1) + "/sub", dir.file("outside"));
  tree_sync sync(served(), {target(1)}, how, &swap);
  ASSERT_TRUE(sync.run_all());
  EXPECT_TRUE(sync.reports()[0].failures.empty());
  EXPECT_EQ(snapshot(dir.file("outside")), outside);
  EXPECT_EQ(snapshot(target(1) + "/sub.moved"), snapshot(served() + "/sub"));
  // The next run finds the link where a folder should be, and replaces it
  // without following it.
  tree_sync again(served(), {target(1)}, how, nullptr);
  ASSERT_TRUE(again.run_all());
  EXPECT_EQ(snapshot(dir.file("outside")), outside);
  EXPECT_EQ(snapshot(target(1) + "/sub"), snapshot(served() + "/sub"));
}

TEST_F(SyncTest, ChecksumFindsSameSizeSameTimeEdits) {
  sync_options how;
  how.apply = true;
  run(how, {target(1)});
  dir.write("t1/sub/deep/c.txt", "CHARLIE");
  set_mtime(target(1) + "/sub/deep/c.txt", 1600000000);
  EXPECT_EQ(run({}, {target(1)})[0].remaining, 0u);
  sync_options checksum;
  checksum.checksum = true;
  EXPECT_EQ(kinds_and_paths(run(checksum, {target(1)})[0]),
            (std::set<std::tuple<std::string, std::string>>{{"different", "sub/deep/c.txt"}}));
  checksum.apply = true;
  run(checksum, {target(1)});
  EXPECT_EQ(dir.read("t1/sub/deep/c.txt"), "charlie");
}

TEST_F(SyncTest, UnreachableAndNestedTargetsAreErrors) {
  const auto reports = run({}, {dir.file("nowhere"), served() + "/sub", target(1)});
  EXPECT_FALSE(reports[0].reachable);
  EXPECT_FALSE(reports[1].reachable);
  EXPECT_TRUE(reports[2].reachable);
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
  EXPECT_EQ(exit_code(reports), 2);
  // A repair writes the unreachable target's row.
  sync_options how;
  how.apply = true;
  const auto repaired = run(how, {dir.file("nowhere"), target(1)});
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
  EXPECT_EQ(log_row_of(repaired[0]).code, 22002);
  EXPECT_EQ(log_row_of(repaired[0]).message,
            "Could not copy a directory('" + served() + "' -> '" + dir.file("nowhere") +
                "' cannot open the target folder: No such file or directory)");
  EXPECT_EQ(snapshot(target(1)), snapshot(served()));
}

TEST_F(SyncTest, AFullDiskFailsEachCopyWithReplicationsCode) {
  ravlin_test::small_tmpfs disk(target(3), "64k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  dir.write("served/big1.bin", std::string(100 * 1024, 'x'));
  dir.write("served/big2.bin", std::string(100 * 1024, 'y'));
  sync_options how;
  how.apply = true;
  const auto reports = run(how, {target(3)});
  const target_report& r = reports[0];
  ASSERT_EQ(r.failures.size(), 2u);
  EXPECT_EQ(r.failures[0].reason, "No space left on device");
  const row_text row = log_row_of(r);
  EXPECT_EQ(row.code, 22005);
  EXPECT_EQ(row.message, "Could not create some files('" + served() + "/big1.bin' -> '" +
                             target(3) + "/big1.bin';'" + served() + "/big2.bin' -> '" + target(3) +
                             "/big2.bin';)");
  // No temporary copy is left behind, and what fits was copied.
  EXPECT_EQ(dir.read("t3/a.txt"), "alpha");
  for (const auto& e : fs::directory_iterator(target(3))) {
    EXPECT_EQ(e.path().filename().string().rfind(".ravlin", 0), std::string::npos);
  }
  EXPECT_EQ(exit_code(reports), 2);
}

// What the rule excludes, the server's own .DAV folders, an upload the
// server is still writing and a replication's temporary copy in a target
// are neither compared, copied, reported nor deleted.
TEST_F(SyncTest, ExcludedAndInternalEntriesAreLeftAlone) {
  const std::string temporary = ".ravlin-copy-0123456789abcdef-7";
  ASSERT_TRUE(ravlin_platform::is_temporary_name(temporary));
  dir.write("served/~$report.docx", "lock");
  dir.write("served/sub/Thumbs.db/inner.bin", "thumbs");
  dir.write("served/.DAV/sub.pag", "properties");
  dir.write("served/sub/.davfs.tmpQ1w2E3", "half an upl");
  dir.write("t1/.DS_Store", "finder");
  dir.write("t1/sub/" + temporary, "a copy under way");
  dir.write("t1/.DAV/other.pag", "the mirror's own");
  sync_options how;
  how.apply = true;
  how.remove_extras = true;
  how.excludes = {"~$*", "Thumbs.db", ".DS_Store"};
  const auto t1_before = snapshot(target(1));
  const auto reports = run(how, {target(1)});
  EXPECT_TRUE(reports[0].failures.empty());
  EXPECT_EQ(reports[0].deleted, 0u);
  for (const difference& d : reports[0].differences) {
    EXPECT_EQ(d.kind, difference_kind::missing) << d.path;
  }
  auto mirrored = snapshot(target(1));
  for (const auto& kept : t1_before) EXPECT_EQ(mirrored[kept.first], kept.second) << kept.first;
  for (const char* left :
       {"~$report.docx", "sub/Thumbs.db", "sub/.davfs.tmpQ1w2E3", ".DAV/sub.pag"}) {
    EXPECT_FALSE(fs::exists(target(1) + "/" + left)) << left;
  }
  // A verify finds the two trees equal.
  how.apply = false;
  how.remove_extras = false;
  const auto again = run(how, {target(1)});
  EXPECT_TRUE(again[0].differences.empty()) << again[0].differences.front().path;
  EXPECT_EQ(exit_code(again), 0);
}

// Names as the file system has them: a '\' is part of one, as are blanks,
// a line end and bytes of no character set.
TEST_F(SyncTest, OddNamesAreComparedAndCopiedAsTheyAre) {
  for (const std::string name :
       {"odd\\name.txt", "sp ace", "line\nend", "bytes\xff\xfe", "e\xcc\x81", "\xc3\xa9"}) {
    dir.write("served/sub/" + name, name);
  }
  sync_options how;
  how.apply = true;
  how.remove_extras = true;
  const auto reports = run(how, {target(1)});
  EXPECT_TRUE(reports[0].failures.empty()) << reports[0].failures.front().reason;
  EXPECT_EQ(snapshot(target(1)), snapshot(served()));
  EXPECT_EQ(exit_code(run({}, {target(1)})), 0);
}

// Writes to a served file while its copy is under way, as a client
// rewriting it in place would: the first `times` copies of it see a change.
class rewriter : public sync_observer {
 public:
  rewriter(std::string path, int times) : path_(std::move(path)), times_(times) {}
  void on_copied(const target_report&, const std::string& path) override {
    if (path != "hot.txt") return;
    const int copy = copies_++;
    if (times_ < 0 && copy == 0) ::unlink(path_.c_str());
    if (copy >= times_) return;
    FILE* f = std::fopen(path_.c_str(), "r+b");  // same file, same size
    std::fputs(std::string(1, static_cast<char>('b' + copies_)).c_str(), f);
    std::fclose(f);
  }
  int copies_ = 0;

 private:
  std::string path_;
  int times_;
};

// A copy taken while the file changed may hold parts of two versions: it is
// made again, and never counted as repaired while the file keeps changing.
TEST_F(SyncTest, AFileThatChangesWhileItIsCopiedIsCopiedAgainOrLeft) {
  const struct {
    int changes;  // -1: deleted while copied
    int copies;
    bool repaired;
    const char* detail;
  } cases[] = {
      {0, 1, true, "file"},
      {1, 2, true, "file"},
      {copy_attempts, copy_attempts, false, "file; changed while copied, 3 times"},
      {-1, 1, false, ""},
  };
  sync_options how;
  how.apply = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    fs::remove_all(target(1));
    fs::create_directories(target(1));
    dir.write("served/hot.txt", "aaaa");
    // Not changed a moment ago: a copy started in the tick of the last
    // change is made once more whatever happens.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rewriter writer(served() + "/hot.txt", c.changes);
    tree_sync sync(served(), {target(1)}, how, &writer);
    ASSERT_TRUE(sync.run_all());
    const target_report& r = sync.reports()[0];
    EXPECT_EQ(writer.copies_, c.copies);
    std::string detail;
    bool repaired = false;
    for (const difference& d : r.differences) {
      if (d.path == "hot.txt") std::tie(detail, repaired) = std::make_tuple(d.detail, d.repaired);
    }
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(repaired, c.repaired);
    if (c.changes < 0) {
      // Gone from the server: no copy of it stays behind.
      EXPECT_FALSE(fs::exists(target(1) + "/hot.txt"));
      EXPECT_EQ(r.skipped, 1u);
      EXPECT_EQ(exit_code({r}), 0);
    } else if (c.repaired) {
      EXPECT_EQ(dir.read("t1/hot.txt"), dir.read("served/hot.txt"));
      EXPECT_EQ(exit_code({r}), 0);
    } else {
      EXPECT_EQ(r.remaining, 1u);
      EXPECT_EQ(exit_code({r}), 1);
    }
  }
}

// A target a repair cannot write in is told once, before anything is
// compared or tried in it; the others are repaired.
TEST_F(SyncTest, AnUnwritableTargetIsFoundBeforeTheWalk) {
  ravlin_test::small_tmpfs disk(target(3), "64k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  ASSERT_EQ(::mount("tmpfs", target(3).c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
  sync_options how;
  how.apply = true;
  const auto reports = run(how, {target(3), target(1)});
  EXPECT_FALSE(reports[0].reachable);
  EXPECT_TRUE(reports[0].unwritable);
  EXPECT_EQ(reports[0].error, "cannot write in the target folder: Read-only file system");
  EXPECT_EQ(reports[0].entries, 0u);
  EXPECT_EQ(reports[0].failures.size(), 1u);  // its row, not one per file
  EXPECT_EQ(snapshot(target(1)), snapshot(served()));
  EXPECT_EQ(exit_code(reports), 2);
  EXPECT_NE(summary_text({rule_result{"docs", served(), "", reports}}, true)
                .find("docs -> " + target(3) +
                      ": unwritable (cannot write in the target folder: Read-only file system)"),
            std::string::npos);
  // A verify only reads: the same target is compared.
  EXPECT_TRUE(run({}, {target(3)})[0].reachable);
}

TEST(SyncRows, OneFailureIsTheSingleMessageManyAreCapped) {
  target_report r;
  r.root = "/m1";
  r.copied = 3;
  r.bytes_copied = 2048;
  r.made = 1;
  r.deleted = 2;
  EXPECT_EQ(log_row_of(r).code, 0);
  EXPECT_EQ(log_row_of(r).message, "Repaired '/m1': copied 3 (2.0 KiB), made 1, deleted 2, left 0");
  EXPECT_EQ(log_row_of(r).detail, "/m1");
  r.partial = true;
  r.paths = 2;
  EXPECT_EQ(log_row_of(r).message,
            "Repaired 2 failed paths in '/m1': copied 3 (2.0 KiB), made 1, deleted 2, left 0");
  r.failures.push_back(failure{"a", 22001, "Could not create a directory(",
                               "Could not create some directories(", "'/t/a'", ""});
  EXPECT_EQ(log_row_of(r).message, "Could not create a directory('/t/a')");
  for (int i = 0; i < 25; ++i) {
    r.failures.push_back(
        failure{"f", 22005, "Could not create a file(", "Could not create some files(", "'x'", ""});
  }
  const row_text row = log_row_of(r);
  EXPECT_EQ(row.code, 22001);
  EXPECT_EQ(row.message.rfind("Could not bring some files or directories in line('/t/a';'x';", 0),
            0u);
  EXPECT_NE(row.message.find("6 more;)"), std::string::npos);
}

// Failure rows written by a real replication, read back from the log.
TEST_F(SyncTest, FailedSinceRepairsOnlyThePathsOfFailureRows) {
  const std::string db = dir.file("log.db");
  ASSERT_TRUE(ravlin::distribution_log::open(db));
  ravlin::settings s;
  ravlin::path_rule& rule = s.rule_for("docs");
  rule.name = "docs";
  rule.continue_on_fail = true;
  rule.targets = {dir.file("offline"), target(1)};
  dir.write("served/sub/new.txt", "new");
  ravlin_test::fixed_context put("PUT", "/docs/sub/new.txt", "", served() + "/sub/new.txt");
  EXPECT_FALSE(ravlin::replicate(s, put));  // the offline target fails
  ravlin_test::fixed_context mkcol("MKCOL", "/docs/sub/deep");
  EXPECT_FALSE(ravlin::replicate(s, mkcol));
  ravlin_test::fixed_context other("PUT", "/other/a.txt", "", served() + "/a.txt");
  ravlin::distribution_log::append(other, 22005, "Could not create a file('x' -> 'y')");

  std::vector<failure_row> rows;
  std::string error;
  ASSERT_TRUE(read_failure_rows("2000-01-01 00:00:00", rows, error)) << error;
  EXPECT_EQ(rows.size(), 3u);
  std::vector<failure_row> none;
  ASSERT_TRUE(read_failure_rows("2999-01-01 00:00:00", none, error));
  EXPECT_TRUE(none.empty());
  ravlin::distribution_log::close();

  // The offline target is back, as empty as when it went.
  fs::create_directories(dir.file("offline"));
  const std::vector<std::string> targets{dir.file("offline"), target(1)};
  const auto paths = failed_paths(rows, "docs", served(), targets);
  EXPECT_EQ(paths, (std::vector<std::string>{"sub/deep", "sub/new.txt"}));
  sync_options how;
  how.apply = true;
  tree_sync sync(served(), targets, how, nullptr);
  ASSERT_TRUE(sync.run_paths(paths));
  // The folders on the way were made; nothing else was copied.
  EXPECT_EQ(dir.read("offline/sub/new.txt"), "new");
  EXPECT_EQ(dir.read("offline/sub/deep/c.txt"), "charlie");
  EXPECT_FALSE(fs::exists(dir.file("offline/a.txt")));
  EXPECT_FALSE(fs::exists(dir.file("offline/sub/b.txt")));
  // The summary says what was compared, and that the rest was not: the
  // offline target still lacks a.txt.
  const std::string summary =
      summary_text({rule_result{"docs", served(), "", sync.reports()}}, true);
  EXPECT_NE(summary.find("docs -> " + dir.file("offline") + ": 2 failed paths repaired, "),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("; the rest not verified\n"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("equal"), std::string::npos) << summary;
  EXPECT_NE(json_text({rule_result{"docs", served(), "", sync.reports()}}, true, 0)
                .find("\"scope\":\"failed paths\",\"paths\":2"),
            std::string::npos);
}

TEST(SyncCheck, StatusLineAndExitFollowMonitoringConventions) {
  target_report equal;
  equal.root = "/m1";
  equal.entries = 7;
  equal.bytes = 17;
  target_report differs = equal;
  differs.root = "/m2";
  differs.missing = 2;
  differs.extra = 1;
  differs.remaining = 3;
  target_report unreadable;
  unreadable.root = "/m3";
  unreadable.reachable = false;
  unreadable.error = "cannot open the target folder: Permission denied";
  const struct {
    std::vector<target_report> targets;
    int code;
    const char* line;
  } cases[] = {
      {{equal, equal},
       0,
       "RAVLIN-SYNC OK - 2 targets equal to the served tree (14 entries compared) | targets=2;;;0 "
       "differing=0;0;;0 unreadable=0;;0;0 missing=0;;;0 extra=0;;;0 different=0;;;0 type=0;;;0 "
       "entries=14;;;0 bytes=34B;;;0 time=1.500s;;;0"},
      {{equal, differs},
       1,
       "RAVLIN-SYNC WARNING - 1 of 2 differ: docs -> /m2 (missing 2, extra 1, different 0, type 0) "
       "| targets=2;;;0 differing=1;0;;0 unreadable=0;;0;0 missing=2;;;0 extra=1;;;0"},
      {{unreadable, differs},
       2,
       "RAVLIN-SYNC CRITICAL - 1 could not be read, 1 of 2 differ: docs -> /m3 (cannot open the "
       "target folder: Permission denied); docs -> /m2 (missing 2"},
  };
  for (const auto& c : cases) {
    const check_result r = check_status({rule_result{"docs", "/s", "", c.targets}}, 1.5);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.line.rfind(c.line, 0), 0u) << r.line;
    EXPECT_EQ(r.line.find('\n'), std::string::npos);
  }
}

TEST(SyncConsole, NumbersClocksAndBars) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1234567), "1,234,567");
  EXPECT_EQ(clock_text(42), "0:42");
  EXPECT_EQ(clock_text(725), "12:05");
  EXPECT_EQ(clock_text(10931), "3:02:11");
  EXPECT_EQ(bar(0.5, 4), "[##..]");
  EXPECT_EQ(bar(1.7, 2), "[##]");
}

TEST(SyncPaths, SegmentsAndDates) {
  // A '\' is part of a name, as the file layer takes it.
  EXPECT_EQ(path_segments("/a//b\\c/./d/"), (std::vector<std::string>{"a", "b\\c", "d"}));
  EXPECT_TRUE(path_segments("a/../../etc").empty());
  EXPECT_EQ(failed_paths({{"/docs/a", ""}, {"/docs/a/b", ""}, {"/docs/a b", ""}}, "docs", "/s", {}),
            (std::vector<std::string>{"a", "a b"}));
  // A row of a repair that could not reach the target: everything again.
  EXPECT_EQ(failed_paths({{"/docs/a", ""},
                          {"/docs/", "Could not copy a directory('/s' -> '/t\\' cannot open)"}},
                         "docs", "/s", {"/t"}),
            (std::vector<std::string>{""}));
  // A target joined with '/' and a '\' in a name, and a row of an older
  // version that joined them with '\'.
  EXPECT_EQ(
      failed_paths({{"/docs/x", "Could not create a file('/s/sub\\f.txt' -> '/t/sub\\f.txt')"},
                    {"/docs/y", "Could not create a directory('/t\\old/dir')"}},
                   "docs", "/s", {"/t"}),
      (std::vector<std::string>{"old/dir", "sub\\f.txt", "x", "y"}));
  EXPECT_EQ(log_date("2026-01-02"), "2026-01-02 00:00:00");
  EXPECT_EQ(log_date("2026-01-02T03:04"), "2026-01-02 03:04:00");
  EXPECT_EQ(log_date("2026-01-02 03:04:05"), "2026-01-02 03:04:05");
  for (const char* bad : {"", "yesterday", "2026-1-2", "2026-01-02 3:04", "2026-01-02 03:04:05x"}) {
    EXPECT_FALSE(log_date(bad)) << bad;
  }
}

TEST(SyncOptions, CommandLinesThatMakeNoSense) {
  struct {
    std::vector<const char*> args;
    bool ok;
  } cases[] = {
      {{"--site", "/s"}, true},
      {{"--site=/s", "--apply", "--delete", "--rule", "a", "--rule=b", "x.setting"}, true},
      {{"--apply"}, false},                                  // no site
      {{"--site", "/s", "--delete"}, false},                 // delete without apply
      {{"--site", "/s", "--failed-since", "today"}, false},  // not a date
      {{"--site", "/s", "--bogus"}, false},
      {{"--site", "/s", "a.setting", "b.setting"}, false},
      {{"--site"}, false},
      {{"--site", "/s", "--check", "-v", "-q"}, true},
      {{"--site", "/s", "--check", "--apply"}, false},  // a check only reads
      {{"--site", "/s", "--check", "--json"}, false},
      {{"--site", "/s", "--check", "--failed-since", "2026-01-01"}, false},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv{const_cast<char*>("ravlin-sync")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    options o;
    std::string error;
    EXPECT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), "/default", o, error), c.ok)
        << c.args.size() << " " << error;
  }
}

}  // namespace
