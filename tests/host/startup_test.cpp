#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loaded_module.h"

namespace {

using ravlin_test::event_record;
using ravlin_test::loaded_module;

TEST(StartUp, VersionRecordsAreFilledForBothModes) {
  loaded_module module(nullptr);  // no settings: the start-up fails
  HTTP_FILTER_VERSION filter;
  std::memset(&filter, 0x55, sizeof filter);
  EXPECT_FALSE(module.GetFilterVersion(&filter));
  EXPECT_EQ(filter.dwFilterVersion, 0x00070005u);
  EXPECT_EQ(filter.dwFlags, 0x04020043u);
  EXPECT_STREQ(filter.lpszFilterDesc, "Ravlin ISAPI Filter");
  EXPECT_EQ(filter.dwServerFilterVersion, 0x55555555u);  // not touched

  HSE_VERSION_INFO extension;
  std::memset(&extension, 0x55, sizeof extension);
  EXPECT_FALSE(module.GetExtensionVersion(&extension));
  EXPECT_EQ(extension.dwExtensionVersion, 0x00070005u);
  EXPECT_STREQ(extension.lpszExtensionDesc, "Ravlin ISAPI Extension");
}

#if !defined(_WIN32)  // the event file is the POSIX event log's
TEST(StartUp, ReportsEachOutcomeOnce) {
  const struct {
    const char* label;
    bool extension;
    const char* settings;
    bool result;
    event_record event;
  } cases[] = {
      {"loaded, filter",
       false,
       "<setting><logger src=\"$DIR/log.db\"/></setting>",
       true,
       {"RavlinFilter", 0, 1, "Ravlin loaded successfully"}},
      {"loaded without a log, extension",
       true,
       "<setting/>",
       true,
       {"RavlinExtension", 0, 1, "Ravlin loaded successfully"}},
      {"log cannot open",
       true,
       "<setting><logger src=\"$DIR/missing/log.db\"/></setting>",
       false,
       {"RavlinExtension", 1, 2, "Ravlin failed to load (logger) "}},
      {"not well-formed",
       false,
       "<setting><logger>",
       false,
       {"RavlinFilter", 1, 3, "Ravlin failed to load (xml syntax)"}},
      {"no settings file",
       false,
       nullptr,
       false,
       {"RavlinFilter", 1, 3, "Ravlin failed to load (xml syntax)"}},
      {"not a settings document",
       true,
       "<settings/>",
       false,
       {"RavlinExtension", 1, 4, "Ravlin failed to load (setting)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    loaded_module module(c.settings);
    EXPECT_EQ(c.extension ? module.start_extension() : module.start_filter(), c.result);
    EXPECT_EQ(module.events(), std::vector<event_record>{c.event});
  }
}

TEST(StartUp, StartsOncePerProcessUntilTerminated) {
  loaded_module module("<setting/>");
  ASSERT_TRUE(module.start_filter());
  ASSERT_EQ(module.events().size(), 1u);

  // The second version export is refused silently, its record still filled.
  HSE_VERSION_INFO extension = {};
  EXPECT_FALSE(module.GetExtensionVersion(&extension));
  EXPECT_STREQ(extension.lpszExtensionDesc, "Ravlin ISAPI Extension");
  EXPECT_FALSE(module.start_filter());
  EXPECT_EQ(module.events().size(), 1u);

  // Terminate is one function under both names.
  EXPECT_EQ(reinterpret_cast<void*>(module.TerminateFilter),
            reinterpret_cast<void*>(module.TerminateExtension));
  EXPECT_TRUE(module.TerminateExtension(0));
  EXPECT_FALSE(module.TerminateFilter(0));  // nothing left to terminate
  EXPECT_TRUE(module.start_extension());
  EXPECT_EQ(module.events().back(),
            (event_record{"RavlinExtension", 0, 1, "Ravlin loaded successfully"}));
}
#endif

TEST(StartUp, TerminateWithoutStartUpFails) {
  loaded_module fresh("<setting/>");
  EXPECT_FALSE(fresh.TerminateFilter(0));

  loaded_module failed("<settings/>");
  EXPECT_FALSE(failed.start_filter());
  EXPECT_FALSE(failed.TerminateExtension(0));
}

}  // namespace
