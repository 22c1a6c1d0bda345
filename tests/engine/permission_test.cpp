// check_permission over a table of requests, with the refusals read back
// from a real log file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "oplog/distribution_log.h"
#include "oplog/log_fixture.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace dl = ravlin::distribution_log;
using ravlin_test::fixed_context;
using ravlin_test::log_row;
using ravlin_test::read_log;

namespace {

class check_permission : public ::testing::Test {
 protected:
  void SetUp() override {
    dl::close();
    ASSERT_TRUE(dl::open(db));
    s.rule_for("docs");
    s.rule_for("pics");
    s.rule_for("locked").permission = ravlin::permission{false, false, false, false, false};
  }
  void TearDown() override { dl::close(); }

  ravlin_test::temp_dir dir;
  const std::string db = dir.file("log.db");
  ravlin::settings s;
};

const char* const root = "Attempted to edit root directory";

TEST_F(check_permission, decides_and_logs_each_refusal) {
  struct {
    std::string method;
    std::string url;
    std::string destination;
    bool allowed;
    int code;  // of the one row a refusal writes
    std::string message;
  } cases[] = {
      // The root of the site or of a rule.
      {"PUT", "/a.txt", "", false, 11001, root},
      {"MKCOL", "/docs/", "", false, 11001, root},
      {"DELETE", "/docs", "", false, 11001, root},
      {"GET", "/a.txt", "", true, 0, ""},
      {"PROPFIND", "/docs/", "", true, 0, ""},
      // Outside every rule nothing is guarded.
      {"PUT", "/nowhere/x", "", true, 0, ""},
      {"DELETE", "/Docs/x", "", true, 0, ""},
      // Permissions.
      {"MKCOL", "/locked/x", "", false, 12001, "Operation not permitted(MKCOL)"},
      {"COPY", "/locked/x", "/locked/y", false, 12002, "Operation not permitted(COPY)"},
      {"MOVE", "/locked/x", "/locked/y", false, 12003, "Operation not permitted(MOVE)"},
      {"PUT", "/locked/x", "", false, 12004, "Operation not permitted(PUT)"},
      {"put", "/locked/x", "", false, 12004, "Operation not permitted(PUT)"},
      {"DELETE", "/locked/x", "", false, 12005, "Operation not permitted(DELETE)"},
      {"LOCK", "/locked/x", "", true, 0, ""},
      {"PUT", "/docs/a/b.txt", "", true, 0, ""},
      // COPY and MOVE stay under their rule.
      {"COPY", "/docs/a", "/pics/b", false, 13001,
       "Cannot copy files beyond the destination('/docs/a' -> '/pics/b')"},
      {"Copy", "/docs/a", "", false, 13001,
       "Cannot copy files beyond the destination('/docs/a' -> '//')"},
      {"MOVE", "/docs/a/b", "/pics/c/d", false, 13002,
       "Cannot move files beyond the destination('/docs/a/b' -> '/pics/c/d')"},
      {"MOVE", "/docs/a", "/docs/b/c", true, 0, ""},
      // Paths that would leave the rule's directories, or name only its root.
      {"PUT", "/docs/../x.txt", "", false, 11001, root},
      {"PUT", "/docs/a/..\\..\\x.txt", "", false, 11001, root},
      {"DELETE", "/docs/a/ .. /x", "", false, 11001, root},
      {"DELETE", "/docs/...", "", false, 11001, root},
      {"DELETE", "/docs/.", "", false, 11001, root},
      {"DELETE", "/docs/./", "", false, 11001, root},
      {"DELETE", "/docs// \\", "", false, 11001, root},
      {"PUT", "/docs/C:/x.txt", "", false, 11001, root},
      {"PUT", "/docs/a.txt:stream", "", false, 11001, root},
      {"DELETE", std::string("/docs/a/..\0/x", 13), "", false, 11001, root},
      {"COPY", "/docs/a", "/docs/../../etc/x", false, 11001, root},
      {"MOVE", "/docs/a", "/docs/b\\..\\..\\x", false, 11001, root},
      // A Destination naming only the rule's root ("/docs/ " is the root on
      // Windows) would replace a target itself.
      {"COPY", "/docs/a", "/docs/", false, 11001, root},
      {"MOVE", "/docs/a", "/docs/ ", false, 11001, root},
      {"MOVE", "/docs/a", "/docs//.", false, 11001, root},
      // Harmless forms pass.
      {"PUT", "/docs//a.txt", "", true, 0, ""},
      {"PUT", "/docs/a..b/.hidden/c.", "", true, 0, ""},
  };
  size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url + " -> " + c.destination);
    fixed_context ctx(c.method, c.url, c.destination, "", 0);
    EXPECT_EQ(c.allowed, ravlin::check_permission(s, ctx));
    std::vector<log_row> rows = read_log(db);
    if (c.allowed) {
      EXPECT_EQ(logged, rows.size()) << "a passed check writes nothing";
      continue;
    }
    ASSERT_EQ(++logged, rows.size());
    const log_row& row = rows.back();
    EXPECT_EQ(c.code, row.status_code);
    EXPECT_EQ(c.message, row.message);
    EXPECT_EQ(0, row.http_status);
    EXPECT_EQ(c.method, row.method);
  }
  EXPECT_EQ(0u, s.has_rule("nowhere")) << "lookups never insert";
}

