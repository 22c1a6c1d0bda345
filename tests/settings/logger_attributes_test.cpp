// The logger's attributes for waiting, journalling and naming the server.
#include <gtest/gtest.h>

#include <string>

#include "settings/loader.h"
#include "support/temp_dir.h"

namespace ravlin {
namespace {

TEST(LoggerAttributes, BusyMsJournalAndServer) {
  const struct {
    const char* attributes;
    int32_t busy_ms;
    const char* journal;
    const char* server;  // "": the host name, filled in by the log
  } cases[] = {
      {"", 30000, "delete", ""},
      {" busy_ms='1500' journal='wal' server='web-2'", 1500, "wal", "web-2"},
      {" busy_ms='0' journal='TRUNCATE'", 0, "TRUNCATE", ""},  // the store reads the case
      {" busy_ms='-5' server=''", 0, "delete", ""},            // no waiting
      {" busy_ms='soon' journal=''", 30000, "delete", ""},
  };
  ravlin_test::temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    settings s;
    load_settings(s, dir.write("ravlin.setting", std::string("<setting><logger src='l.db'") +
                                                     c.attributes + "/></setting>"));
    EXPECT_EQ(c.busy_ms, s.busy_ms);
    EXPECT_EQ(c.journal, s.journal);
    EXPECT_EQ(c.server, s.server);
  }
}

// synchronous="normal" holds only with a WAL journal; on_failure refuses
// only when it says so.
TEST(LoggerAttributes, SynchronousAndOnFailure) {
  const struct {
    const char* attributes;
    const char* synchronous;
    bool refuse;
  } cases[] = {
      {"", "full", false},
      {" journal='wal' synchronous='normal'", "normal", false},
      {" journal='WAL' synchronous='NORMAL' on_failure='refuse'", "normal", true},
      {" synchronous='normal'", "full", false},  // a rollback journal always syncs
      {" journal='wal' synchronous='fast' on_failure='REFUSE'", "full", true},
      {" on_failure='deny'", "full", false},
  };
  ravlin_test::temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    settings s;
    load_settings(s, dir.write("ravlin.setting", std::string("<setting><logger src='l.db'") +
                                                     c.attributes + "/></setting>"));
    EXPECT_EQ(c.synchronous, s.synchronous);
    EXPECT_EQ(c.refuse, s.refuse_on_failure);
  }
}

}  // namespace
}  // namespace ravlin
