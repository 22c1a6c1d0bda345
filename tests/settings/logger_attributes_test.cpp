// The logger's attributes for waiting and journalling.
#include <gtest/gtest.h>

#include <string>

#include "settings/loader.h"
#include "support/temp_dir.h"

namespace ravlin {
namespace {

TEST(LoggerAttributes, BusyMsAndJournal) {
  const struct {
    const char* attributes;
    int32_t busy_ms;
    const char* journal;
  } cases[] = {
      {"", 30000, "delete"},
      {" busy_ms='1500' journal='wal'", 1500, "wal"},
      {" busy_ms='0' journal='TRUNCATE'", 0, "TRUNCATE"},  // the store reads the case
      {" busy_ms='-5'", 0, "delete"},                      // no waiting
      {" busy_ms='soon' journal=''", 30000, "delete"},
  };
  ravlin_test::temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    settings s;
    load_settings(s, dir.write("ravlin.setting", std::string("<setting><logger src='l.db'") +
                                                     c.attributes + "/></setting>"));
    EXPECT_EQ(c.busy_ms, s.busy_ms);
    EXPECT_EQ(c.journal, s.journal);
  }
}

}  // namespace
}  // namespace ravlin
