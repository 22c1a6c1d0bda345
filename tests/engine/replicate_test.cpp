// replicate over tables of requests against real target directories, with
// its one log row read back from a real log file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "oplog/distribution_log.h"
#include "oplog/log_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace dl = ravlin::distribution_log;
using ravlin_test::fixed_context;
using ravlin_test::log_row;
using ravlin_test::read_log;

namespace {

// Turns each '/' into '\', giving the form in which a Windows configuration writes a target; for
// example "/tmp/x/run1/t1" becomes "\tmp\x\run1\t1". make_rule stores targets this way, so the
// code under test must accept backslash targets.
std::string win(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Makes the parent directories first, so one call can write a nested path such as t /
// "d/inner/x.txt". The stream is a temporary, so it is flushed and closed at the end of the
// statement, before any later read.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the whole file as raw bytes. A file that is missing or cannot be opened gives an empty
// string, so checks such as `read_file(...) == "published"` are false in those cases and do not
// throw.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Mode 0444 makes the file read-only for every class of user. The failure cases use this to make
// writing, replacing or deleting fail in one chosen target. The result of chmod is not checked.
void make_read_only(const fs::path& path) { ::chmod(path.c_str(), 0444); }

// A configured target (written with '\\') as a path of this system.
fs::path local(std::string target) {
  // Reverses win: each '\' becomes '/', so the test can reach a configured target on this system.
  // A doubled separator such as "t1\\" + "\\" becomes "t1//", which POSIX resolves like a single
  // one.
  for (char& c : target) {
    if (c == '\\') c = '/';
  }
  // The string converts to fs::path on return.
  return target;
}

// Each test gets a fresh temporary directory, a log opened at db, and a server-side file holding
// "published". PUT requests replicate from that file, and their done checks compare against its
// bytes.
class replicate_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Closing first makes sure open starts on this test's own file, even if an earlier test left a
    // log open. If open fails, the ASSERT ends SetUp and the test is not run.
    dl::close();
    ASSERT_TRUE(dl::open(db));
    // The server's copy of /docs/sub/a.txt, passed as the translated path of most contexts below.
    write_file(dir.path() / "server/sub/a.txt", "published");
  }
  // Closing here leaves the log closed for whatever test runs next.
  void TearDown() override { dl::close(); }

  // A fresh rule "docs" with count targets below a new directory; the
  // targets are written with '\' as a Windows configuration would.
  ravlin::path_rule& make_rule(int count, bool continue_on_fail) {
    // Replacing the whole settings drops any rule from an earlier call in the same test, so only
    // the new "docs" rule exists. Its targets are exactly the ones created below.
    s = ravlin::settings();
    ravlin::path_rule& rule = s.rule_for("docs");
    rule.continue_on_fail = continue_on_fail;
    // The runs counter gives every call its own base (run1, run2, ...). Tests that call make_rule
    // once per case therefore never see files left by an earlier case. It also lets callers build
    // matching fresh names from runs.
    const fs::path base = dir.path() / ("run" + std::to_string(++runs));
    // Creates t1..t<count>. With count 0 the rule keeps no targets at all, which
    // a_rule_without_targets_logs_success relies on.
    for (int i = 1; i <= count; ++i) {
      fs::create_directories(base / ("t" + std::to_string(i)));
      // Targets are stored in the backslash form; use local() to reach them and the stored form to
      // build expected messages.
      rule.targets.push_back(win((base / ("t" + std::to_string(i))).string()));
    }
    return rule;
  }

  // Reads the whole log and keeps only the rows after the first `before` rows. Tests take `before`
  // from read_log just before the call, so the result is exactly what that call wrote. `before`
  // must not exceed the current row count.
  std::vector<log_row> rows_since(size_t before) {
    std::vector<log_row> rows = read_log(db);
    // The offset is cast to a signed type because iterator arithmetic takes a signed difference.
    return std::vector<log_row>(rows.begin() + static_cast<long>(before), rows.end());
  }

  // Declared before db and server_file, so it is constructed first and its file() can build their
  // paths; reordering these members would break that.
  ravlin_test::temp_dir dir;
  const std::string db = dir.file("log.db");
  const std::string server_file = dir.file("server/sub/a.txt");
  ravlin::settings s;
  // Incremented by every make_rule call and read by tests that need fresh directory names of their
  // own.
  int runs = 0;
};

// One request replicated into a target: how each target is prepared, and
// whether the request's effect is there afterwards.
struct method_case {
  // The label shown by SCOPED_TRACE.
  const char* name;
  // Sent as written; "put" in lower case shows that method matching ignores case, while the logged
  // method keeps the spelling given.
  const char* method;
  const char* url;
  const char* destination;
  // Puts each target into the state that comes before the request, such as the old file a PUT
  // overwrites.
  std::function<void(const fs::path&)> prepare;
  // Reports whether the request's effect is present in one target.
  std::function<bool(const fs::path&)> done;
};

// Returns the nine success cases as a new vector on each call. Each case is a target layout plus
// the outcome expected inside every target.
std::vector<method_case> method_cases() {
  return {
      {"MKCOL", "MKCOL", "/docs/newdir", "", [](const fs::path&) {},
       [](const fs::path& t) { return fs::is_directory(t / "newdir"); }},
      {"MKCOL existing", "MKCOL", "/docs/newdir", "",
       [](const fs::path& t) { fs::create_directory(t / "newdir"); },
       [](const fs::path& t) { return fs::is_directory(t / "newdir"); }},
      {"PUT", "put", "/docs/sub/a.txt", "",
       [](const fs::path& t) { write_file(t / "sub/a.txt", "old"); },
       [](const fs::path& t) { return read_file(t / "sub/a.txt") == "published"; }},
      {"COPY file", "COPY", "/docs/f.txt", "/docs/sub/g.txt",
       [](const fs::path& t) {
         // COPY into sub/g.txt needs sub to exist in the target, so prepare makes it.
         write_file(t / "f.txt", "f");
         fs::create_directory(t / "sub");
       },
       [](const fs::path& t) { return read_file(t / "sub/g.txt") == "f"; }},
      {"COPY directory", "COPY", "/docs/d", "/docs/e",
       [](const fs::path& t) { write_file(t / "d/inner/x.txt", "x"); },
       [](const fs::path& t) { return read_file(t / "e/inner/x.txt") == "x"; }},
      {"MOVE", "MOVE", "/docs/f.txt", "/docs/h.txt",
       [](const fs::path& t) { write_file(t / "f.txt", "f"); },
       [](const fs::path& t) { return !fs::exists(t / "f.txt") && read_file(t / "h.txt") == "f"; }},
      {"DELETE file", "DELETE", "/docs/f.txt", "",
       [](const fs::path& t) { write_file(t / "f.txt", "f"); },
       [](const fs::path& t) { return !fs::exists(t / "f.txt"); }},
      {"DELETE directory", "DELETE", "/docs/d", "",
       [](const fs::path& t) { write_file(t / "d/inner/x.txt", "x"); },
       [](const fs::path& t) { return !fs::exists(t / "d"); }},
      {"DELETE missing", "DELETE", "/docs/none", "", [](const fs::path&) {},
       [](const fs::path& t) { return !fs::exists(t / "none"); }},
  };
}

