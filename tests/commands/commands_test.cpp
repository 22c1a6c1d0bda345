/*
 * Drives run_command with a query_api fake that holds the query string and server variables, and
 * checks the exact text it writes for each command: clientip, dirs, rules and the view page.
 * Dispatch goes on the decoded value of the query's command parameter; a name that matches no
 * command exactly writes nothing. The rules answer is built from a settings object filled by hand
 * through rule_for, as the loader would leave it. answer_headers is tested apart from the bodies,
 * for each answer_type and charset.
 */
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

// Defaults to empty settings and filter mode, and returns only what run_command wrote.
std::string run(query_api& api, const ravlin::settings& s = ravlin::settings(),
                ravlin::host_mode mode = ravlin::host_mode::filter) {
  std::ostringstream out;
  ravlin::run_command(out, api, s, mode);
  return out.str();
}

TEST(RunCommand, AnswersClientIpExactly) {
  // The second argument becomes REMOTE_ADDR, which the later lines change or erase through
  // variables.
  query_api api("command=clientip", "10.0.0.5");
  EXPECT_EQ(run(api), "<?xml version=\"1.0\" ?><clientip>10.0.0.5</clientip>");
  api.variables["REMOTE_ADDR"] = "<a&b>";
  // The address is escaped as XML text, and a missing REMOTE_ADDR still gives the element, empty.
  EXPECT_EQ(run(api), "<?xml version=\"1.0\" ?><clientip>&lt;a&amp;b&gt;</clientip>");
  api.variables.erase("REMOTE_ADDR");
  EXPECT_EQ(run(api), "<?xml version=\"1.0\" ?><clientip></clientip>");
}

// An empty expected answer means nothing was written: names are matched whole and
// case-sensitively, and these malformed or valueless queries select no command.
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
      {"command=RULES", ""},
      {"command=View", ""},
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

// Three subfolders and one plain file: only folders are listed, and '&' in a name comes out as
// &amp;.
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
  // Makes sure the answer is long enough for the substr below to take its last seven characters,
  // the length of "</dirs>".
  ASSERT_GE(answer.size(), head.size() + 7);
  ASSERT_EQ(answer.substr(answer.size() - 7), "</dirs>");
  // The file system decides the order; compare the entries as a set.
  std::vector<std::string> entries;
  // The loop peels off one "<dir>name</dir>" at a time: 5 is the length of "<dir>" and end + 6
  // skips past "</dir>".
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
  // No APPL_PHYSICAL_PATH, a path that does not exist and an empty folder all give the same empty
  // list.
  EXPECT_EQ(run(api), empty);  // never a listing of the file system's root
  api.variables["APPL_PHYSICAL_PATH"] = app.file("missing");
  EXPECT_EQ(run(api), empty);
  api.variables["APPL_PHYSICAL_PATH"] = app.path().string();
  EXPECT_EQ(run(api), empty);
}

TEST(CommandRules, ListsEachRuleThenTheLoggerButNotTheDatabase) {
  ravlin::settings s;
  s.check_path = "/ravlin";
  s.check_enc = "utf-8";
  s.logger_src = "/var/lib/ravlin/secret.db";
  s.expires = 720;
  // rule_for inserts each rule; "a&b" keeps the defaults: every method permitted, continue_on_fail
  // false, no targets.
  ravlin::path_rule& docs = s.rule_for("docs");
  docs.continue_on_fail = true;
  docs.targets = {"/m1/docs", "/m2/docs"};  // as the loader leaves them, lists expanded
  docs.permission.del = false;
  docs.permission.mkcol = false;
  s.rule_for("a&b");  // a new rule: everything permitted, no target

  query_api api("command=rules");
  // Rules come out in map order: "a&b" before "docs", since '&' (0x26) sorts before 'd'.
  const std::string answer = run(api, s);
  EXPECT_EQ(answer,
            "<?xml version=\"1.0\" ?><rules>"
            "<rule><name>a&amp;b</name><continue_on_fail>false</continue_on_fail>"
            "<permission><mkcol>true</mkcol><copy>true</copy><move>true</move><put>true</put>"
            "<delete>true</delete></permission><targets></targets></rule>"
            "<rule><name>docs</name><continue_on_fail>true</continue_on_fail>"
            "<permission><mkcol>false</mkcol><copy>true</copy><move>true</move><put>true</put>"
            "<delete>false</delete></permission>"
            "<targets><target>/m1/docs</target><target>/m2/docs</target></targets></rule>"
            "<logger><checkpath>/ravlin</checkpath><checkenc>utf-8</checkenc>"
            "<expires>720</expires></logger><mode>filter</mode></rules>");
  // logger_src is kept out of the answer.
  EXPECT_EQ(answer.find("secret"), std::string::npos);

  // Default settings in extension mode: no rule elements, the logger's empty or zero values, and
  // the mode's name.
  EXPECT_EQ(run(api, ravlin::settings(), ravlin::host_mode::extension),
            "<?xml version=\"1.0\" ?><rules><logger><checkpath></checkpath><checkenc></checkenc>"
            "<expires>0</expires></logger><mode>extension</mode></rules>");
}

