// ravlin-check on a PostgreSQL log: what keeps the module from starting
// with it, and, with --connect, what keeps the database from taking rows.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "check.h"
#include "pg_fixture.h"
#include "support/temp_dir.h"

using ravlin_test::pg_client;
using ravlin_test::shared_cluster;

namespace {

class pg_check : public ::testing::Test {
 protected:
  void SetUp() override {
    database = ravlin_test::fresh_database(shared_cluster());
    dir.write("m1/.keep", "");
    dir.write("spool/.keep", "");
  }

  // Checks a file whose logger has these attributes.
  ravlin_check::exit_status check(const std::string& logger, bool connect) {
    dir.write("ravlin.setting", "<setting><destination name='docs'><target path='" +
                                    dir.file("m1") +
                                    "'/><permission put='true'/></destination><logger " + logger +
                                    " checkpath='/opcheck'/></setting>");
    ravlin_check::options o;
    o.settings = dir.file("ravlin.setting");
    o.connect = connect;
    std::ostringstream out;
    const ravlin_check::exit_status status = ravlin_check::run_check(o, out);
    output = out.str();
    return status;
  }
  std::string logger(const std::string& uri, const std::string& more = std::string()) {
    return "src='" + uri + "' spool='" + dir.file("spool/fe.pending") + "' " + more;
  }

  ravlin_test::temp_dir dir;
  std::string database;
  std::string output;
};

}  // namespace

TEST_F(pg_check, a_sound_log_shows_its_uri_without_the_password) {
  { pg_client(shared_cluster().uri(database)); }
  const std::string uri = shared_cluster().uri(database, "ravlin", "pw-secret");
  EXPECT_EQ(ravlin_check::clean, check(logger(uri), true)) << output;
  EXPECT_NE(std::string::npos, output.find(", log postgresql://ravlin:***@127.0.0.1:")) << output;
  EXPECT_EQ(std::string::npos, output.find("pw-secret")) << output;
}

TEST_F(pg_check, what_keeps_the_log_from_working) {
  pg_client admin(shared_cluster().uri(database));
  const std::string role = database + "_r";
  admin.exec("DROP ROLE IF EXISTS " + role);
  admin.exec("CREATE ROLE " + role + " LOGIN PASSWORD 'pw'");
  admin.exec("REVOKE CREATE ON SCHEMA public FROM PUBLIC");
  const std::string owner = shared_cluster().uri(database);
  const std::string limited = shared_cluster().uri(database, role, "pw");
  const struct {
    const char* label;
    std::string logger;
    bool connect;
    const char* grants;  // run before the check, as the owner
    ravlin_check::exit_status status;
    std::string text;
  } cases[] = {
      {"a URI libpq does not read", logger(owner + "?nosuch=1"), false, "",
       ravlin_check::errors_found, "libpq does not accept the connection URI"},
      {"a spool the workers cannot write",
       "src='" + owner + "' spool='" + dir.file("none/fe.pending") + "'", false, "",
       ravlin_check::errors_found,
       "the spool " + dir.file("none/fe.pending") + " cannot be written"},
      {"a wrong password", logger(shared_cluster().uri(database, role, "wrong")), true, "",
       ravlin_check::errors_found, "password authentication failed"},
      {"no tables, and no right to make them", logger(limited), true, "",
       ravlin_check::errors_found, "does not exist and " + role + " may not create it"},
      {"no right to the spool marks", logger(limited), true,
       "CREATE TABLE distributionlog (id int); CREATE TABLE distributionlogspool (x int);"
       "GRANT INSERT, SELECT, DELETE ON distributionlog TO @;"
       "GRANT SELECT, INSERT ON distributionlogspool TO @",
       ravlin_check::errors_found, "may not SELECT, INSERT and UPDATE DistributionLogSpool"},
      {"no right to purge", logger(limited, "expires='24'"), true,
       "GRANT UPDATE ON distributionlogspool TO @; REVOKE DELETE ON distributionlog FROM @",
       ravlin_check::warnings_only, "may not DELETE from DistributionLog: expires purges nothing"},
  };
  for (const auto& c : cases) {
    std::string grants = c.grants;
    for (std::size_t at = grants.find('@'); at != std::string::npos; at = grants.find('@')) {
      grants.replace(at, 1, role);
    }
    if (!grants.empty()) admin.exec(grants);
    EXPECT_EQ(c.status, check(c.logger, c.connect)) << c.label << "\n" << output;
    EXPECT_NE(std::string::npos, output.find(c.text)) << c.label << "\n" << output;
  }
}
