// The log in PostgreSQL from the Windows build, under Wine: libpq.dll loaded
// at run time from beside the program, its socket waited on with WSAPoll,
// rows committed to a real server on loopback and listed back; and the
// same server away.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "oplog/distribution_log.h"
#include "oplog/listing.h"
#include "support/temp_dir.h"

#ifndef RAVLIN_PG_PORT_FILE
#error "RAVLIN_PG_PORT_FILE must name the file with the test server's port"
#endif

namespace dl = ravlin::distribution_log;

namespace {

std::string server_uri() {
  std::ifstream file(RAVLIN_PG_PORT_FILE);
  int port = 0;
  file >> port;
  return "postgresql://ravlin@127.0.0.1:" + std::to_string(port) + "/postgres";
}

dl::entry row_for(const std::string& uri) {
  dl::entry e;
  e.client_ip = "10.0.0.9";
  e.method = "PUT";
  e.uri = uri;
  e.http_status = 201;
  e.status_code = 22001;
  e.message = "from Windows";
  e.server = "windows";
  return e;
}

}  // namespace

TEST(postgresql_log, a_row_goes_in_and_comes_back) {
  ravlin_test::temp_dir dir;
  dl::options how;
  how.server = "windows";
  how.spool = dir.file("windows.pending");
  ASSERT_TRUE(dl::open(server_uri(), how)) << dl::last_error();
  EXPECT_TRUE(dl::state().reachable);
  EXPECT_EQ(dl::kept::table, dl::append(row_for("/docs/from-windows.txt")));

  dl::selection mine;
  mine.uri_prefix = "/DOCS/from-";
  mine.limit = 10;
  mine.audit_fields = true;
  dl::listing rows(mine);
  dl::listed_row row;
  ASSERT_TRUE(rows.next(row));
  EXPECT_EQ("/docs/from-windows.txt", row.uri);
  EXPECT_EQ("windows", row.server);
  EXPECT_EQ(19u, row.date.size());
  dl::close();
}

TEST(postgresql_log, nobody_listening_spools_and_says_so) {
  ravlin_test::temp_dir dir;
  dl::options how;
  how.server = "windows";
  how.spool = dir.file("windows.pending");
  ASSERT_TRUE(dl::open("postgresql://ravlin@127.0.0.1:1/postgres", how)) << dl::last_error();
  EXPECT_FALSE(dl::state().reachable);
  EXPECT_EQ(dl::kept::spool, dl::append(row_for("/docs/away.txt")));
  dl::selection all;
  all.limit = 10;
  dl::listing rows(all);
  dl::listed_row row;
  EXPECT_FALSE(rows.next(row));
  EXPECT_TRUE(rows.unreachable());
  dl::close();
}
