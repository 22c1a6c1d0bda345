// A mistake in a rule's part of the settings file makes that rule permit
// nothing, whether or not anyone asks for the notes; the other rules and
// mistakes outside the rules change nothing.
#include <gtest/gtest.h>

#include <string>

#include "settings/loader.h"
#include "support/temp_dir.h"

namespace ravlin {
namespace {

// True if any of the five operations is allowed; a refusing rule must give false.
bool permits_anything(const path_rule& rule) {
  const permission& p = rule.permission;
  return p.mkcol || p.copy || p.move || p.put || p.del;
}

class FailClosed : public ::testing::Test {
 protected:
  // Loads <setting> body </setting> (the body on line 2) with a sound rule
  // "other" after it.
  settings load(const std::string& body) {
    settings s;
    file_ = dir_.write("ravlin.setting", "<setting>\n" + body +
                                             "\n<destination name='other'><permission "
                                             "put='true'/></destination>\n</setting>\n");
    // No notes object is passed, since refusal must not depend on anyone asking for the notes.
    load_settings(s, file_);
    return s;
  }

  ravlin_test::temp_dir dir_;
  std::string file_;
};

// Columns count from 1. "<destination name='docs'>" is 25 characters, so a child right after it is
// at column 26, and one after "<target path='/m'>" too is at 44. A mistake in the destination
// element itself is at column 1, yet the table still expects a rule docs that refuses.
TEST_F(FailClosed, AMistakeInARuleRefusesThatRuleOnly) {
  const struct {
    const char* label;
    const char* body;
    const char* rule;   // the rule that refuses
    const char* fault;  // its fault, after "file:"
  } cases[] = {
      {"misspelled permission",
       "<destination name='docs'><permision delete='false'/></destination>", "docs",
       "2:26: unknown element <permision> (did you mean permission?): rule docs refuses every "
       "change until this is fixed"},
      {"unknown element deeper in the rule",
       "<destination name='docs'><group><permission put='true'/></group></destination>", "docs",
       "2:26: unknown element <group>: rule docs refuses every change until this is fixed"},
      {"permission misplaced inside a target",
       "<destination name='docs'><target path='/m'><permission delete='false'/></target>"
       "</destination>",
       "docs",
       "2:44: <permission> inside <target> (it belongs inside <destination>): rule docs "
       "refuses every change until this is fixed"},
      {"unknown permission attribute",
       "<destination name='docs'><permission put='true' delet='false'/></destination>", "docs",
       "2:26: unknown attribute delet of <permission> (did you mean delete?): rule docs refuses "
       "every change until this is fixed"},
      {"a permission value neither true nor false",
       "<destination name='docs'><permission delete='no'/></destination>", "docs",
       "2:26: <permission> delete=\"no\" is neither \"true\" nor \"false\": rule docs refuses "
       "every change until this is fixed"},
      {"misspelled destination", "<destinaton name='docs'><target path='/m'/></destinaton>", "docs",
       "2:1: unknown element <destinaton> (did you mean destination?): rule docs refuses every "
       "change until this is fixed"},
      {"misspelled rule name", "<destination nmae='docs'><target path='/m'/></destination>",
       "docs",
       "2:1: unknown attribute nmae of <destination> (did you mean name?): rule docs refuses "
       "every change until this is fixed"},
      {"the first of two mistakes is the reason",
       "<destination name='docs'><x/><permission put='maybe'/></destination>", "docs",
       "2:26: unknown element <x>: rule docs refuses every change until this is fixed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const settings s = load(c.body);
    // has_rule returns a count, 1 when the rule exists.
    ASSERT_EQ(s.has_rule(c.rule), 1u);
    const path_rule& rule = s.path_rules.at(c.rule);
    EXPECT_FALSE(permits_anything(rule));
    // The fault is the file path, a colon, then line:column and the text.
    EXPECT_EQ(rule.fault, file_ + ":" + c.fault);
    EXPECT_EQ(rule.name, c.rule);
    EXPECT_EQ(s.path_rules.at("other").fault, "");
    EXPECT_TRUE(s.path_rules.at("other").permission.put);
  }
}

// Mistakes in a logger, in a path list, in an unknown top-level element, or a destination with no
// name, leave every rule without a fault and permitting something.
TEST_F(FailClosed, MistakesOutsideRulesOnlyNote) {
  for (const char* body :
       {"<logger src='x' journal='wall' colour='red'/>", "<pathlist><p/></pathlist>",
        "<unknown name='docs'/>", "<destination name='docs'/><destination/>"}) {
    SCOPED_TRACE(body);
    const settings s = load(body);
    for (const auto& entry : s.path_rules) {
      EXPECT_EQ(entry.second.fault, "") << entry.first;
      EXPECT_TRUE(permits_anything(entry.second)) << entry.first;
    }
  }
}

// Only exactly "403" or "500" is taken. Any other value, including " 403" with its leading space,
// leaves 500 and adds a note.
TEST_F(FailClosed, RefusalStatusIsFiveHundredUnlessFourOhThree) {
  const struct {
    const char* root;
    int32_t refusal;
    bool noted;
  } cases[] = {{"<setting>", 500, false},
               {"<setting refusal='403'>", 403, false},
               {"<setting refusal='500'>", 500, false},
               {"<setting refusal='404'>", 500, true},
               {"<setting refusal=' 403'>", 500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    settings s;
    load_notes notes;
    load_settings(s, dir_.write("ravlin.setting", std::string(c.root) + "</setting>"), &notes);
    EXPECT_EQ(s.refusal, c.refusal);
    EXPECT_EQ(!notes.problems.empty(), c.noted);
  }
}

}  // namespace
}  // namespace ravlin