// Each of the nine cases runs with 1 and 3 targets and with both continue settings, 36 runs in
// all, each on a fresh rule. Each run must succeed in every target and add exactly one row.
TEST_F(replicate_test, every_method_reaches_every_target_and_logs_success) {
  for (const method_case& c : method_cases()) {
    for (int count : {1, 3}) {
      for (bool continue_on_fail : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", targets " + std::to_string(count) +
                     (continue_on_fail ? ", continue" : ", stop"));
        ravlin::path_rule& rule = make_rule(count, continue_on_fail);
        // prepare receives the local form of each configured target.
        for (const std::string& t : rule.targets) c.prepare(local(t));
        const size_t before = read_log(db).size();
        // The last argument, 204, is the server's HTTP status; the row must carry it back
        // unchanged in http_status.
        fixed_context ctx(c.method, c.url, c.destination, server_file, 204);
        EXPECT_TRUE(ravlin::replicate(s, ctx));
        for (const std::string& t : rule.targets) EXPECT_TRUE(c.done(local(t))) << t;
        std::vector<log_row> rows = rows_since(before);
        // One row per replicated request, whatever the number of targets.
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ(0, rows[0].status_code);
        EXPECT_EQ("", rows[0].message);
        EXPECT_EQ(204, rows[0].http_status);
        EXPECT_EQ(c.url, rows[0].uri);
        EXPECT_EQ(c.method, rows[0].method);
      }
    }
  }
}

// With no targets there is nothing to do, yet each of the five mirrored methods still succeeds and
// logs one row with code 0. A destination is given so COPY and MOVE are not refused for lacking
// one.
TEST_F(replicate_test, a_rule_without_targets_logs_success) {
  make_rule(0, false);
  for (const char* method : {"MKCOL", "COPY", "MOVE", "PUT", "DELETE"}) {
    const size_t before = read_log(db).size();
    fixed_context ctx(method, "/docs/x", "/docs/y", server_file);
    EXPECT_TRUE(ravlin::replicate(s, ctx)) << method;
    std::vector<log_row> rows = rows_since(before);
    ASSERT_EQ(1u, rows.size()) << method;
    EXPECT_EQ(0, rows[0].status_code) << method;
  }
}

// A request that fails in some targets: how a target is made to fail, its
// failure entry, and the codes and message prefixes.
struct failure_case {
  // Label for SCOPED_TRACE.
  const char* name;
  const char* method;
  const char* url;
  const char* destination;
  std::function<void(const fs::path&)> prepare;
  // Applied only to the targets meant to fail, after prepare has run on all of them.
  std::function<void(const fs::path&)> break_target;
  // True when the request's effect is present in a target. In the stop test it must stay false for
  // targets never attempted.
  std::function<bool(const fs::path&)> done;
  // The entry for target T (as configured), given the server's file.
  std::function<std::string(const std::string&, const std::string&)> entry;
  // Code and message prefix when one failure ends the call. They can differ from the summary pair:
  // a file COPY gives 22003 alone but 22002 in a summary.
  int single_code;
  const char* single_prefix;
  // Code and message prefix of the summary row written when every target was attempted.
  int summary_code;
  const char* summary_prefix;
};

