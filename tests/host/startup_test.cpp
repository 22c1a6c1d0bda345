/*
 * Checks the module's start-up exports through loaded_module, which writes the given settings text
 * (no file at all for nullptr) as ravlin.setting in its own temporary folder. The version exports
 * fill their records whether or not start-up succeeds. On POSIX builds each start-up leaves
 * exactly one event and one reason, and every diagnostic line reaches standard error with a level
 * prefix. Start-up succeeds once per process until a terminate call, which is one function under
 * both export names and fails when nothing was started.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loaded_module.h"

namespace {

using ravlin_test::event_record;
using ravlin_test::loaded_module;

TEST(StartUp, VersionRecordsAreFilledForBothModes) {
  // Without a settings file start-up fails, so this shows that the version record is filled on
  // failure as well as on success.
  loaded_module module(nullptr);  // no settings: the start-up fails
  HTTP_FILTER_VERSION filter;
  // Filling with 0x55 first means any field the export leaves alone still reads 0x55555555, which
  // is how dwServerFilterVersion is shown to be untouched.
  std::memset(&filter, 0x55, sizeof filter);
  EXPECT_FALSE(module.GetFilterVersion(&filter));
  EXPECT_EQ(filter.dwFilterVersion, 0x00070005u);
  EXPECT_EQ(filter.dwFlags, 0x04020043u);
  EXPECT_STREQ(filter.lpszFilterDesc, "Ravlin ISAPI Filter");
  EXPECT_EQ(filter.dwServerFilterVersion, 0x55555555u);  // not touched

  HSE_VERSION_INFO extension;
  std::memset(&extension, 0x55, sizeof extension);
  // The extension export fails for the same reason but still fills its version and description.
  EXPECT_FALSE(module.GetExtensionVersion(&extension));
  EXPECT_EQ(extension.dwExtensionVersion, 0x00070005u);
  EXPECT_STREQ(extension.lpszExtensionDesc, "Ravlin ISAPI Extension");
}

#if !defined(_WIN32)  // the event file is the POSIX event log's
// Each case picks the extension or filter start, the settings text, the expected result, the one
// event record and the one reason. The second and third event fields come straight from the table:
// 0 and 1 on success, then 2 for the logger, 3 for XML syntax (a missing file included) and 4 for
// a wrong settings document.
TEST(StartUp, ReportsEachOutcomeOnceWithItsReason) {
  // The reason travels as the report's second string; $DIR is the folder.
  const struct {
    const char* label;
    bool extension;
    const char* settings;
    bool result;
    event_record event;
    const char* reason;
  } cases[] = {
      {"loaded, filter",
       false,
       "<setting><destination name='docs'/><logger src=\"$DIR/log.db\"/></setting>",
       true,
       {"RavlinFilter", 0, 1, "Ravlin loaded successfully"},
       "$DIR/ravlin.setting: 1 rule(s) docs; operation log $DIR/log.db"},
      {"loaded without a log, extension",
       true,
       "<setting/>",
       true,
       {"RavlinExtension", 0, 1, "Ravlin loaded successfully"},
       "$DIR/ravlin.setting: 0 rule(s); no operation log"},
      {"log cannot open",
       true,
       "<setting><logger src=\"$DIR/missing/log.db\"/></setting>",
       false,
       {"RavlinExtension", 1, 2, "Ravlin failed to load (logger) "},
       "operation log $DIR/missing/log.db: unable to open database file (No such file or "
       "directory)"},
      {"log is not a database",
       true,
       "<setting><logger src=\"$DIR/ravlin.setting\"/></setting>",
       false,
       {"RavlinExtension", 1, 2, "Ravlin failed to load (logger) "},
       "operation log $DIR/ravlin.setting: file is not a database"},
      {"not well-formed",
       false,
       "<setting>\n  <logger>\n</setting>",
       false,
       {"RavlinFilter", 1, 3, "Ravlin failed to load (xml syntax)"},
       "$DIR/ravlin.setting:3:3: not well-formed XML: mismatched tag"},
      {"no settings file",
       false,
       nullptr,
       false,
       {"RavlinFilter", 1, 3, "Ravlin failed to load (xml syntax)"},
       "$DIR/ravlin.setting: cannot read the settings file: No such file or directory"},
      {"not a settings document",
       true,
       "<settings/>",
       false,
       {"RavlinExtension", 1, 4, "Ravlin failed to load (setting)"},
       "$DIR/ravlin.setting:1:1: the root element is <settings>; a settings file has <setting>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh module and folder per case, so events() and reasons() hold only this case's report.
    loaded_module module(c.settings);
    EXPECT_EQ(c.extension ? module.start_extension() : module.start_filter(), c.result);
    const std::vector<event_record> events = module.events();
    // A vector of exactly one record: one start-up reports once, neither nothing nor twice.
    EXPECT_EQ(events, std::vector<event_record>{c.event});
    std::string reason = c.reason;
    // Every reason holds $DIR at least once; the "loaded, filter" one holds it twice, once for the
    // settings file and once for log.db, hence the second search below.
    reason.replace(reason.find("$DIR"), 4, module.dir.path().string());
    const std::string::size_type again = reason.find("$DIR");
    if (again != std::string::npos) reason.replace(again, 4, module.dir.path().string());
    EXPECT_EQ(module.reasons(), std::vector<std::string>{reason});
  }
}

// A host that keeps standard error (httpd's error log) gets the outcome, the
// rules and every name the format does not know, each line with its level:
// a mistake that makes a rule refuse is an error, one that is ignored a
// warning, the success a notice (shown at every log level).
TEST(StartUp, TellsTheHostOnStandardError) {
  loaded_module module(
      "<setting>\n"
      "  <destination name='docs'>\n"
      "    <target path='/m1'/>\n"
      "    <permision delete='false'/>\n"
      "  </destination>\n"
      "  <logger checkpath='opcheck' journal='wall'/>\n"
      "</setting>\n");
  // Capture starts before start_filter so every line the start-up writes is kept.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(module.start_filter());
  const std::string lines = testing::internal::GetCapturedStderr();
  const std::string file = module.dir.file("ravlin.setting");
  // The <3> to <6> prefixes follow the syslog priority numbers: error, warning, notice,
  // informational.
  for (const std::string& line : std::vector<std::string>{
           "<3>" + file +
               ":4:5: unknown element <permision> (did you mean permission?): rule docs refuses "
               "every change until this is fixed\n",
           "<4>" + file +
               ":6:3: <logger> journal=\"wall\" is none of delete, truncate, persist, wal: it "
               "reads as delete\n",
           "<5>Ravlin loaded successfully: " + file +
               ": 1 rule(s) docs; no operation log; command URL opcheck; refusing every change "
               "for a mistake in their settings: docs\n",
           "<6>rule docs: targets /m1; permitted: (none: a mistake in its settings); "
           "continue_on_fail false\n",
           // Nothing will be recorded: said at a level httpd shows by default.
           "<4>" + file +
               ":6:3: no <logger src=...>: refusals and replications are not recorded and there "
               "is no command URL\n"}) {
    // Each line is searched for anywhere in the output, so neither their order nor other lines
    // matter.
    EXPECT_NE(lines.find(line), std::string::npos) << line << "\nin:\n" << lines;
  }
}

#if !defined(_WIN32)
// The Debian package links the file beside the library to the one the
// administrator edits: every line names that one.
TEST(StartUp, NamesTheFileALinkBesideTheLibraryPointsTo) {
  loaded_module module(
      "<setting>\n  <destination name='docs'><permision/></destination>\n"
      "</setting>\n");
  const std::filesystem::path edited = module.dir.path() / "etc" / "ravlin.setting";
  std::filesystem::create_directories(edited.parent_path());
  // The settings file moves into etc/, and a relative link takes its place beside the module.
  std::filesystem::rename(module.dir.path() / "ravlin.setting", edited);
  std::filesystem::create_symlink("etc/ravlin.setting", module.dir.path() / "ravlin.setting");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(module.start_filter());
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("<3>" + edited.string() + ":2:28: unknown element <permision>"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Ravlin loaded successfully: " + edited.string() + ": 1 rule(s)"),
            std::string::npos)
      << lines;
  // The link's own path must not appear in any line; only the file it points to is named.
  EXPECT_EQ(lines.find(module.dir.file("ravlin.setting")), std::string::npos) << lines;
}
#endif

TEST(StartUp, StartsOncePerProcessUntilTerminated) {
  loaded_module module("<setting/>");
  ASSERT_TRUE(module.start_filter());
  // One successful start-up leaves one event.
  ASSERT_EQ(module.events().size(), 1u);

  // The second version export is refused silently, its record still filled.
  HSE_VERSION_INFO extension = {};
  // While started, the other version export returns false without a new event but still fills its
  // record.
  EXPECT_FALSE(module.GetExtensionVersion(&extension));
  EXPECT_STREQ(extension.lpszExtensionDesc, "Ravlin ISAPI Extension");
  EXPECT_FALSE(module.start_filter());
  // The refused calls added no event.
  EXPECT_EQ(module.events().size(), 1u);

  // Terminate is one function under both names.
  EXPECT_EQ(reinterpret_cast<void*>(module.TerminateFilter),
            reinterpret_cast<void*>(module.TerminateExtension));
  // The first terminate ends the start-up and succeeds.
  EXPECT_TRUE(module.TerminateExtension(0));
  EXPECT_FALSE(module.TerminateFilter(0));  // nothing left to terminate
  // After terminating, a new start-up under the other export succeeds and reports with the
  // extension's source name.
  EXPECT_TRUE(module.start_extension());
  EXPECT_EQ(module.events().back(),
            (event_record{"RavlinExtension", 0, 1, "Ravlin loaded successfully"}));
}
#endif

// Terminate fails both when start-up was never called and when it failed; "<settings/>" has the
// wrong root, so that start-up fails.
TEST(StartUp, TerminateWithoutStartUpFails) {
  loaded_module fresh("<setting/>");
  EXPECT_FALSE(fresh.TerminateFilter(0));

  loaded_module failed("<settings/>");
  EXPECT_FALSE(failed.start_filter());
  EXPECT_FALSE(failed.TerminateExtension(0));
}

}  // namespace
