// The settings check against broken files: each mistake an administrator
// makes is reported with its place, its kind and its cause.
#include "check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace {

// A sound file; each case below breaks one thing in it.
const char sound[] =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<setting>\n"
    "  <destination name='docs' continue_on_fail='false'>\n"
    "    <target path='$DIR/m1'/>\n"
    "    <permission mkcol='true' copy='true' move='true' put='true' delete='false'/>\n"
    "  </destination>\n"
    "  <logger src='$DIR/log/ravlin.db' checkpath='/opcheck' checkenc='utf-8' expires='720'/>\n"
    "</setting>\n";

// Searching again from just past the inserted text means a replacement that contains from is not
// replaced again; a folder path containing "$DIR" would otherwise be rewritten in a loop.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::string::size_type at = 0; (at = text.find(from, at)) != std::string::npos;) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Every test gets its own temporary folder holding m1 with a subfolder inner, m2, log and a plain
// file afile, so cases can name an existing target, a target nested in another, the log's folder
// and a path that is not a folder.
class Check : public ::testing::Test {
 protected:
  Check() {
    dir_.write("m1/inner/.keep", "");
    dir_.write("m2/.keep", "");
    dir_.write("log/.keep", "");
    dir_.write("afile", "");
  }

  // Runs the check on text (nullptr: no file); $DIR is the folder.
  ravlin_check::exit_status check(const char* text, const std::string& user = "") {
    // configtest_ is read on each call, so a test can switch it between checks.
    ravlin_check::options o;
    o.settings = dir_.file("ravlin.setting");
    o.user = user;
    o.configtest = configtest_;
    // With nullptr nothing is written, so whatever already stands at that path is checked: nothing
    // at all, or a link a test made.
    if (text != nullptr) dir_.write("ravlin.setting", replace_all(text, "$DIR", folder()));
    std::ostringstream out;
    const ravlin_check::exit_status status = ravlin_check::run_check(o, out);
    // The folder is turned back into $DIR so that expected lines do not depend on where the
    // temporary folder was made.
    output_ = replace_all(out.str(), folder(), "$DIR");
    return status;
  }

  std::string folder() const { return dir_.path().string(); }

  ravlin_test::temp_dir dir_;
  std::string output_;
  bool configtest_ = false;
};

// A file with no mistake prints a single summary line and nothing else.
TEST_F(Check, SoundFileIsCleanInOneLine) {
  EXPECT_EQ(check(sound), ravlin_check::clean);
  EXPECT_EQ(output_, "$DIR/ravlin.setting: 1 rule, log $DIR/log/ravlin.db: OK\n");
}