// Returns the ten failure cases. Each entry lambda builds the text naming one failed target from
// the configured (backslash) target with a forward-slash relative path appended. For target T =
// "\r\t1", "MKCOL over a file" gives "'\r\t1/sub/newdir'".
std::vector<failure_case> failure_cases() {
  return {
      {"MKCOL over a file", "MKCOL", "/docs/sub/newdir", "",
       [](const fs::path& t) { fs::create_directory(t / "sub"); },
       [](const fs::path& t) { write_file(t / "sub/newdir", "file"); },
       [](const fs::path& t) { return fs::is_directory(t / "sub/newdir"); },
       [](const std::string& t, const std::string&) { return "'" + t + "/sub/newdir'"; }, 22001,
       "Could not create a directory(", 22001, "Could not create some directories("},
      {"MKCOL without parent", "MKCOL", "/docs/sub/newdir", "",
       [](const fs::path& t) { fs::create_directory(t / "sub"); },
       [](const fs::path& t) { fs::remove(t / "sub"); },
       [](const fs::path& t) { return fs::is_directory(t / "sub/newdir"); },
       [](const std::string& t, const std::string&) { return "'" + t + "/sub/newdir'"; }, 22001,
       "Could not create a directory(", 22001, "Could not create some directories("},
      {"PUT without parent", "PUT", "/docs/sub/a.txt", "",
       [](const fs::path& t) { fs::create_directory(t / "sub"); },
       [](const fs::path& t) { fs::remove(t / "sub"); },
       [](const fs::path& t) { return fs::exists(t / "sub/a.txt"); },
       [](const std::string& t, const std::string& server) {
         // A PUT's entry names the server's file first, then the target file that could not be
         // written.
         return "'" + server + "' -> '" + t + "/sub/a.txt'";
       },
       22005, "Could not create a file(", 22005, "Could not create some files("},
      {"PUT into a missing target", "PUT", "/docs/a.txt", "", [](const fs::path&) {},
       [](const fs::path& t) { fs::remove_all(t); },
       [](const fs::path& t) { return fs::exists(t / "a.txt"); },
       [](const std::string& t, const std::string& server) {
         // remove_all deletes the whole target directory, so the PUT has nowhere to write.
         return "'" + server + "' -> '" + t + "/a.txt'";
       },
       22005, "Could not create a file(", 22005, "Could not create some files("},
      {"PUT over a read-only file", "PUT", "/docs/a.txt", "", [](const fs::path&) {},
       [](const fs::path& t) {
         // An existing read-only a.txt in the broken target blocks the PUT from replacing it.
         write_file(t / "a.txt", "ro");
         make_read_only(t / "a.txt");
       },
       [](const fs::path& t) { return read_file(t / "a.txt") == "published"; },
       [](const std::string& t, const std::string& server) {
         return "'" + server + "' -> '" + t + "/a.txt'";
       },
       22005, "Could not create a file(", 22005, "Could not create some files("},
      {"COPY of a missing file", "COPY", "/docs/f.txt", "/docs/g.txt",
       [](const fs::path& t) { write_file(t / "f.txt", "f"); },
       [](const fs::path& t) { fs::remove(t / "f.txt"); },
       [](const fs::path& t) { return fs::exists(t / "g.txt"); },
       [](const std::string& t, const std::string&) {
         // A COPY's entry names source and destination inside the same target.
         return "'" + t + "/f.txt' -> '" + t + "/g.txt'";
       },
       22003, "Could not copy a file(", 22002, "Could not copy some files or directories("},
      {"COPY of a directory onto a read-only file", "COPY", "/docs/d", "/docs/e",
       [](const fs::path& t) { write_file(t / "d/x.txt", "x"); },
       [](const fs::path& t) {
         // The read-only file inside the existing destination folder stops that folder from being
         // cleared. The entry therefore ends with "DeleteFile:" and that file.
         write_file(t / "e/x.txt", "ro");
         make_read_only(t / "e/x.txt");
       },
       [](const fs::path& t) { return read_file(t / "e/x.txt") == "x"; },
       [](const std::string& t, const std::string&) {
         // The destination folder is replaced: its read-only file stops that.
         return "'" + t + "/d' -> '" + t + "/e' DeleteFile:" + t + "/e/x.txt";
       },
       22002, "Could not copy a directory(", 22002, "Could not copy some files or directories("},
      {"MOVE onto a read-only file", "MOVE", "/docs/f.txt", "/docs/g.txt",
       [](const fs::path& t) { write_file(t / "f.txt", "f"); },
       [](const fs::path& t) {
         // done checks only that f.txt has left the target, so a target where the MOVE did not
         // happen reports false.
         write_file(t / "g.txt", "g");
         make_read_only(t / "g.txt");
       },
       [](const fs::path& t) { return !fs::exists(t / "f.txt"); },
       [](const std::string& t, const std::string&) {
         return "'" + t + "/f.txt' -> '" + t + "/g.txt'";
       },
       22004, "Could not move a file or directory(", 22004,
       "Could not move some files or directories("},
      {"DELETE of a read-only file", "DELETE", "/docs/f.txt", "",
       [](const fs::path& t) { write_file(t / "f.txt", "f"); },
       [](const fs::path& t) { make_read_only(t / "f.txt"); },
       [](const fs::path& t) { return !fs::exists(t / "f.txt"); },
       [](const std::string& t, const std::string&) { return "'" + t + "/f.txt'"; }, 22007,
       "Could not delete a file(", 22006, "Could not delete some files or directories("},
      {"DELETE of a directory holding a read-only file", "DELETE", "/docs/d", "",
       [](const fs::path& t) { write_file(t / "d/x.txt", "x"); },
       [](const fs::path& t) { make_read_only(t / "d/x.txt"); },
       [](const fs::path& t) { return !fs::exists(t / "d"); },
       [](const std::string& t, const std::string&) {
         // A directory DELETE entry names the directory, then the file inside it that could not be
         // deleted.
         return "'" + t + "/d' DeleteFile:" + t + "/d/x.txt";
       },
       22006, "Could not delete a directory(", 22006,
       "Could not delete some files or directories("},
  };
}

// Stop mode: only the first of three targets is broken. The call fails, the other two targets are
// left as prepared, and a single row gives the single code. Example for "MKCOL over a file" with
// first target T: "Could not create a directory('T/sub/newdir')".
TEST_F(replicate_test, the_first_failure_ends_the_call_when_the_rule_says_stop) {
  for (const failure_case& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    ravlin::path_rule& rule = make_rule(3, false);
    // Copied into a vector so targets can be indexed by position.
    std::vector<std::string> targets(rule.targets.begin(), rule.targets.end());
    for (const std::string& t : targets) c.prepare(local(t));
    c.break_target(local(targets[0]));
    const size_t before = read_log(db).size();
    fixed_context ctx(c.method, c.url, c.destination, server_file);
    EXPECT_FALSE(ravlin::replicate(s, ctx));
    // prepare alone never satisfies done, so a false here shows the target was not attempted after
    // the first failure.
    EXPECT_FALSE(c.done(local(targets[1]))) << "later targets are not attempted";
    EXPECT_FALSE(c.done(local(targets[2])));
    std::vector<log_row> rows = rows_since(before);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(c.single_code, rows[0].status_code);
    EXPECT_EQ(c.single_prefix + c.entry(targets[0], server_file) + ")", rows[0].message);
  }
}

// Continue mode: targets 0 and 2 are broken and target 1 is healthy. The healthy target is still
// done. The one summary row lists each failed entry followed by ';', for example "Could not create
// some directories('T1/sub/newdir';'T3/sub/newdir';)".
TEST_F(replicate_test, every_target_is_attempted_and_summarised_when_the_rule_says_continue) {
  for (const failure_case& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    ravlin::path_rule& rule = make_rule(3, true);
    std::vector<std::string> targets(rule.targets.begin(), rule.targets.end());
    for (const std::string& t : targets) c.prepare(local(t));
    c.break_target(local(targets[0]));
    // Breaking the last target as well makes the summary list two entries in target order.
    c.break_target(local(targets[2]));
    const size_t before = read_log(db).size();
    fixed_context ctx(c.method, c.url, c.destination, server_file);
    EXPECT_FALSE(ravlin::replicate(s, ctx));
    // Shows that a failure in target 0 did not stop the attempt on target 1.
    EXPECT_TRUE(c.done(local(targets[1]))) << "the healthy target is still done";
    std::vector<log_row> rows = rows_since(before);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(c.summary_code, rows[0].status_code);
    EXPECT_EQ(c.summary_prefix + c.entry(targets[0], server_file) + ";" +
                  c.entry(targets[2], server_file) + ";)",
              rows[0].message);
  }
}