TEST_F(check_permission, refuses_without_a_log_store_too) {
  dl::close();
  fixed_context ctx("PUT", "/locked/x", "", "", 0);
  EXPECT_FALSE(ravlin::check_permission(s, ctx));
}

// on_failure="refuse": while the log cannot keep rows, every request that
// would be mirrored is refused (its row held in memory); reads and requests
// outside the rules pass, and a rule's own refusal keeps its code.
TEST_F(check_permission, a_log_that_cannot_keep_rows_refuses_what_would_be_mirrored) {
  ravlin_test::small_tmpfs disk(dir.file("disk"), "256k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
  dl::close();
  dl::options how;
  how.refuse_on_failure = true;
  const std::string full_db = dir.file("disk/log.db");
  ASSERT_TRUE(dl::open(full_db, how));
  {
    std::ofstream filler(dir.file("disk/filler"), std::ios::binary);
    while (filler.put('f')) filler.flush();
  }
  testing::internal::CaptureStderr();
  // The log learns of the full disk when it next writes: a mirrored
  // request's row, which then waits in memory.
  fixed_context first("PUT", "/docs/first.txt");
  dl::append(first, 0, "");
  fixed_context refused("PUT", "/docs/refused.txt");
  EXPECT_FALSE(ravlin::check_permission(s, refused)) << "the guard's retry fails as well";
  struct {
    const char* method;
    const char* url;
    bool allowed;
    int code;
  } cases[] = {{"PUT", "/docs/a.txt", false, 14001},   {"DELETE", "/docs/a.txt", false, 14001},
               {"GET", "/docs/a.txt", true, 0},        {"PUT", "/nowhere/a.txt", true, 0},
               {"PUT", "/locked/a.txt", false, 12004}, {"PUT", "/docs/", false, 11001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    fixed_context ctx(c.method, c.url);
    const ravlin::outcome decided = ravlin::guard(s, ctx);
    EXPECT_EQ(c.allowed, decided.ok);
    EXPECT_EQ(c.code, decided.row ? decided.row->status_code : 0);
  }
  testing::internal::GetCapturedStderr();
  std::filesystem::remove(dir.file("disk/filler"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fixed_context after("PUT", "/docs/after.txt");
  EXPECT_TRUE(ravlin::check_permission(s, after));
  const std::vector<log_row> rows = read_log(full_db);
  ASSERT_EQ(2u, rows.size()) << "the rows held in memory, written";
  EXPECT_EQ("/docs/first.txt", rows[0].uri);
  EXPECT_EQ("/docs/refused.txt", rows[1].uri);
  EXPECT_EQ(14001, rows[1].status_code);
  EXPECT_EQ("Operation log cannot be written", rows[1].message);
}

}  // namespace