TEST_F(Check, EachMistakeIsReportedWithItsPlaceAndCause) {
  const struct {
    const char* label;
    const char* from;  // in the sound file
    const char* to;
    ravlin_check::exit_status status;
    const char* line;  // one of the lines printed
  } cases[] = {
      {"misspelled element: the rule refuses", "<permission", "<permision",
       ravlin_check::errors_found,
       "$DIR/ravlin.setting:5:5: error: unknown element <permision> (did you mean "
       "permission?): rule docs refuses every change until this is fixed"},
      {"misspelled attribute in a rule", "target path=", "target pth=", ravlin_check::errors_found,
       "$DIR/ravlin.setting:4:5: error: unknown attribute pth of <target> (did you mean path?): "
       "rule docs refuses every change until this is fixed"},
      {"a permission neither true nor false", "put='true'", "put='yes'", ravlin_check::errors_found,
       "$DIR/ravlin.setting:5:5: error: <permission> put=\"yes\" is neither \"true\" nor "
       "\"false\": rule docs refuses every change until this is fixed"},
      {"continue_on_fail as a word", "continue_on_fail='false'", "continue_on_fail='yes'",
       ravlin_check::errors_found,
       "$DIR/ravlin.setting:3:3: error: <destination> continue_on_fail=\"yes\" is neither "
       "\"true\" nor \"false\": rule docs refuses every change until this is fixed"},
      {"an unknown attribute outside the rules", "expires='720'", "expires='720' colour='red'",
       ravlin_check::errors_found,
       "$DIR/ravlin.setting:7:3: error: unknown attribute colour of <logger> is ignored"},
      {"a refusal status other than 500 or 403", "<setting>", "<setting refusal='404'>",
       ravlin_check::errors_found,
       "$DIR/ravlin.setting:2:1: error: <setting> refusal=\"404\" is neither 500 nor 403: it "
       "reads as 500"},
      {"command URL without its '/'", "checkpath='/opcheck'", "checkpath='opcheck'",
       ravlin_check::errors_found,
       "$DIR/ravlin.setting:7:3: error: checkpath \"opcheck\" does not begin with '/': no "
       "request can match it, so there is no command URL"},
      {"a journal mode misspelled", "expires='720'", "expires='720' journal='wall'",
       ravlin_check::errors_found,
       "$DIR/ravlin.setting:7:3: error: <logger> journal=\"wall\" is none of delete, truncate, "
       "persist, wal: it reads as delete"},
      {"synchronous normal without WAL", "expires='720'", "expires='720' synchronous='normal'",
       ravlin_check::errors_found,
       "$DIR/ravlin.setting:7:3: error: <logger> synchronous=\"normal\" needs journal=\"wal\": "
       "it reads as full"},
      {"on_failure misspelled", "expires='720'", "expires='720' on_failure='deny'",
       ravlin_check::errors_found,
       "$DIR/ravlin.setting:7:3: error: <logger> on_failure=\"deny\" is none of continue, "
       "refuse: it reads as continue"},
      {"a rule named twice", "  <logger", "  <destination name='docs'/>\n  <logger",
       ravlin_check::errors_found,
       "$DIR/ravlin.setting:7:3: error: rule \"docs\" is defined again (first at line 3): its "
       "targets add to the first one's"},
      {"a misplaced element", "  </destination>", "  </destination>\n  <target path='/x'/>",
       ravlin_check::errors_found,
       "$DIR/ravlin.setting:7:3: error: <target> inside <setting> is ignored: it belongs inside "
       "<destination>"},
      {"a missing target", "$DIR/m1", "$DIR/nowhere", ravlin_check::errors_found,
       "$DIR/ravlin.setting:4:5: error: rule docs: target \"$DIR/nowhere\" cannot be used: No "
       "such file or directory"},
      {"a target that is a file", "$DIR/m1", "$DIR/afile", ravlin_check::errors_found,
       "$DIR/ravlin.setting:4:5: error: rule docs: target \"$DIR/afile\" is not a folder"},
      {"not well-formed", "  </destination>\n", "", ravlin_check::errors_found,
       "$DIR/ravlin.setting:7:3: error: not well-formed XML: mismatched tag"},
      {"wrong root element", "setting>", "Setting>", ravlin_check::errors_found,
       "$DIR/ravlin.setting:2:1: error: the root element is <Setting>; a settings file has "
       "<setting> (names are case-sensitive)"},
      {"a missing log folder", "$DIR/log/", "$DIR/nolog/", ravlin_check::errors_found,
       "$DIR/ravlin.setting:7:3: error: the folder $DIR/nolog of the operation log "
       "$DIR/nolog/ravlin.db cannot be used: No such file or directory: the module will not "
       "start"},
      {"no logger",
       "  <logger src='$DIR/log/ravlin.db' checkpath='/opcheck' checkenc='utf-8' "
       "expires='720'/>\n",
       "", ravlin_check::warnings_only,
       "$DIR/ravlin.setting: warning: no <logger src=...>: refusals and replications are not "
       "recorded and there is no command URL"},
      {"a target inside another", "    <permission",
       "    <target path='$DIR/m1/inner'/>\n    <permission", ravlin_check::warnings_only,
       "$DIR/ravlin.setting:5:5: warning: target \"$DIR/m1/inner\" lies inside target "
       "\"$DIR/m1\": what is mirrored into one reaches the other"},
  };
  // SCOPED_TRACE puts the case's label on any failure below, so the table's entries can be told
  // apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string broken = replace_all(sound, c.from, c.to);
    EXPECT_EQ(check(broken.c_str()), c.status);
    // Appending "\n" makes the expected text match only at the end of a printed line, not as the
    // start of a longer one.
    EXPECT_NE(output_.find(std::string(c.line) + "\n"), std::string::npos) << output_;
  }
}

// With no file ever written, the message has no line or column, only the path and the system's
// reason.
TEST_F(Check, MissingFileIsAnError) {
  EXPECT_EQ(check(nullptr), ravlin_check::errors_found);
  EXPECT_EQ(output_,
            "$DIR/ravlin.setting: error: cannot read the settings file: No such file or "
            "directory\n");
}