// Checks that the target string is used as configured: a trailing '\' is kept, and the relative
// path is appended after '/'.
TEST_F(replicate_test, target_paths_keep_their_separators) {
  // A target ending in '\' gives two separators in a row, and still works;
  // the relative path keeps its forward slashes.
  ravlin::path_rule& rule = make_rule(1, false);
  // T plus '\' becomes T + "\\/sub/a.txt" once the relative path is added. local() turns that into
  // "T//sub/a.txt", which still resolves.
  const std::string target = rule.targets.front() + "\\";
  rule.targets.front() = target;
  // sub exists, so the PUT has its parent; x does not, so the MKCOL of /docs/x/y below fails.
  fs::create_directory(local(target) / "sub");
  fixed_context put("PUT", "/docs/sub/a.txt", "", server_file);
  EXPECT_TRUE(ravlin::replicate(s, put));
  EXPECT_EQ("published", read_file(local(target) / "sub/a.txt"));
  const size_t before = read_log(db).size();
  fixed_context mkcol("MKCOL", "/docs/x/y", "", server_file);
  EXPECT_FALSE(ravlin::replicate(s, mkcol));
  std::vector<log_row> rows = rows_since(before);
  ASSERT_EQ(1u, rows.size());
  // The message keeps the configured target verbatim, trailing backslash included, followed by
  // "/x/y".
  EXPECT_EQ("Could not create a directory('" + target + "/x/y')", rows[0].message);
}

// With three targets the server's file path is asked for only once. path_translated_calls counts
// the context's calls.
TEST_F(replicate_test, put_reads_the_servers_file_once) {
  make_rule(3, true);
  fixed_context ctx("PUT", "/docs/a.txt", "", server_file);
  EXPECT_TRUE(ravlin::replicate(s, ctx));
  EXPECT_EQ(1, ctx.path_translated_calls);
}

// Requests that are not mirrored (GET, PROPFIND, paths outside any rule) return true. Refused ones
// return false: a rule root, COPY across rules, MOVE without a destination, and paths that climb
// or hold a ':' or NUL. Neither kind writes a row or changes a target.
TEST_F(replicate_test, requests_unfit_for_replication_touch_nothing) {
  struct {
    const char* method;
    std::string url;
    const char* destination;
    bool result;
  } cases[] = {
      {"PUT", "/docs", "", false},
      {"PUT", "/docs/", "", false},
      {"GET", "/docs/", "", true},
      {"PROPFIND", "/docs/x", "", true},
      {"PUT", "/nowhere/x", "", true},
      {"COPY", "/docs/f.txt", "/pics/f.txt", false},
      {"MOVE", "/docs/f.txt", "", false},
      {"PUT", "/docs/../escape.txt", "", false},
      {"DELETE", "/docs/..", "", false},
      {"DELETE", "/docs//", "", false},
      {"DELETE", "/docs/.", "", false},
      {"DELETE", "/docs/ . /", "", false},
      {"PUT", "/docs/a\\..\\..\\escape.txt", "", false},
      {"PUT", "/docs/x:y", "", false},
      {"DELETE", std::string("/docs/sub/..\0x", 14), "", false},
      {"COPY", "/docs/f.txt", "/docs/../escape.txt", false},
      {"MOVE", "/docs/f.txt", "/docs/sub\\..\\..\\escape.txt", false},
      {"MOVE", "/docs/f.txt", "/docs/ ", false},
      {"COPY", "/docs/f.txt", "/docs/ /", false},
      {"MOVE", "/docs/f.txt", "/docs/", false},
  };
  // A single target holding two files, so any change or escape by a refused request would show
  // below.
  ravlin::path_rule& rule = make_rule(1, false);
  const fs::path target = local(rule.targets.front());
  write_file(target / "f.txt", "f");
  write_file(target / "sub/inner.txt", "i");
  const size_t before = read_log(db).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    fixed_context ctx(c.method, c.url, c.destination, server_file);
    // The explicit length 14 keeps the characters after the embedded NUL in the URL.
    EXPECT_EQ(c.result, ravlin::replicate(s, ctx));
  }
  // One count check for all cases: none of the requests added a row.
  EXPECT_EQ(before, read_log(db).size()) << "no row for an unfit request";
  EXPECT_EQ("f", read_file(target / "f.txt"));
  EXPECT_EQ("i", read_file(target / "sub/inner.txt"));
  // The parent of the target is the run directory, where a climb by one ".." from the target would
  // land.
  EXPECT_FALSE(fs::exists(target.parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(target / "escape.txt"));
}

// A directory symlink inside a target is deleted as a link. The directory it points to, and that
// directory's contents, stay; this holds with and without a trailing slash on the URL.
TEST_F(replicate_test, delete_of_a_link_removes_the_link_only) {
  ravlin::path_rule& rule = make_rule(1, false);
  const fs::path target = local(rule.targets.front());
  write_file(dir.path() / "outside/keep.txt", "keep");
  fs::create_directory_symlink(dir.path() / "outside", target / "link");
  for (const char* url : {"/docs/link/", "/docs/link"}) {
    // The link is recreated before each URL, so the second URL again finds a link after the first
    // one removed it.
    fs::remove(target / "link");
    fs::create_directory_symlink(dir.path() / "outside", target / "link");
    // Only method and URL are given; the other context fields keep their defaults.
    fixed_context ctx("DELETE", url);
    EXPECT_TRUE(ravlin::replicate(s, ctx)) << url;
    EXPECT_FALSE(fs::is_symlink(target / "link")) << url;
    // The file behind the link is unchanged, so the delete did not follow the link.
    EXPECT_EQ("keep", read_file(dir.path() / "outside/keep.txt")) << url;
  }
}

