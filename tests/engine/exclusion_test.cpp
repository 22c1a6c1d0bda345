// Names a rule never mirrors: replication leaves the targets as they are for
// them and says so in its row; a COPY or MOVE across an exclusion takes the
// source out of the targets or brings the served result in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "engine/engine.h"
#include "support/fixed_context.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ravlin_test::fixed_context;

namespace {

// Every entry below top, folders with a trailing '/', files with contents.
std::set<std::string> tree(const fs::path& top) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(top).generic_string();
    if (it->is_directory()) {
      out.insert(rel + "/");
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out.insert(rel + "=" + std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  return out;
}

class exclusion_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ravlin::path_rule& rule = s.rule_for("docs");
    rule.name = "docs";
    rule.targets = {dir.file("t1"), dir.file("t2")};
    rule.excludes = {"~$*", "Thumbs.db", "*.tmp"};
    for (const char* t : {"t1", "t2"}) {
      dir.write(std::string(t) + "/a.txt", "alpha");
      dir.write(std::string(t) + "/old~$x", "left from before");
    }
  }

  // Runs the request as the server would after executing it; the row.
  ravlin::outcome run(const std::string& method, const std::string& url,
                      const std::string& destination = "") {
    fixed_context ctx(method, url, destination.empty() ? "" : "/docs/" + destination,
                      dir.file("served/" + url.substr(std::string("/docs/").size())));
    return ravlin::mirror(s, ctx);
  }

  ravlin_test::temp_dir dir;
  ravlin::settings s;
};

TEST_F(exclusion_test, requests_on_excluded_names_leave_the_targets_and_say_so) {
  const struct {
    const char* method;
    const char* url;
    const char* destination;
    const char* pattern;
  } cases[] = {
      {"PUT", "/docs/~$report.docx", "", "~$*"},
      {"MKCOL", "/docs/Thumbs.db", "", "Thumbs.db"},
      {"PUT", "/docs/Thumbs.db/inner.bin", "", "Thumbs.db"},  // inside an excluded folder
      {"PUT", "/docs/.DAV/props", "", ".DAV"},                // the server's own, always
      {"DELETE", "/docs/old~$x", "", ""},                     // not matched: deleted below
      {"COPY", "/docs/~$a", "~$b", "~$*"},
      {"COPY", "/docs/a.txt", "save.tmp", "*.tmp"},
      {"MOVE", "/docs/x.tmp", "y.tmp", "*.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    dir.write("served/~$report.docx", "lock");
    const auto before = tree(dir.file("t1"));
    const ravlin::outcome result = run(c.method, c.url, c.destination);
    EXPECT_TRUE(result.ok);
    ASSERT_TRUE(result.row);
    EXPECT_EQ(result.row->status_code, 0);
    if (*c.pattern == '\0') continue;
    EXPECT_EQ(result.row->message, std::string("Not mirrored: excluded by \"") + c.pattern + "\"");
    EXPECT_EQ(tree(dir.file("t1")), before);
  }
  EXPECT_FALSE(fs::exists(dir.file("t2/old~$x")));
}

TEST_F(exclusion_test, a_move_out_of_the_mirrored_tree_removes_the_source) {
  const ravlin::outcome result = run("MOVE", "/docs/a.txt", "a.txt.tmp");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.row->message, "");
  for (const char* t : {"t1", "t2"}) {
    EXPECT_EQ(tree(dir.file(t)), (std::set<std::string>{"old~$x=left from before"})) << t;
  }
}

// An editor saves through a temporary name the rule excludes, then moves
// (or copies) it over the document: the targets never held the temporary,
// so the server's result comes from the served tree, without what the rule
// excludes inside a folder.
TEST_F(exclusion_test, a_move_or_copy_into_the_mirrored_tree_brings_the_served_result) {
  dir.write("served/report.docx", "saved through a temporary");
  EXPECT_TRUE(run("MOVE", "/docs/~$tmp123", "report.docx").ok);
  dir.write("served/new/x.txt", "x");
  dir.write("served/new/~$lock", "lock");
  dir.write("served/new/.DAV/props", "properties");
  dir.write("t1/new", "a file where the folder goes");
  EXPECT_TRUE(run("COPY", "/docs/~$draft", "new").ok);
  for (const char* t : {"t1", "t2"}) {
    EXPECT_EQ(tree(dir.file(t)), (std::set<std::string>{"a.txt=alpha", "old~$x=left from before",
                                                        "report.docx=saved through a temporary",
                                                        "new/", "new/x.txt=x"}))
        << t;
  }
  // A server translation that does not end in the request's path names no
  // served file: the targets fail, naming the destination.
  fixed_context odd("MOVE", "/docs/~$tmp", "/docs/b.txt", dir.file("elsewhere/tmp"));
  const ravlin::outcome result = ravlin::mirror(s, odd);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.row->status_code, 22004);
}

}  // namespace