TEST(CommandView, IsOnePageThatNeedsNothingFromElsewhere) {
  query_api api("command=view");
  std::ostringstream out;
  // view is the command whose answer is of type page, not XML.
  EXPECT_EQ(ravlin::run_command(out, api, ravlin::settings(), ravlin::host_mode::filter),
            ravlin::answer_type::page);
  const std::string page = out.str();
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  // "</html>\n" is eight characters, hence size() - 8.
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
  // Every status code with its meaning, for the table to show.
  EXPECT_NE(page.find("<tr><td>12005</td><td>DELETE not permitted</td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>0</td><td>Mirrored</td></tr>"), std::string::npos);
  // Nothing loaded from anywhere, and log text never parsed as markup.
  for (const char* absent : {"http:", "https:", " src=", "@import", "url(", "innerHTML",
                             "outerHTML", "insertAdjacentHTML", "document.write", "eval("}) {
    // Each of these strings would load something from elsewhere or put text into the page as
    // markup.
    EXPECT_EQ(page.find(absent), std::string::npos) << absent;
  }
  // ASCII only, whatever charset the XML answers are in.
  EXPECT_EQ(std::count_if(page.begin(), page.end(),
                          [](char c) { return c != '\n' && (c < 0x20 || c >= 0x7F); }),
            0);
}

// For XML the charset is appended only when one is given; the page is always labelled utf-8
// whatever charset is passed.
TEST(AnswerHeaders, LabelXmlAsBeforeAndThePageAsHtmlUnderStrictRules) {
  using ravlin::answer_headers;
  using ravlin::answer_type;
  EXPECT_EQ(answer_headers(answer_type::xml, ""), "Content-Type: text/xml\r\n");
  EXPECT_EQ(answer_headers(answer_type::xml, "Shift_JIS"),
            "Content-Type: text/xml;charset=Shift_JIS\r\n");
  const std::string page = answer_headers(answer_type::page, "Shift_JIS");
  EXPECT_EQ(page.rfind("Content-Type: text/html;charset=utf-8\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("\r\nContent-Security-Policy: default-src 'none';"), std::string::npos);
  EXPECT_NE(page.find("require-trusted-types-for 'script'"), std::string::npos);
  EXPECT_NE(page.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 2), "\r\n");
}

TEST(AnswerHeaders, HaveTheExportsSavedAsFiles) {
  using ravlin::answer_headers;
  using ravlin::answer_type;
  const std::string keep =
      "X-Content-Type-Options: nosniff\r\n"
      "Cache-Control: no-store\r\n";
  // JSON is UTF-8 whatever the charset of the XML answers.
  for (const char* check_enc : {"", "windows-1252"}) {
    // JSON's headers are the same with or without a charset, with no charset parameter.
    EXPECT_EQ(answer_headers(answer_type::json, check_enc),
              "Content-Type: application/json\r\n"
              "Content-Disposition: attachment; filename=\"operation-log.json\"\r\n" +
                  keep);
  }
  const std::string csv_disposition =
      "Content-Disposition: attachment; filename=\"operation-log.csv\"\r\n" + keep;
  // CSV takes the given charset and falls back to utf-8 when it is empty.
  EXPECT_EQ(answer_headers(answer_type::csv, ""),
            "Content-Type: text/csv;charset=utf-8;header=present\r\n" + csv_disposition);
  EXPECT_EQ(answer_headers(answer_type::csv, "windows-1252"),
            "Content-Type: text/csv;charset=windows-1252;header=present\r\n" + csv_disposition);
}

}  // namespace