// The server has already replaced what stood at a COPY's or MOVE's
// destination, so each target's copy of it makes way the same way.
TEST_F(replicate_test, copy_and_move_replace_an_existing_destination) {
  // Each case puts something of the other or the same kind at the destination. The mirror must
  // replace it, not merge into it or refuse.
  struct {
    const char* name;
    const char* method;
    const char* url;
    const char* destination;
    std::function<void(const fs::path&)> prepare;
    std::function<bool(const fs::path&)> done;
  } cases[] = {
      {"MOVE file onto a file", "MOVE", "/docs/f.txt", "/docs/g.txt",
       [](const fs::path& t) {
         write_file(t / "f.txt", "f");
         write_file(t / "g.txt", "g");
       },
       [](const fs::path& t) { return !fs::exists(t / "f.txt") && read_file(t / "g.txt") == "f"; }},
      {"MOVE directory onto a directory", "MOVE", "/docs/d", "/docs/e",
       [](const fs::path& t) {
         write_file(t / "d/x.txt", "x");
         write_file(t / "e/old.txt", "old");
       },
       [](const fs::path& t) {
         // old.txt must be gone: the destination folder is replaced, not merged with the source.
         return !fs::exists(t / "d") && read_file(t / "e/x.txt") == "x" &&
                !fs::exists(t / "e/old.txt");
       }},
      {"COPY file onto a directory", "COPY", "/docs/f.txt", "/docs/e",
       [](const fs::path& t) {
         write_file(t / "f.txt", "f");
         write_file(t / "e/old.txt", "old");
       },
       [](const fs::path& t) {
         // Reading "e" as "f" holds only if the folder e became a regular file holding the copy;
         // the source stays because this is a COPY.
         return read_file(t / "e") == "f" && read_file(t / "f.txt") == "f";
       }},
      {"COPY directory onto a file", "COPY", "/docs/d", "/docs/g.txt",
       [](const fs::path& t) {
         write_file(t / "d/x.txt", "x");
         write_file(t / "g.txt", "g");
       },
       [](const fs::path& t) { return read_file(t / "g.txt/x.txt") == "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two targets, stop mode: both must end replaced, and the call logs one success row.
    ravlin::path_rule& rule = make_rule(2, false);
    for (const std::string& t : rule.targets) c.prepare(local(t));
    const size_t before = read_log(db).size();
    fixed_context ctx(c.method, c.url, c.destination, server_file);
    EXPECT_TRUE(ravlin::replicate(s, ctx));
    for (const std::string& t : rule.targets) EXPECT_TRUE(c.done(local(t))) << t;
    std::vector<log_row> rows = rows_since(before);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(0, rows[0].status_code);
  }
}

// A copy or move onto or into its own source is never carried out: the
// source would be destroyed first.
TEST_F(replicate_test, copy_and_move_never_clear_their_own_source) {
  // One case per way a destination can sit on, in, or above its source.
  struct {
    const char* method;
    const char* url;
    const char* destination;
    int code;
    const char* prefix;
    const char* depth = nullptr;  // null: no Depth header
  } cases[] = {
      {"MOVE", "/docs/d", "/docs/d/", 22004, "Could not move a file or directory("},
      {"MOVE", "/docs/d/sub", "/docs/d", 22004, "Could not move a file or directory("},
      {"MOVE", "/docs/d", "/docs/d/sub/e", 22004, "Could not move a file or directory("},
      {"COPY", "/docs/d", "/docs/d//sub/e", 22002, "Could not copy a directory("},
      {"COPY", "/docs/d/sub", "/docs/d", 22002, "Could not copy a directory("},
      // A folder copied alone may go into itself, never onto itself or
      // onto a folder that holds it.
      {"COPY", "/docs/d/sub", "/docs/d", 22002, "Could not copy a directory(", "0"},
      {"COPY", "/docs/d", "/docs/d/", 22002, "Could not copy a directory(", "0"},
  };
  // Every case must fail with the method's code and leave d/sub/x.txt intact in the single target.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url + " -> " + c.destination);
    ravlin::path_rule& rule = make_rule(1, false);
    const fs::path target = local(rule.targets.front());
    write_file(target / "d/sub/x.txt", "x");
    const size_t before = read_log(db).size();
    fixed_context ctx(c.method, c.url, c.destination, server_file);
    // The Depth header is set only when the case gives one.
    if (c.depth != nullptr) ctx.depth_header = c.depth;
    EXPECT_FALSE(ravlin::replicate(s, ctx));
    EXPECT_EQ("x", read_file(target / "d/sub/x.txt"));
    std::vector<log_row> rows = rows_since(before);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(c.code, rows[0].status_code);
    // find returns 0 only when the message begins with the prefix.
    EXPECT_EQ(0u, rows[0].message.find(c.prefix)) << rows[0].message;
  }
}

// A link where a folder of the path should be (target t/sub -> outside):
// the target fails, naming the link, and nothing outside is touched.
TEST_F(replicate_test, a_link_in_the_middle_of_a_path_fails_the_target_and_touches_nothing) {
  // Each case passes through a link named sub, placed either directly in the target or under a/.
  // The code is the one-target code of its method.
  struct {
    const char* method;
    const char* url;
    const char* destination;
    int code;
  } cases[] = {
      {"PUT", "/docs/sub/x.txt", "", 22005},
      {"PUT", "/docs/a/sub/x.txt", "", 22005},
      {"DELETE", "/docs/sub/victim.txt", "", 22007},
      {"DELETE", "/docs/sub/inner", "", 22007},
      {"MKCOL", "/docs/sub/made", "", 22001},
      {"COPY", "/docs/f.txt", "/docs/sub/victim.txt", 22003},
      {"COPY", "/docs/sub/inner", "/docs/taken", 22003},
      {"MOVE", "/docs/sub/victim.txt", "/docs/taken.txt", 22004},
      {"MOVE", "/docs/f.txt", "/docs/sub/victim.txt", 22004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url + " " + c.destination);
    ravlin::path_rule& rule = make_rule(2, false);
    // runs was just incremented by make_rule, so each case gets a fresh outside directory, holding
    // victim.txt and inner/x.txt.
    const fs::path outside = dir.path() / ("outside" + std::to_string(runs));
    write_file(outside / "victim.txt", "victim");
    write_file(outside / "inner/x.txt", "x");
    // Every target gets f.txt and two directory links to outside: sub, and a/sub.
    for (const std::string& t : rule.targets) {
      write_file(local(t) / "f.txt", "f");
      fs::create_directory(local(t) / "a");
      fs::create_directory_symlink(outside, local(t) / "sub");
      fs::create_directory_symlink(outside, local(t) / "a/sub");
    }
    const size_t before = read_log(db).size();
    fixed_context ctx(c.method, c.url, c.destination, server_file);
    EXPECT_FALSE(ravlin::replicate(s, ctx));
    std::vector<log_row> rows = rows_since(before);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(c.code, rows[0].status_code);
    // The message must name the link the path crossed: "/a/sub" for URLs through a/, otherwise
    // "/sub". This also holds for cases where only the destination passes through sub.
    const std::string link =
        std::string(c.url).find("/a/") != std::string::npos ? "/a/sub" : "/sub";
    // Stop mode ends the call at the first target, so the link is named under the first configured
    // target.
    EXPECT_NE(std::string::npos, rows[0].message.find(" Link:" + rule.targets.front() + link))
        << rows[0].message;
    EXPECT_EQ("victim", read_file(outside / "victim.txt"));
    EXPECT_EQ("x", read_file(outside / "inner/x.txt"));
    // outside still holds exactly its two entries, so nothing was created there.
    EXPECT_EQ(2u, std::distance(fs::directory_iterator(outside), fs::directory_iterator()));
    // A failed MOVE of f.txt must not have removed the source from the first target.
    EXPECT_EQ("f", read_file(local(rule.targets.front()) / "f.txt"));
  }
}

// COPY or MOVE of a folder onto a folder: the server replaced it, and so
// does every target that holds the source; one without keeps its own.
TEST_F(replicate_test, a_folder_copied_or_moved_onto_a_folder_replaces_it) {
  // Three targets in continue mode, each with e/extra.txt. Only the first two hold the source
  // d/a.txt, so the third fails while the others still go through.
  for (const char* method : {"COPY", "MOVE"}) {
    SCOPED_TRACE(method);
    ravlin::path_rule& rule = make_rule(3, true);
    std::vector<fs::path> targets;
    for (const std::string& t : rule.targets) targets.push_back(local(t));
    for (const fs::path& t : targets) write_file(t / "e/extra.txt", "extra");
    write_file(targets[0] / "d/a.txt", "a");
    write_file(targets[1] / "d/a.txt", "a");
    const size_t before = read_log(db).size();
    fixed_context ctx(method, "/docs/d/", "/docs/e/", server_file, 204);
    EXPECT_FALSE(ravlin::replicate(s, ctx)) << "the third target lacks the source";
    // In the first two targets e now holds only what d held. d itself remains only after COPY.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ("a", read_file(targets[i] / "e/a.txt"));
      EXPECT_FALSE(fs::exists(targets[i] / "e/extra.txt"));
      EXPECT_EQ(std::string(method) == "COPY", fs::exists(targets[i] / "d/a.txt"));
    }
    // The failed third target keeps its own e unchanged.
    EXPECT_EQ("extra", read_file(targets[2] / "e/extra.txt"));
    std::vector<log_row> rows = rows_since(before);
    ASSERT_EQ(1u, rows.size());
    // The message names the missing source in the third target, written with the URL's trailing
    // slash.
    EXPECT_NE(std::string::npos, rows[0].message.find(rule.targets.back() + "/d/"))
        << rows[0].message;
  }
}

