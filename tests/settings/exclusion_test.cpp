// The names a rule never mirrors: the glob, the checks of a pattern, and
// <exclude> as the loader reads it.
#include "settings/exclusion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/loader.h"
#include "settings/notes.h"
#include "support/temp_dir.h"

namespace ravlin {
namespace {

// '*' matches any run of bytes, including none, and '?' matches exactly one byte. Brackets give a
// set or range, negated by a leading '!' or '^', with a leading ']' or a trailing '-' taken
// literally and an unclosed '[' matching itself. Backslash is an ordinary byte. Matching is
// case-sensitive and covers the whole name.
TEST(Exclusion, GlobMatchesOneName) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"~$*", "~$report.docx", true},
      {"~$*", "report.docx", false},
      {"~$*", "~$", true},
      {".DS_Store", ".DS_Store", true},
      {".DS_Store", ".ds_store", false},  // case matters
      {"Thumbs.db", "Thumbs.db.bak", false},
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "a.tmp.txt", false},
      {"*.tmp", ".tmp", true},
      {"*a*b*c", "xaxxbxxbcxc", true},  // backtracks past a false start
      {"*a*b*c", "xaxxbxxbxd", false},
      {"?", "", false},
      {"?", "x", true},
      {"??", "x", false},
      {"[Tt]humbs.db", "thumbs.db", true},
      {"[Tt]humbs.db", "Thumbs.db", true},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "bx", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[ab", "[ab", true},  // not closed: the bracket is itself
      {"a\\b", "a\\b", true},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9", true},  // bytes, UTF-8 included
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  }
  // Many stars over a long name that fails at its end: still quick.
  EXPECT_FALSE(glob_matches("*a*a*a*a*a*a*a*b", std::string(5000, 'a')));
}

// An empty pattern, one holding '/' or '\\', "." and "..", and an unclosed bracket each get a
// non-empty reason. "[ab" is named here as unfit even though glob_matches treats it literally.
TEST(Exclusion, PatternsThatCannotWorkAreNamed) {
  for (const char* fit : {"~$*", ".DS_Store", "*.tmp", "[Tt]humbs.db", "?*.bak", "*"}) {
    EXPECT_EQ(exclusion_problem(fit), "") << fit;
  }
  for (const char* unfit : {"", "a/b", "sub\\*.tmp", ".", "..", "[ab"}) {
    EXPECT_NE(exclusion_problem(unfit), "") << unfit;
  }
}

// Every segment of the path is tested against the rule's patterns. ".DAV" is excluded even for a
// rule with no patterns, but ".dav" is not. The empty segments made by "//" or a trailing '/'
// match nothing.
TEST(Exclusion, AnySegmentOfAPathAndTheServersOwnFolder) {
  path_rule rule;
  rule.excludes = {"~$*", "Thumbs.db"};
  EXPECT_EQ(excluding_pattern_of_path(rule, "a/~$b.docx"), "~$*");
  EXPECT_EQ(excluding_pattern_of_path(rule, "Thumbs.db/inner.txt"), "Thumbs.db");
  EXPECT_EQ(excluding_pattern_of_path(rule, "a/.DAV/props"), ".DAV");
  EXPECT_EQ(excluding_pattern_of_path(rule, ".DAV"), ".DAV");
  EXPECT_EQ(excluding_pattern_of_path(rule, "a/b.docx"), "");
  EXPECT_EQ(excluding_pattern_of_path(rule, "a//b/"), "");
  EXPECT_EQ(excluding_pattern(path_rule{}, ".DAV"), ".DAV");
  EXPECT_EQ(excluding_pattern(path_rule{}, ".dav"), "");
}

TEST(Exclusion, LoaderReadsExcludesPerRuleAndNotesTheUnfit) {
  ravlin_test::temp_dir dir;
  settings s;
  load_notes notes;
  load_settings(s, dir.write("ravlin.setting", R"(<setting>
  <destination name='docs'>
    <target path='/m'/>
    <exclude name='~$*'/>
    <exclude name='sub/x'/>
  </destination>
  <destination name='web'><exclude name='.DS_Store'><exclude name='nested'/></exclude></destination>
  <exclude name='outside'/>
  <destination name='docs'><exclude/></destination>
</setting>)"),
                &notes);
  // Unfit names stay in the list, including the empty one from the second docs element. The nested
  // exclude is not added to web.
  EXPECT_EQ(s.rule_for("docs").excludes, (std::list<std::string>{"~$*", "sub/x", ""}));
  EXPECT_EQ(s.rule_for("web").excludes, (std::list<std::string>{".DS_Store"}));
  std::vector<std::string> texts;
  // Each note is prefixed with its line number, so the expected texts pin down both where and
  // what.
  for (const load_note& n : notes.problems)
    texts.push_back(std::to_string(n.at.line) + " " + n.text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "5 <exclude name=\"sub/x\">: a name is one path segment: with a separator it "
                "excludes nothing: rule docs refuses every change until this is fixed",
                "7 <exclude> inside <exclude> (it belongs inside <destination>): rule web "
                "refuses every change until this is fixed",
                "8 <exclude> inside <setting> is ignored: it belongs inside <destination>",
                "9 rule \"docs\" is defined again (first at line 2): its targets add to the "
                "first one's",
                "9 <exclude name=\"\">: an empty name excludes nothing: rule docs refuses every "
                "change until this is fixed"}));
  // A name meant to stay out of the mirrors would reach them: the rules
  // refuse every change.
  EXPECT_FALSE(s.rule_for("docs").permission.put);
  EXPECT_NE(s.rule_for("docs").fault.find(":5:"), std::string::npos);
  EXPECT_FALSE(s.rule_for("web").permission.put);
}

}  // namespace
}  // namespace ravlin
