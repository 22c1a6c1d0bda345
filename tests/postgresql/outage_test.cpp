// The PostgreSQL log through the process-wide log while its server stops
// and starts again: no row lost, none twice, in order, each request told
// at once, and one line when the outage begins and one when it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oplog/distribution_log.h"
#include "oplog/listing.h"
#include "oplog/postgresql/postgresql_store.h"
#include "oplog/writer.h"
#include "pg_fixture.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace dl = ravlin::distribution_log;
using ravlin_test::pg_client;

namespace {

dl::entry numbered(int n) {
  dl::entry e;
  e.client_ip = "10.0.0.1";
  e.method = "PUT";
  e.uri = "/docs/" + std::to_string(n);
  e.http_status = 201;
  e.status_code = 22001;
  e.message = std::to_string(n);
  return e;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class pg_outage : public ::testing::Test {
 protected:
  void SetUp() override {
    dl::close();
    setenv("RAVLIN_EVENT_LOG", dir.file("events.txt").c_str(), 1);
  }
  void TearDown() override {
    dl::close();
    unsetenv("RAVLIN_EVENT_LOG");
  }

  ravlin_test::temp_dir dir;
};

}  // namespace

TEST_F(pg_outage, loses_nothing_and_sends_the_spool_when_back) {
  ravlin_test::pg_cluster server("outage-" + std::to_string(::getpid()));
  const std::string uri = server.uri("postgres", "ravlin", "never-shown");
  dl::options how;
  how.busy_ms = 2000;
  how.server = "fe1";
  how.spool = dir.file("fe1.pending");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(dl::open(uri, how)) << dl::last_error();
  for (int n = 0; n < 10; ++n) EXPECT_EQ(dl::kept::table, dl::append(numbered(n)));

  server.stop();
  for (int n = 10; n < 30; ++n) {
    const auto before = dl::clock::now();
    EXPECT_EQ(dl::kept::spool, dl::append(numbered(n)));
    EXPECT_LT(dl::clock::now() - before, std::chrono::milliseconds(how.busy_ms));
  }
  {
    dl::selection all;
    all.failures_only = false;
    all.limit = 100;
    const auto before = dl::clock::now();
    dl::listing away(all);
    dl::listed_row row;
    EXPECT_FALSE(away.next(row));
    EXPECT_TRUE(away.unreachable());
    EXPECT_LT(dl::clock::now() - before, std::chrono::seconds(5));
  }
  EXPECT_FALSE(dl::state().reachable);

  server.start();
  // No request comes: the log's own thread sends what waits.
  pg_client db(server.uri("postgres"));
  std::string count;
  for (int i = 0; i < 200 && (count = db.scalar("SELECT count(*) FROM DistributionLog")) != "30";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ("30", count);
  EXPECT_EQ(dl::kept::table, dl::append(numbered(30)));
  dl::close();
  const std::string lines = testing::internal::GetCapturedStderr();

  std::vector<std::string> expected;
  for (int n = 0; n <= 30; ++n) expected.push_back(std::to_string(n));
  std::vector<std::string> in_order;
  for (const auto& row : db.rows("SELECT Message FROM DistributionLog ORDER BY ID")) {
    in_order.push_back(row[0]);
  }
  EXPECT_EQ(expected, in_order);
  EXPECT_EQ(1u, count_of(lines, "rows kept in " + how.spool +
                                    " until the database can be "
                                    "written ("))
      << lines;
  EXPECT_EQ(1u, count_of(lines, "20 rows from " + how.spool + " written to the log")) << lines;
  EXPECT_EQ(0u, count_of(lines, "never-shown")) << lines;
}

// Two processes of one front-end, each with its own view of the database,
// share a spool. After an outage, the one whose thread found the database
// back empties the spool; the other, still keeping away from the database
// it saw fail, takes that as the sign that it is back: its rows go straight
// in, behind the spooled ones, with no second report of an outage.
TEST_F(pg_outage, a_spool_emptied_by_another_process_ends_the_outage_for_all) {
  ravlin_test::pg_cluster server("shared-spool-" + std::to_string(::getpid()));
  const std::string uri = server.uri("postgres");
  std::unique_ptr<dl::postgresql_store> stores[2];
  std::unique_ptr<dl::writer> writers[2];
  dl::writer_settings how;
  how.database = "the test's database";
  how.spool = dir.file("fe1.pending");
  how.busy_ms = 2000;
  for (int i = 0; i < 2; ++i) {
    dl::postgresql_settings settings;
    settings.uri = uri;
    settings.server = "fe1";
    settings.busy_ms = how.busy_ms;
    std::string reason;
    stores[i] =
        dl::postgresql_store::open(settings, dl::clock::now() + std::chrono::seconds(5), reason);
    ASSERT_TRUE(stores[i]) << reason;
    // As with the log's own thread, which this test plays by hand.
    stores[i]->probe_from_outside();
    writers[i].reset(new dl::writer(*stores[i], how));
  }
  testing::internal::CaptureStderr();
  int n = 0;
  for (auto& w : writers) EXPECT_EQ(dl::kept::table, w->append(numbered(n++)));
  server.stop();
  for (int round = 0; round < 2; ++round) {
    for (auto& w : writers) EXPECT_EQ(dl::kept::spool, w->append(numbered(n++)));
  }
  server.start();
  ASSERT_TRUE(stores[1]->probe(dl::clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(dl::kept::table, writers[1]->append(numbered(n++)));
  for (int i = 0; i < 3; ++i) {
    const auto before = dl::clock::now();
    EXPECT_EQ(dl::kept::table, writers[0]->append(numbered(n++)));
    EXPECT_LT(dl::clock::now() - before, std::chrono::milliseconds(how.busy_ms));
  }
  const std::string lines = testing::internal::GetCapturedStderr();

  pg_client db(server.uri("postgres"));
  std::vector<std::string> expected, in_order;
  for (int i = 0; i < n; ++i) expected.push_back(std::to_string(i));
  for (const auto& row : db.rows("SELECT Message FROM DistributionLog ORDER BY ID")) {
    in_order.push_back(row[0]);
  }
  EXPECT_EQ(expected, in_order);
  EXPECT_EQ(1u, count_of(lines, "until the database can be written (")) << lines;
  EXPECT_EQ(1u, count_of(lines, "rows from " + how.spool + " written to the log")) << lines;
}

// The database away and the spool's disk full: rows wait in memory, each
// request answered at once, and go in when the database is back.
TEST_F(pg_outage, database_away_and_spool_disk_full) {
  ravlin_test::small_tmpfs disk(dir.file("disk"), "64k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
  ravlin_test::pg_cluster server("full-" + std::to_string(::getpid()));
  dl::options how;
  how.busy_ms = 2000;
  how.server = "fe1";
  how.spool = dir.file("disk/fe1.pending");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(dl::open(server.uri("postgres"), how)) << dl::last_error();
  {
    std::ofstream filler(dir.file("disk/filler"), std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  server.stop();
  for (int n = 0; n < 5; ++n) {
    const auto before = dl::clock::now();
    const dl::kept where = dl::append(numbered(n));
    EXPECT_TRUE(where == dl::kept::memory) << static_cast<int>(where);
    EXPECT_LT(dl::clock::now() - before, std::chrono::milliseconds(how.busy_ms));
  }
  EXPECT_FALSE(dl::state().durable);
  server.start();
  pg_client db(server.uri("postgres"));
  // No request needed: the log's own thread writes what memory holds.
  std::string count;
  for (int i = 0; i < 200 && (count = db.scalar("SELECT count(*) FROM DistributionLog")) != "5";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(dl::state().durable);
  dl::close();
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ("5", count);
  EXPECT_NE(std::string::npos, lines.find("kept in memory")) << lines;
}

// The spool is what keeps rows while the server is away: a log without a
// writable one does not start.
TEST_F(pg_outage, needs_a_spool_it_can_write) {
  dl::options how;
  how.spool = dir.file("missing/fe1.pending");
  EXPECT_FALSE(dl::open("postgresql://ravlin@127.0.0.1:1/x", how));
  EXPECT_NE(std::string::npos, dl::last_error().find("missing")) << dl::last_error();
  EXPECT_NE(std::string::npos, dl::last_error().find("spool")) << dl::last_error();
  EXPECT_FALSE(dl::is_open());
}