// A FIFO in a tree is refused by name and never blocks the worker; a FIFO
// served as the PUT's file is refused too.
TEST_F(replicate_test, special_files_fail_their_entry_without_blocking) {
  // A FIFO inside the copied folder and another standing in for the server's file. Opening a FIFO
  // for reading waits for a writer, so a test that completes shows neither was opened that way.
  ravlin::path_rule& rule = make_rule(1, false);
  const fs::path target = local(rule.targets.front());
  write_file(target / "d/a.txt", "a");
  ASSERT_EQ(0, ::mkfifo((target / "d/pipe").c_str(), 0644));
  ASSERT_EQ(0, ::mkfifo(dir.file("server/pipe").c_str(), 0644));
  size_t before = read_log(db).size();
  fixed_context copy("COPY", "/docs/d", "/docs/e", server_file);
  EXPECT_FALSE(ravlin::replicate(s, copy));
  std::vector<log_row> rows = rows_since(before);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(22002, rows[0].status_code);
  // The copy fails with 22002, and the message gives the "CopyFile:" step with the FIFO's path in
  // the configured target.
  EXPECT_NE(std::string::npos,
            rows[0].message.find("CopyFile:" + rule.targets.front() + "/d/pipe -> "))
      << rows[0].message;
  // A PUT whose server file is a FIFO fails, and nothing is created at /docs/p.
  fixed_context put("PUT", "/docs/p", "", dir.file("server/pipe"));
  EXPECT_FALSE(ravlin::replicate(s, put));
  EXPECT_FALSE(fs::exists(target / "p"));
}

// Two names of one entry (here hard links; on a folding file system two
// spellings): a COPY between them changes nothing, a MOVE leaves the
// destination's name, and neither loses the file.
TEST_F(replicate_test, copy_and_move_between_two_names_of_one_entry_keep_it) {
  // a.txt and b.txt are hard links to one inode. COPY leaves both names holding "a"; MOVE leaves
  // only b.txt, still holding "a"; both succeed.
  for (const char* method : {"COPY", "MOVE"}) {
    SCOPED_TRACE(method);
    ravlin::path_rule& rule = make_rule(1, false);
    const fs::path t = local(rule.targets.front());
    write_file(t / "a.txt", "a");
    fs::create_hard_link(t / "a.txt", t / "b.txt");
    fixed_context ctx(method, "/docs/a.txt", "/docs/b.txt", server_file, 204);
    EXPECT_TRUE(ravlin::replicate(s, ctx));
    EXPECT_EQ("a", read_file(t / "b.txt"));
    EXPECT_EQ(std::string(method) == "COPY", fs::exists(t / "a.txt"));
  }
}