// Targets the workers cannot write are warnings; a log they cannot write
// loses every row with a rollback journal, so that is an error (a WAL log
// needs its folder only to make its files once).
TEST_F(Check, WhatTheWorkerUserCannotWrite) {
  // The folders are the caller's, mode 0755: another user cannot write them.
  EXPECT_EQ(check(sound, "nobody"), ravlin_check::errors_found);
  // As nobody, an unwritable target is only a warning, while the log's folder is an error, which
  // makes the whole status errors_found.
  EXPECT_NE(output_.find("$DIR/ravlin.setting:4:5: warning: rule docs: target \"$DIR/m1\" cannot "
                         "be written by nobody: nobody has no write permission there\n"),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find("$DIR/ravlin.setting:7:3: error: the folder of the operation log "
                         "$DIR/log/ravlin.db cannot be written by nobody: nobody has no write "
                         "permission there: every row would be lost\n"),
            std::string::npos)
      << output_;
  // The same folder under journal='wal' falls to a warning, and with nothing else wrong the status
  // becomes warnings_only.
  const std::string wal = replace_all(sound, "expires='720'", "expires='720' journal='wal'");
  EXPECT_EQ(check(wal.c_str(), "nobody"), ravlin_check::warnings_only);
  EXPECT_NE(output_.find("$DIR/ravlin.setting:7:3: warning: the folder of the operation log "
                         "$DIR/log/ravlin.db cannot be written by nobody"),
            std::string::npos)
      << output_;
  // A folder they can write, with a database and a spool they cannot.
  std::filesystem::permissions(dir_.file("log"), std::filesystem::perms::all);
  // The log folder is now writable by all, but these two files are still the caller's, so nobody
  // cannot write the database or its spool file (the database's name plus ".spool").
  dir_.write("log/ravlin.db", "");
  dir_.write("log/ravlin.db.spool", "");
  // Unlike the folder, unwritable files are errors under both journal modes.
  for (const char* text : {sound, wal.c_str()}) {
    EXPECT_EQ(check(text, "nobody"), ravlin_check::errors_found);
    for (const char* file : {"ravlin.db", "ravlin.db.spool"}) {
      EXPECT_NE(output_.find(std::string("$DIR/ravlin.setting:7:3: error: $DIR/log/") + file +
                             " cannot be written by nobody: every row would be lost\n"),
                std::string::npos)
          << output_;
    }
  }
  // A worker user that does not exist on the machine is an error too.
  EXPECT_EQ(check(sound, "no-such-user-here"), ravlin_check::errors_found);
}

// A mirror share that is down must not block a reload: under the server's
// configuration test its target is a warning; an empty target is still a
// mistake of the file.
TEST_F(Check, UnderConfigtestATargetThatIsDownIsAWarning) {
  // Set before check, which copies it into the options.
  configtest_ = true;
  const std::string down = replace_all(sound, "$DIR/m1", "$DIR/share-down");
  // Under configtest a missing target is a warning with a note that its mirrors fail until it
  // returns, and the summary counts it.
  EXPECT_EQ(check(down.c_str()), ravlin_check::warnings_only);
  EXPECT_EQ(output_,
            "$DIR/ravlin.setting:4:5: warning: rule docs: target \"$DIR/share-down\" cannot be "
            "used: No such file or directory; its mirrors fail until it is back\n"
            "$DIR/ravlin.setting: 1 rule, log $DIR/log/ravlin.db: OK, 1 warning\n");
  // A target that is a plain file is likewise only a warning here.
  const std::string file = replace_all(sound, "$DIR/m1", "$DIR/afile");
  EXPECT_EQ(check(file.c_str()), ravlin_check::warnings_only);
  // An empty path is a mistake of the file itself, so it stays an error even under configtest.
  const std::string empty = replace_all(sound, "$DIR/m1", "");
  EXPECT_EQ(check(empty.c_str()), ravlin_check::errors_found);
  configtest_ = false;
  // The same missing target is an error again once configtest is off.
  EXPECT_EQ(check(down.c_str()), ravlin_check::errors_found);
}

// The Debian package links the file beside the library to the one the
// administrator edits: the check names that one.
TEST_F(Check, ALinkIsNamedByTheFileItPointsTo) {
  // The real file lives in etc/ and carries the misspelled <permission>, so the check has an error
  // to report with a place.
  dir_.write("etc/ravlin.setting",
             replace_all(replace_all(sound, "<permission", "<permision"), "$DIR", folder()));
  // The link's relative target is resolved from the link's own folder, so it points at
  // etc/ravlin.setting inside the temporary folder.
  std::filesystem::create_symlink("etc/ravlin.setting", dir_.path() / "ravlin.setting");
  // nullptr keeps the fixture from overwriting the link with a plain file.
  EXPECT_EQ(check(nullptr), ravlin_check::errors_found);
  // rfind with position 0 returning 0 means the output begins with this text, naming the file
  // behind the link.
  EXPECT_EQ(output_.rfind("$DIR/etc/ravlin.setting:5:5: error: unknown element <permision>", 0), 0u)
      << output_;
}

TEST_F(Check, FolderOrLibraryStandsForTheFileBesideIt) {
  // A folder gives ravlin.setting inside it, a library path gives ravlin.setting beside it, and a
  // path already ending in .setting is used as it stands.
  EXPECT_EQ(ravlin_check::settings_file(folder()), folder() + "/ravlin.setting");
  EXPECT_EQ(ravlin_check::settings_file("/usr/lib/ravlin/ravlin.so"),
            "/usr/lib/ravlin/ravlin.setting");
  EXPECT_EQ(ravlin_check::settings_file("/etc/ravlin/other.setting"), "/etc/ravlin/other.setting");
}

}  // namespace
