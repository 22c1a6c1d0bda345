// The settings-file loader, fed real files.
#include "settings/loader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "settings/mxml.h"
#include "support/temp_dir.h"

namespace ravlin {
namespace {

// Settings hold their strings in std::list. Copying them into a vector lets the checks compare
// against brace-built expectations.
std::vector<std::string> as_vector(const std::list<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

using strings = std::vector<std::string>;

class Loader : public ::testing::Test {
 protected:
  // Each call rewrites the same file and loads into s_, which keeps whatever earlier loads added
  // unless it is reset first.
  void load(const std::string& document) {
    load_settings(s_, dir_.write("ravlin.setting", document));
  }

  ravlin_test::temp_dir dir_;
  settings s_;
};

TEST_F(Loader, CompleteExampleLoadsToItsState) {
  load(
      "<?xml version='1.0' encoding='utf-8'?>\n"
      "<setting>\n"
      "  <pathlist name='sites'>\n"
      "    <path>site1</path>\n"
      "    <path>site2</path>\n"
      "  </pathlist>\n"
      "  <destination name='docs' continue_on_fail='true'>\n"
      "    <target path='E:\\backup\\docs'/>\n"
      "    <targetlist prefix='F:\\mirror\\' pathlist='sites' suffix='\\docs'/>\n"
      "    <permission mkcol='true' copy='true' move='false' put='true' delete='false'/>\n"
      "  </destination>\n"
      "  <logger src='C:\\data\\oplog.db' checkpath='/opcheck' checkenc='utf-8' "
      "expires='720'/>\n"
      "</setting>\n");
  ASSERT_EQ(s_.path_lists.size(), 1u);
  EXPECT_EQ(s_.path_lists.at("sites").name, "sites");
  EXPECT_EQ(as_vector(s_.path_lists.at("sites").paths), (strings{"site1", "site2"}));
  ASSERT_EQ(s_.path_rules.size(), 1u);
  const path_rule& docs = s_.path_rules.at("docs");
  EXPECT_EQ(docs.name, "docs");
  EXPECT_TRUE(docs.continue_on_fail);
  // A targetlist expands to prefix + path + suffix for each path in the list's order, after the
  // plain targets.
  EXPECT_EQ(as_vector(docs.targets),
            (strings{"E:\\backup\\docs", "F:\\mirror\\site1\\docs", "F:\\mirror\\site2\\docs"}));
  EXPECT_TRUE(docs.permission.mkcol);
  EXPECT_TRUE(docs.permission.copy);
  EXPECT_FALSE(docs.permission.move);
  EXPECT_TRUE(docs.permission.put);
  EXPECT_FALSE(docs.permission.del);
  EXPECT_EQ(s_.logger_src, "C:\\data\\oplog.db");
  EXPECT_EQ(s_.check_path, "/opcheck");
  EXPECT_EQ(s_.check_enc, "utf-8");
  EXPECT_EQ(s_.expires, 720);
  // The first segment of a URL is the rule name.
  EXPECT_EQ(split_rule_path("/docs/a/b.txt").first, "docs");
}

// Small documents and what they leave in the settings.
struct loader_case {
  const char* label;
  std::string body;  // between <setting> and </setting>
  std::function<void(const settings&)> check;
};

TEST_F(Loader, ElementTable) {
  const loader_case cases[] = {
      {"elements of other names are transparent",
       "<group><destination name='d'><wrap><target path='t'/></wrap></destination></group>",
       [](const settings& s) { EXPECT_EQ(as_vector(s.path_rules.at("d").targets), strings{"t"}); }},
      {"a path inside a destination inside a path list",
       "<pathlist name='p'><destination name='d'><path>x</path></destination></pathlist>",
       [](const settings& s) {
         // The path still lands in its path list even though it sits inside a destination.
         EXPECT_EQ(as_vector(s.path_lists.at("p").paths), strings{"x"});
         // The rule it names refuses rather than leave its URLs unguarded.
         EXPECT_NE(s.path_rules.at("d").fault, "");
         EXPECT_FALSE(s.path_rules.at("d").permission.put);
       }},
      {"a path list inside a destination is ignored",
       "<destination name='d'><pathlist name='p'><path>x</path></pathlist></destination>",
       [](const settings& s) {
         EXPECT_EQ(s.path_lists.size(), 0u);
         EXPECT_TRUE(s.path_rules.at("d").targets.empty());
       }},
      {"a path outside any path list is ignored", "<path>x</path>",
       [](const settings& s) { EXPECT_TRUE(s.path_lists.empty()); }},
      {"elements inside leaf elements are ignored",
       "<destination name='d'><target path='t'><permission/><logger src='inner'/>"
       "<target path='u'/></target><targetlist prefix='after'/></destination>",
       [](const settings& s) {
         // The inner target's end tag already closes the outer one.
         EXPECT_EQ(as_vector(s.path_rules.at("d").targets), strings{"t"});
         // The targetlist after the closed target is still read into the rule.
         EXPECT_EQ(s.path_rules.at("d").target_lists.size(), 1u);
         EXPECT_EQ(s.logger_src, "");
         // Elements inside a rule's leaves are mistakes: the rule refuses.
         EXPECT_FALSE(s.path_rules.at("d").permission.move);
         EXPECT_NE(s.path_rules.at("d").fault, "");
       }},
      {"duplicate names merge",
       "<pathlist name='p'><path>a</path></pathlist>"
       "<destination name='d' continue_on_fail='true'><target path='t1'/>"
       "<targetlist pathlist='p' prefix='1:'/><permission put='true'/></destination>"
       "<pathlist name='p'><path>b</path></pathlist>"
       "<destination name='d'><target path='t2'/><targetlist pathlist='p' prefix='2:'/>"
       "</destination>",
       [](const settings& s) {
         // Both pathlist elements named p feed one list.
         EXPECT_EQ(as_vector(s.path_lists.at("p").paths), (strings{"a", "b"}));
         const path_rule& d = s.path_rules.at("d");
         EXPECT_FALSE(d.continue_on_fail);  // the later element's value
         // Expansion runs once after the whole file, over the merged list a and b, so each
         // targetlist yields both paths, after all the plain targets.
         EXPECT_EQ(as_vector(d.targets), (strings{"t1", "t2", "1:a", "1:b", "2:a", "2:b"}));
         EXPECT_TRUE(d.permission.put);
         EXPECT_FALSE(d.permission.mkcol);  // kept from the first element
       }},
      {"permission with missing attributes",
       "<destination name='d'><permission mkcol='true' copy='false'/>"
       "</destination><destination name='free'/>",
       [](const settings& s) {
         const permission& p = s.path_rules.at("d").permission;
         EXPECT_TRUE(p.mkcol);
         // In a permission element that is present, an absent attribute is false, while a
         // destination with no permission element at all permits all five.
         EXPECT_FALSE(p.copy || p.move || p.put || p.del);
         const permission& f = s.path_rules.at("free").permission;
         EXPECT_TRUE(f.mkcol && f.copy && f.move && f.put && f.del);
         EXPECT_EQ(s.path_rules.at("d").fault + s.path_rules.at("free").fault, "");
       }},
      {"continue_on_fail only for exactly true",
       "<destination name='a' continue_on_fail='TRUE'/><destination name='b' "
       "continue_on_fail='true '/><destination/>",
       [](const settings& s) {
         // Only the exact string "true" enables it; "TRUE" and "true " do not.
         EXPECT_FALSE(s.path_rules.at("a").continue_on_fail);
         EXPECT_FALSE(s.path_rules.at("b").continue_on_fail);
         EXPECT_EQ(s.has_rule(""), 1u);  // a nameless rule is accepted
       }},
      {"the second logger replaces every string",
       "<logger src='a.db' checkpath='/c' checkenc='utf-8' expires='5'/><logger src='b.db'/>",
       [](const settings& s) {
         // A later logger resets the fields it does not set, to "" and 0.
         EXPECT_EQ(s.logger_src, "b.db");
         EXPECT_EQ(s.check_path, "");
         EXPECT_EQ(s.check_enc, "");
         EXPECT_EQ(s.expires, 0);
       }},
      {"path content byte for byte",
       "<pathlist name='p'><path>\n  site1\n</path><path>a<b>c</b>d &amp; "
       "\xC3\xA9<![CDATA[<x>]]></path><path/></pathlist>",
       [](const settings& s) {
         // Whitespace is kept, the text of nested elements is included without their tags,
         // entities are decoded, CDATA is taken as is, and an empty path is "".
         EXPECT_EQ(as_vector(s.path_lists.at("p").paths),
                   (strings{"\n  site1\n", "acd & \xC3\xA9<x>", ""}));
       }},
      {"a target list naming no path list adds nothing",
       "<destination name='d'><targetlist pathlist='nowhere' prefix='x'/></destination>",
       [](const settings& s) {
         EXPECT_TRUE(s.path_rules.at("d").targets.empty());
         EXPECT_EQ(s.path_rules.at("d").target_lists.size(), 1u);
       }},
      {"a nested setting is read through until its end", "<setting><logger src='inner'/></setting>",
       [](const settings& s) { EXPECT_EQ(s.logger_src, "inner"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    s_ = settings{};
    load("<setting>" + c.body + "</setting>");
    c.check(s_);
  }
}

// Leading spaces and a sign are accepted and digits are read up to the first non-digit. No digits,
// or a value outside the int32 range, leaves the earlier 5, while an empty or absent attribute
// sets 0.
TEST_F(Loader, ExpiresReadsALeadingNumber) {
  const struct {
    const char* value;  // null: attribute absent
    int32_t expected;   // an earlier logger set 5
  } cases[] = {
      {"720", 720},
      {"720x", 720},
      {"  -3", -3},
      {"+12", 12},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648LL},
      {"abc", 5},
      {"x720", 5},
      {"2147483648", 5},
      {"99999999999", 5},
      {"-", 5},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
    s_ = settings{};
    const std::string attribute =
        c.value != nullptr ? std::string(" expires='") + c.value + "'" : std::string();
    load("<setting><logger expires='5'/><logger" + attribute + "/></setting>");
    EXPECT_EQ(s_.expires, c.expected);
  }
}

// The root name must be exactly "setting". An element following a self-closed nested setting draws
// the same error.
TEST_F(Loader, RootMustBeSetting) {
  const struct {
    const char* label;
    std::string document;
  } cases[] = {
      {"capital S", "<Setting/>"},
      {"another name", "<settings><setting/></settings>"},
      {"element after a nested setting", "<setting><setting/><logger src='x'/></setting>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    s_ = settings{};
    try {
      load(c.document);
      ADD_FAILURE() << "no load_exception";
    } catch (const load_exception& e) {
      EXPECT_STREQ(e.what(), "only \"setting\" could exist at root");
    }
  }
}

TEST_F(Loader, FailureKeepsWhatWasReadAndSkipsTheExpansion) {
  s_.rule_for("earlier").targets.push_back("kept");
  const std::string lists =
      "<pathlist name='p'><path>a</path></pathlist>"
      "<destination name='d'><target path='t'/><targetlist pathlist='p'/></destination>";
  // The first load throws load_exception at the element after the nested setting; the second
  // throws a syntax error at the unclosed <broken>. Each stored target t before failing, hence two
  // t's.
  EXPECT_THROW(load("<setting>" + lists + "<setting/><late/></setting>"), load_exception);
  EXPECT_THROW(load("<setting>" + lists + "<broken></setting>"), MXML::SyntaxException);
  // Both attempts stored what came before the failure; neither expanded.
  EXPECT_EQ(as_vector(s_.path_rules.at("d").targets), (strings{"t", "t"}));
  EXPECT_EQ(as_vector(s_.path_rules.at("earlier").targets), strings{"kept"});
  // A successful load adds to the same object and expands once.
  load("<setting><destination name='e'/></setting>");
  // Both failed attempts stored path a into p and a targetlist for d. The single expansion
  // therefore runs two targetlists over two paths, giving four "a" entries after the two t's.
  EXPECT_EQ(as_vector(s_.path_rules.at("d").targets), (strings{"t", "t", "a", "a", "a", "a"}));
  EXPECT_EQ(s_.has_rule("earlier") + s_.has_rule("e"), 2u);
}

TEST_F(Loader, UnreadableOrEmptyDocumentsAreSyntaxErrors) {
  const struct {
    const char* label;
    const char* document;  // null: no file at all
  } cases[] = {
      {"missing file", nullptr},
      {"empty file", ""},
      {"declaration only", "<?xml version='1.0' encoding='utf-8'?>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // For the missing file the path is named but never written.
    const std::string path = dir_.file(std::string("case-") + c.label);
    if (c.document != nullptr) dir_.write(std::string("case-") + c.label, c.document);
    EXPECT_THROW(load_settings(s_, path), MXML::SyntaxException);
  }
}

TEST_F(Loader, PathContentAcrossEveryChunkBoundary) {
  // A rule and a multi-byte path slide across the first 4096-byte boundary.
  const std::string tail =
      "<pathlist name='p'><path>\xC3\xA9t\xC3\xA9</path></pathlist>"
      "<destination name='d'><targetlist pathlist='p' prefix='X:\\'/></destination></setting>";
  const std::string head = "<setting><!--";
  // The tail starts at offset start. As start runs from 4096 - tail.size() to 4097, the 4096
  // boundary falls at every position in the tail, from just after its last byte to just before its
  // first, so every byte of the multi-byte path meets it.
  for (std::size_t start = 4096 - tail.size(); start <= 4097; ++start) {
    SCOPED_TRACE(start);
    s_ = settings{};
    // The head is 13 bytes, and the filler of start-16 bytes plus "-->" ends the comment exactly
    // at offset start.
    load(head + std::string(start - head.size() - 3, 'p') + "-->" + tail);
    EXPECT_EQ(as_vector(s_.path_rules.at("d").targets), strings{"X:\\\xC3\xA9t\xC3\xA9"});
  }
}

}  // namespace
}  // namespace ravlin