// The thread's file-system identity for a while: root passes every
// permission check, so tests of a refused search act as nobody.
class acting_as_nobody {
 public:
  // setfsuid with -1 changes nothing and returns the current filesystem uid, which is recorded for
  // restoring.
  acting_as_nobody() : was_(static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1)))) {
    // Switches only when the thread acts as root; any other uid already meets the permission
    // checks the test needs.
    if (was_ == 0) syscall(SYS_setfsuid, 65534);
  }
  // Restores the recorded identity when the scope ends.
  ~acting_as_nobody() { syscall(SYS_setfsuid, was_); }
  // Copying is deleted, so each recorded identity is restored exactly once.
  acting_as_nobody(const acting_as_nobody&) = delete;
  acting_as_nobody& operator=(const acting_as_nobody&) = delete;

 private:
  uid_t was_;
};

// A target that is there but cannot be opened (not searchable, a loop of
// links) fails with the method's code and the system's reason; only a
// missing one holds nothing to delete.
TEST_F(replicate_test, a_target_that_cannot_be_opened_fails_with_its_reason) {
  // Each method runs against a target that is unreadable, and then against one that is a loop of
  // links.
  struct {
    const char* method;
    const char* url;
    int code;
  } cases[] = {
      {"DELETE", "/docs/f.txt", 22007},
      {"PUT", "/docs/f.txt", 22005},
      {"MKCOL", "/docs/made", 22001},
      {"COPY", "/docs/f.txt", 22003},
  };
  for (const auto& c : cases) {
    for (const char* why : {"Permission denied", "Too many levels of symbolic links"}) {
      SCOPED_TRACE(std::string(c.method) + ", " + why);
      ravlin::path_rule& rule = make_rule(1, false);
      const fs::path target = local(rule.targets.front());
      write_file(target / "f.txt", "f");
      // 'P' selects the permission case: mode 0 makes the target directory unsearchable.
      if (why[0] == 'P') {
        ::chmod(target.c_str(), 0);
      } else {
        // The real directory is moved aside. Then two relative links point at each other (target
        // -> "t1-loop" -> "t1"), so resolving the target never ends.
        fs::rename(target, target.string() + "-gone");
        fs::create_symlink(target.filename().string() + "-loop", target);
        fs::create_symlink(target.filename(), target.string() + "-loop");
      }
      // All cases share destination /docs/g.txt; only COPY uses it.
      fixed_context ctx(c.method, c.url, "/docs/g.txt", server_file, 201);
      ravlin::outcome result;
      {
        acting_as_nobody nobody;
        // mirror returns the outcome with its row, so the test can read the row's detail field
        // directly.
        result = ravlin::mirror(s, ctx);
      }
      ::chmod(target.c_str(), 0755);
      EXPECT_FALSE(result.ok);
      ASSERT_TRUE(result.row.has_value());
      EXPECT_EQ(c.code, result.row->status_code) << result.row->message;
      // detail holds the system's reason text for the failure.
      EXPECT_EQ(why, result.row->detail);
    }
  }
  // A missing target: nothing there to delete.
  ravlin::path_rule& rule = make_rule(1, false);
  fs::remove(local(rule.targets.front()));
  fixed_context del("DELETE", "/docs/f.txt", "", server_file, 204);
  EXPECT_TRUE(ravlin::mirror(s, del).ok);
}

// The row's detail: the reason of the one failure that ended the call, or
// of every failed target, once when they share it.
TEST_F(replicate_test, the_detail_gives_each_failed_targets_reason) {
  // Three targets in continue mode, set up for PUT /docs/sub/a.txt: a read-only sub/a.txt in the
  // first, a plain sub in the second, and no sub in the third. Only the second succeeds.
  ravlin::path_rule& rule = make_rule(3, true);
  std::vector<std::string> targets(rule.targets.begin(), rule.targets.end());
  write_file(local(targets[0]) / "a.txt", "ro");
  make_read_only(local(targets[0]) / "a.txt");
  fixed_context put("PUT", "/docs/sub/a.txt", "", server_file, 201);
  fs::create_directory(local(targets[0]) / "sub");
  write_file(local(targets[0]) / "sub/a.txt", "ro");
  make_read_only(local(targets[0]) / "sub/a.txt");
  fs::create_directory(local(targets[1]) / "sub");
  ravlin::outcome result = ravlin::mirror(s, put);
  ASSERT_TRUE(result.row.has_value());
  // Each failed target is named as configured with its own reason, and the pairs are joined by ";
  // ".
  EXPECT_EQ(targets[0] + ": read-only file; " + targets[2] + ": No such file or directory",
            result.row->detail);
  // Now the third target fails the same way as the first, so the shared reason appears once with
  // no target names.
  fs::create_directory(local(targets[2]) / "sub");
  write_file(local(targets[2]) / "sub/a.txt", "ro");
  make_read_only(local(targets[2]) / "sub/a.txt");
  result = ravlin::mirror(s, put);
  ASSERT_TRUE(result.row.has_value());
  EXPECT_EQ("read-only file", result.row->detail);
  // In stop mode only the reason of the first failure, the one that ended the call, is given.
  rule.continue_on_fail = false;
  result = ravlin::mirror(s, put);
  ASSERT_TRUE(result.row.has_value());
  EXPECT_EQ("read-only file", result.row->detail);
  fixed_context fine("PUT", "/docs/a.txt", "", server_file, 201);
  // Only the healthy target is left, so this PUT succeeds: the row is still returned, with an
  // empty detail.
  rule.targets.assign(1, targets[1]);
  result = ravlin::mirror(s, fine);
  ASSERT_TRUE(result.row.has_value());
  EXPECT_EQ("", result.row->detail);
}

// A folder's copy begins by making its destination: a destination whose
// parent is missing fails there, and the message says so.
TEST_F(replicate_test, a_folder_copy_without_the_destinations_parent_names_the_creation) {
  // The destination's parent none is missing in the target. The folder copy fails when it tries to
  // create e, and the message names that CreateDirectory step.
  ravlin::path_rule& rule = make_rule(1, false);
  const std::string t = rule.targets.front();
  write_file(local(t) / "d/x.txt", "x");
  const size_t before = read_log(db).size();
  fixed_context ctx("COPY", "/docs/d", "/docs/none/e", server_file, 201);
  EXPECT_FALSE(ravlin::replicate(s, ctx));
  std::vector<log_row> rows = rows_since(before);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(22002, rows[0].status_code);
  EXPECT_EQ("Could not copy a directory('" + t + "/d' -> '" + t + "/none/e' CreateDirectory:" + t +
                "/none/e)",
            rows[0].message);
}

