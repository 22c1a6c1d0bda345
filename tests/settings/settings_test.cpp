// The settings model: URL split, rule lookup, target-list expansion.
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravlin {
namespace {

// Copies into a vector so that EXPECT_EQ can compare against a brace-built vector and print both
// on failure.
std::vector<std::string> as_vector(const std::list<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// The rule is named only when the URL starts with '/' and another '/' ends the first segment.
// "/docs" has no second '/', so both parts are empty. "//x" has an empty first segment, so the
// rule is empty and the relative part is "x".
TEST(SettingsSplit, FirstSegmentNamesTheRule) {
  const struct {
    const char* url;
    const char* rule;
    const char* relative;
  } cases[] = {
      {"/docs/a/b.txt", "docs", "a/b.txt"},
      {"/docs/", "docs", ""},
      {"/docs", "", ""},
      {"//x", "", "x"},
      {"docs/a", "", ""},
      {"", "", ""},
      {"/", "", ""},
      {"/Docs/x", "Docs", "x"},
      {"/a\\b/c%20d", "a\\b", "c%20d"},  // nothing decoded, '\' no separator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parts = split_rule_path(c.url);
    EXPECT_EQ(parts.first, c.rule);
    EXPECT_EQ(parts.second, c.relative);
  }
}

TEST(SettingsLookup, RuleForInsertsADefaultRuleOnlyWhenAbsent) {
  settings s;
  EXPECT_EQ(s.has_rule("docs"), 0u);
  // An absent name gets a new rule: no targets, continue_on_fail false, and every permission
  // allowed.
  path_rule& rule = s.rule_for("docs");
  EXPECT_EQ(rule.name, "docs");
  EXPECT_FALSE(rule.continue_on_fail);
  EXPECT_TRUE(rule.targets.empty());
  EXPECT_TRUE(rule.permission.mkcol && rule.permission.copy && rule.permission.move &&
              rule.permission.put && rule.permission.del);
  rule.targets.push_back("D:\\m1");
  EXPECT_EQ(s.has_rule("docs"), 1u);
  // The same address both times, so a reference held from the first call stays valid after the
  // lookup.
  EXPECT_EQ(&s.rule_for("docs"), &rule);  // the same record, not a new one
  EXPECT_EQ(s.has_rule("Docs"), 0u);      // names are case-sensitive
  EXPECT_EQ(s.has_rule("doc"), 0u);       // and never prefixes
  const settings& read_only = s;
  // The const overload finds the same record without inserting one.
  EXPECT_EQ(as_vector(read_only.rule_for("docs").targets), std::vector<std::string>{"D:\\m1"});
  EXPECT_EQ(s.path_rules.size(), 1u);
}

TEST(SettingsExpand, ListsFollowDirectTargetsInDocumentOrder) {
  settings s;
  path_list& sites = s.path_list_for("sites");
  sites.paths = {"s1", "s2", "s3"};
  s.path_list_for("one").paths = {"x"};
  path_rule& rule = s.rule_for("docs");
  rule.targets = {"E:\\direct"};
  // Each list entry is a list name, a prefix and a suffix, wrapped around every path of that list.
  // For example, "F:\\m\\" + "s1" + "\\d" gives "F:\\m\\s1\\d".
  rule.target_lists = {{"sites", "F:\\m\\", "\\d"}, {"missing", "G:", ""}, {"one", "", ""}};
  s.rule_for("other").target_lists = {{"one", "H:\\", ""}};

  s.expand_target_lists();

  // Direct targets come first, then each list's expansion in the order of target_lists. The
  // missing list adds nothing, and "one", with empty prefix and suffix, adds "x" as is.
  EXPECT_EQ(as_vector(s.rule_for("docs").targets),
            (std::vector<std::string>{"E:\\direct", "F:\\m\\s1\\d", "F:\\m\\s2\\d", "F:\\m\\s3\\d",
                                      "x"}));
  EXPECT_EQ(as_vector(s.rule_for("other").targets), std::vector<std::string>{"H:\\x"});
  EXPECT_EQ(s.rule_for("docs").target_lists.size(), 3u);  // kept as they were
  EXPECT_EQ(s.path_lists.count("missing"), 0u);           // a missing list is not created
}

}  // namespace
}  // namespace ravlin
