#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "query_api.h"
#include "support/temp_dir.h"

namespace {

using ravlin_test::query_api;

std::string run(query_api& api) {
  std::ostringstream out;
  ravlin::run_command(out, api);
  return out.str();
}

TEST(RunCommand, AnswersClientIpExactly) {
  query_api api("command=clientip", "10.0.0.5");
  EXPECT_EQ(run(api), "<?xml version=\"1.0\" ?><clientip>10.0.0.5</clientip>");
  api.variables["REMOTE_ADDR"] = "<a&b>";
  EXPECT_EQ(run(api), "<?xml version=\"1.0\" ?><clientip>&lt;a&amp;b&gt;</clientip>");
  api.variables.erase("REMOTE_ADDR");
  EXPECT_EQ(run(api), "<?xml version=\"1.0\" ?><clientip></clientip>");
}

TEST(RunCommand, DispatchesOnTheWholeDecodedCommand) {
  const char* clientip = "<?xml version=\"1.0\" ?><clientip>10.0.0.5</clientip>";
  const struct {
    const char* query;
    const char* answer;
  } cases[] = {
      {"command=cli%65ntip", clientip},  // decoded by the host first
      {"x=1&command=clientip", clientip},
      {"command=clientip&command=log", clientip},  // the first occurrence wins
      {"command=client+ip", ""},
      {"command=CLIENTIP", ""},
      {"command=LOG", ""},
      {"command=logs", ""},
      {"command=", ""},
      {"", ""},
      {"flag&command=clientip", ""},
      {"&command=clientip", ""},
  };
  for (const auto& c : cases) {
    query_api api(c.query);
    EXPECT_EQ(run(api), c.answer) << c.query;
  }
}

TEST(CommandDirs, ListsSubdirectoriesEscaped) {
  ravlin_test::temp_dir app;
  app.write("docs/a.txt", "a");
  app.write("img/b.png", "b");
  app.write("a&b/c", "c");
  app.write("readme.txt", "r");
  query_api api("command=dirs");
  api.variables["APPL_PHYSICAL_PATH"] = app.path().string();
  const std::string answer = run(api);

  const std::string head = "<?xml version=\"1.0\" ?><dirs>";
  ASSERT_EQ(answer.substr(0, head.size()), head);
  ASSERT_GE(answer.size(), head.size() + 7);
  ASSERT_EQ(answer.substr(answer.size() - 7), "</dirs>");
  // The file system decides the order; compare the entries as a set.
  std::vector<std::string> entries;
  std::string rest = answer.substr(head.size(), answer.size() - head.size() - 7);
  while (!rest.empty()) {
    ASSERT_EQ(rest.compare(0, 5, "<dir>"), 0) << rest;
    const std::string::size_type end = rest.find("</dir>");
    ASSERT_NE(end, std::string::npos);
    entries.push_back(rest.substr(5, end - 5));
    rest.erase(0, end + 6);
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"a&amp;b", "docs", "img"}));
}

TEST(CommandDirs, AnswersAnEmptyListForNoOrAMissingApplicationPath) {
  ravlin_test::temp_dir app;
  const std::string empty = "<?xml version=\"1.0\" ?><dirs></dirs>";
  query_api api("command=dirs");
  EXPECT_EQ(run(api), empty);  // never a listing of the file system's root
  api.variables["APPL_PHYSICAL_PATH"] = app.file("missing");
  EXPECT_EQ(run(api), empty);
  api.variables["APPL_PHYSICAL_PATH"] = app.path().string();
  EXPECT_EQ(run(api), empty);
}

}  // namespace