// The modification time of a file.
fs::file_time_type modified(const fs::path& path) { return fs::last_write_time(path); }

// A COPY gives the server's copies times of their own (the time of the
// copy): the mirrors' copies take the server's times, file by file, so
// that mirror and server compare equal.
TEST_F(replicate_test, copies_take_the_times_of_the_servers_copies) {
  // Two targets, stop mode; site plays the server's tree.
  ravlin::path_rule& rule = make_rule(2, false);
  const fs::path site = dir.path() / "site/docs";
  write_file(site / "f.txt", "f");
  write_file(site / "g.txt", "f");
  write_file(site / "d/x.txt", "x");
  write_file(site / "e/x.txt", "x");
  // A time 400 days back, so a copy stamped with the current time could not match it.
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(site / "g.txt", stamp);
  // The folder copy's file gets a different time, seven seconds later, so each file is checked for
  // its own time, not one shared time.
  fs::last_write_time(site / "e/x.txt", stamp + std::chrono::seconds(7));
  // The targets hold the sources f.txt and d/x.txt, which the COPYs below copy.
  for (const std::string& t : rule.targets) {
    write_file(local(t) / "f.txt", "f");
    write_file(local(t) / "d/x.txt", "x");
  }
  // The translated path is the source's path inside site, not the shared server_file.
  fixed_context file("COPY", "/docs/f.txt", "/docs/g.txt", (site / "f.txt").string(), 201);
  EXPECT_TRUE(ravlin::mirror(s, file).ok);
  fixed_context folder("COPY", "/docs/d", "/docs/e", (site / "d").string(), 201);
  EXPECT_TRUE(ravlin::mirror(s, folder).ok);
  for (const std::string& t : rule.targets) {
    // Each mirror copy's time must equal that of the server copy at the same path.
    EXPECT_EQ(modified(site / "g.txt"), modified(local(t) / "g.txt")) << t;
    EXPECT_EQ(modified(site / "e/x.txt"), modified(local(t) / "e/x.txt")) << t;
    EXPECT_EQ("x", read_file(local(t) / "e/x.txt"));
  }
}

// Depth: 0 copies a folder without what it holds, replacing whatever stood
// at the destination as a whole-tree copy does; any other Depth the server
// accepted copies the tree, and a file is copied whatever the Depth.
TEST_F(replicate_test, a_folder_copied_at_depth_0_is_made_empty) {
  using tree = std::map<std::string, std::string>;  // path: bytes, "/" for a folder
  // Maps every path below top, relative and '/'-separated, to its bytes, or to "/" for a folder,
  // so whole target trees can be compared at once.
  const auto tree_of = [](const fs::path& top) {
    tree t;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      t[e.path().lexically_relative(top).string()] = e.is_directory() ? "/" : read_file(e.path());
    }
    return t;
  };
  // What each target holds before the COPY; every case's expected tree starts from it.
  const tree source{{"d", "/"}, {"d/x.txt", "x"}, {"d/in", "/"}, {"d/in/y.txt", "y"}};
  const struct {
    const char* depth;
    const char* url;
    const char* destination;
    std::function<void(const fs::path&)> prepare;
    tree expected;  // beside the source
    // Paths taken out of the expected tree, for a case whose Depth-0 copy empties an existing
    // folder.
    std::vector<std::string> gone = {};
  } cases[] = {
      {"0", "/docs/d", "/docs/e", [](const fs::path&) {}, {{"e", "/"}}},
      {" 0\t", "/docs/d/", "/docs/e/", [](const fs::path&) {}, {{"e", "/"}}},
      {"0",
       "/docs/d",
       "/docs/e",
       [](const fs::path& t) { write_file(t / "e/in/old.txt", "old"); },
       {{"e", "/"}}},
      {"0",
       "/docs/d",
       "/docs/e",
       [](const fs::path& t) { write_file(t / "e", "old"); },
       {{"e", "/"}}},
      {"infinity",
       "/docs/d",
       "/docs/e",
       [](const fs::path&) {},
       {{"e", "/"}, {"e/x.txt", "x"}, {"e/in", "/"}, {"e/in/y.txt", "y"}}},
      {"",
       "/docs/d",
       "/docs/e",
       [](const fs::path&) {},
       {{"e", "/"}, {"e/x.txt", "x"}, {"e/in", "/"}, {"e/in/y.txt", "y"}}},
      {"0", "/docs/d/x.txt", "/docs/f.txt", [](const fs::path&) {}, {{"f.txt", "x"}}},
      // Into itself, as the server does at Depth 0.
      {"0", "/docs/d", "/docs/d/new", [](const fs::path&) {}, {{"d/new", "/"}}},
      {"0", "/docs/d", "/docs/d/in", [](const fs::path&) {}, {}, {"d/in/y.txt"}},
  };
  // Each case runs on two fresh targets holding the source tree plus whatever prepare adds.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Depth '") + c.depth + "' " + c.url + " -> " + c.destination);
    ravlin::path_rule& rule = make_rule(2, false);
    for (const std::string& t : rule.targets) {
      write_file(local(t) / "d/x.txt", "x");
      write_file(local(t) / "d/in/y.txt", "y");
      c.prepare(local(t));
    }
    tree expected = source;
    // map::insert keeps an existing key, so only new entries are added. For example, the case
    // copying d onto d/in adds nothing and removes d/in/y.txt: d/in stays, but empty.
    expected.insert(c.expected.begin(), c.expected.end());
    for (const std::string& path : c.gone) expected.erase(path);
    fixed_context ctx("COPY", c.url, c.destination, server_file, 201);
    // The header is set even when empty. "" copies the whole tree like "infinity", and " 0\t" acts
    // as "0", so surrounding whitespace is ignored.
    ctx.depth_header = c.depth;
    const ravlin::outcome done = ravlin::mirror(s, ctx);
    EXPECT_TRUE(done.ok);
    ASSERT_TRUE(done.row.has_value());
    EXPECT_EQ(0, done.row->status_code) << done.row->message;
    // Each target's whole tree must match. This catches leftover content such as e/in/old.txt, and
    // a file named e that should now be a folder.
    for (const std::string& t : rule.targets) EXPECT_EQ(expected, tree_of(local(t))) << t;
  }
}

}  // namespace
