// The health answer while the log's disk is full: the log cannot keep its
// rows, so the answer fails and says why; once there is room again it is
// well, the rows lost meanwhile still told.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "commands/health.h"
#include "oplog/distribution_log.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace dl = ravlin::distribution_log;

namespace {

// Only the fields the log needs here are set; the rest keep their defaults.
dl::entry row_for(const std::string& uri) {
  dl::entry row;
  row.client_ip = "192.0.2.9";
  row.method = "PUT";
  row.uri = uri;
  row.http_status = 201;
  return row;
}

TEST(HealthLog, AFullLogDiskFailsTheAnswerUntilThereIsRoom) {
  ravlin_test::temp_dir dir;
  ravlin_test::small_tmpfs disk(dir.file("disk"), "512k");
  // The test skips itself where a tmpfs cannot be mounted.
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
  ravlin::settings s;
  s.logger_src = dir.file("disk/log.db");
  dl::options how;
  how.busy_ms = 200;
  // With keep_limit 1 and the disk full, the two appends below leave one row kept in memory and
  // one counted as lost, as the expected counts show.
  how.keep_limit = 1;
  ASSERT_TRUE(dl::open(s.logger_src, how));
  {
    // Writes 4096-byte blocks until a write fails, so neither the log nor its spool file can grow.
    std::ofstream filler(dir.file("disk/filler"), std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  // Captures stderr so the log's complaints about the full disk stay out of the test output.
  testing::internal::CaptureStderr();
  dl::append(row_for("/docs/kept"));
  dl::append(row_for("/docs/lost"));
  const ravlin::health_answer full = ravlin::command_health(s);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(full.healthy);
  for (const char* part : {"\"kept_in_memory\":1,\"spooled\":0,\"lost\":1,\"durable\":false",
                           "\"last_error\":\"database or disk is full\"", "\"last_error_time\":\"",
                           "\"problem\":\"rows can be written neither to the log nor to its "
                           "spool file\"",
                           "\"status\":\"failing\""}) {
    EXPECT_NE(full.body.find(part), std::string::npos) << part << "\n" << full.body;
  }

  std::filesystem::remove(dir.file("disk/filler"));
  // The 300 ms sleep outlasts the pause between tries, so the next append tries the disk again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the pause between tries
  testing::internal::CaptureStderr();
  dl::append(row_for("/docs/after"));
  const ravlin::health_answer room = ravlin::command_health(s);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(room.healthy) << room.body;
  // Once rows are durable again the answer is healthy, but the row lost earlier is still counted.
  EXPECT_NE(room.body.find("\"lost\":1,\"durable\":true"), std::string::npos) << room.body;
  dl::close();
}

}  // namespace
#endif
