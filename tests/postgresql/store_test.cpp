// The PostgreSQL store against a real server: what a commit writes, that
// listings behave as the SQLite log's do, the spool marks, the purge, a
// role that may do little, and a database that is away.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "oplog/postgresql/postgresql_store.h"
#include "oplog/sqlite/sqlite_store.h"
#include "oplog/writer.h"
#include "pg_fixture.h"
#include "support/temp_dir.h"

namespace dl = ravlin::distribution_log;
using ravlin_test::pg_client;
using ravlin_test::shared_cluster;

namespace {

dl::clock::time_point soon() { return dl::clock::now() + std::chrono::seconds(10); }

std::unique_ptr<dl::postgresql_store> open_store(const std::string& uri,
                                                 const std::string& server = "fe1",
                                                 int busy_ms = 5000) {
  dl::postgresql_settings how;
  how.uri = uri;
  how.server = server;
  how.busy_ms = busy_ms;
  std::string reason;
  std::unique_ptr<dl::postgresql_store> store = dl::postgresql_store::open(how, soon(), reason);
  EXPECT_TRUE(store) << reason;
  return store;
}

dl::entry row(const std::string& uri, int32_t code = 22001, const std::string& client = "10.0.0.1",
              const std::string& date = std::string()) {
  dl::entry e;
  e.date = date;
  e.client_ip = client;
  e.method = "PUT";
  e.uri = uri;
  e.http_status = 201;
  e.status_code = code;
  e.message = "message of " + uri;
  e.server = "fe1";
  return e;
}

dl::store_status commit(dl::store& store, const std::vector<dl::entry>& rows,
                        std::optional<dl::spool_mark> mark = std::nullopt, int32_t purge = 0) {
  dl::batch work;
  for (const dl::entry& e : rows) work.rows.push_back(&e);
  work.drained = mark;
  work.purge_hours = purge;
  return store.commit(work, soon(), dl::store::filler());
}

class pg_store : public ::testing::Test {
 protected:
  void SetUp() override { database = ravlin_test::fresh_database(shared_cluster()); }
  std::string uri() const { return shared_cluster().uri(database); }

  std::string database;
};

}  // namespace

// Every field goes in byte for byte where the database can hold it, in
// order, in one transaction; text that is not UTF-8 reads as Latin-1.
TEST_F(pg_store, commits_rows_as_given) {
  auto store = open_store(uri());
  ASSERT_TRUE(store);
  std::string reason;
  EXPECT_TRUE(store->reachable(reason)) << reason;

  dl::entry odd = row("/docs/it's \\ a\ttab\nline \xc3\xa9t\xc3\xa9.txt", -7);
  odd.date = "2011-02-01 10:00:00";
  odd.user_name = "Jos\xe9";  // Latin-1
  odd.destination = "/docs/\xff\xfe";
  odd.detail = std::string("nul\0byte", 8);
  odd.message = "a '; DROP TABLE DistributionLog; -- b";
  const dl::entry plain = row("/docs/plain", 0);
  const std::string before = dl::local_date_now();
  ASSERT_TRUE(commit(*store, {odd, plain}).is_ok());
  const std::string after = dl::local_date_now();

  pg_client db(uri());
  const auto found = db.rows(
      "SELECT ID, Date, ClientIP, Method, URI, HTTPStatus, StatusCode, Message, UserName,"
      " Destination, Server, Detail FROM DistributionLog ORDER BY ID");
  ASSERT_EQ(2u, found.size());
  const std::vector<std::string> first = {"1",
                                          "2011-02-01 10:00:00",
                                          "10.0.0.1",
                                          "PUT",
                                          odd.uri,
                                          "201",
                                          "-7",
                                          odd.message,
                                          "Jos\xc3\xa9",
                                          "/docs/\xc3\xbf\xc3\xbe",
                                          "fe1",
                                          "nul\xef\xbf\xbd"
                                          "byte"};
  EXPECT_EQ(first, found[0]);
  EXPECT_EQ("2", found[1][0]);
  EXPECT_GE(found[1][1], before);
  EXPECT_LE(found[1][1], after);
  EXPECT_EQ("/docs/plain", found[1][4]);
}

// The same rows in both stores, the same selections: the same rows come
// back, in the same order.
TEST_F(pg_store, listings_match_the_sqlite_log) {
  std::vector<dl::entry> rows = {
      row("/docs/a/x.txt", 22001, "10.0.0.1", "2010-12-31 10:00:00"),
      row("/docs/abc.txt", 0, "10.0.0.2", "2011-01-31 23:59:59"),
      row("/DOCS/upper.txt", 22002, "10.0.0.1", "2011-02-01 00:00:00"),
      row("/my_dir/f", 22001, "10.0.0.1", "2011-02-01 12:00:00"),
      row("/myXdir/f", 22001, "10.0.0.1", "2011-02-01 23:59:59"),
      row("/100%/f", 14001, "10.0.0.2", "2011-02-02 08:00:00"),
      row("/100x/f", 22001, "10.0.0.1", "2011-02-02 09:00:00"),
      row("/do$cs/f", 22003, "10.0.0.1", "2011-02-03 00:00:00"),
      row("/docs/\xc3\xbc.txt", 22001, "10.0.0.1", "2011-02-03 01:00:00"),
      row("/docs/\xc3\x9c.txt", 22001, "10.0.0.1", "2011-02-03 02:00:00"),
      row("//", 22001, "10.0.0.1", "2011-02-03 03:00:00"),
  };
  ravlin_test::temp_dir dir;
  std::string reason;
  auto lite = dl::sqlite_store::open(dir.file("log.db"), dl::sqlite_settings(), soon(), reason);
  ASSERT_TRUE(lite) << reason;
  auto server = open_store(uri());
  ASSERT_TRUE(server);
  ASSERT_TRUE(commit(*lite, rows).is_ok());
  ASSERT_TRUE(commit(*server, rows).is_ok());

  struct query {
    std::optional<std::string> prefix;
    bool failures_only;
    std::optional<std::string> client;
    std::string from, to;
    int32_t limit;
  };
  const std::string none;
  const std::vector<query> queries = {
      {std::string("/docs/"), true, std::nullopt, none, none, 100},
      {std::string("/docs/a"), false, std::nullopt, none, none, 100},  // a prefix, not a folder
      {std::string("/dOcS/"), false, std::nullopt, none, none, 100},   // ASCII case ignored
      {std::string("/docs/\xc3\x9c"), false, std::nullopt, none, none, 100},  // only ASCII
      {std::string("/my_dir/"), true, std::nullopt, none, none, 100},
      {std::string("/100%/"), false, std::nullopt, none, none, 100},
      {std::string("/do$cs/"), false, std::nullopt, none, none, 100},
      {std::string("//"), false, std::nullopt, none, none, 100},
      {std::nullopt, true, std::string("10.0.0.1"), none, none, 3},
      {std::nullopt, false, std::string("10.0.0.2"), none, none, 100},
      {std::nullopt, false, std::nullopt, "2011-02-01", none, 100},
      {std::nullopt, false, std::nullopt, none, "2011-02-01", 100},
      {std::nullopt, false, std::nullopt, none, "2011-02-01 23:59:59", 100},
      {std::nullopt, false, std::nullopt, "2011-02-01", "2011-02-02", 100},
      {std::nullopt, false, std::nullopt, "2011-02-01T10", none, 100},
      {std::nullopt, false, std::nullopt, "2011", none, 100},  // a number: below every date
      {std::nullopt, false, std::nullopt, none, "2011", 100},
      {std::nullopt, false, std::nullopt, " 1e3 ", none, 100},
      {std::nullopt, false, std::nullopt, none, "-2.5", 100},
      {std::nullopt, false, std::nullopt, "abc", none, 100},
      {std::nullopt, false, std::nullopt, none, "2011-", 100},
      {std::nullopt, false, std::nullopt, none, none, 0},
  };
  std::size_t seen = 0;
  for (const query& q : queries) {
    dl::selection s;
    s.uri_prefix = q.prefix;
    s.failures_only = q.failures_only;
    s.client = q.client;
    s.date_from = q.from;
    s.date_to = q.to;
    s.limit = q.limit;
    s.audit_fields = true;
    auto listed = [&](dl::store& store) {
      std::vector<std::string> seen;
      auto rows = store.list(s);
      dl::listed_row r;
      while (static_cast<int32_t>(seen.size()) < q.limit && rows->next(r)) {
        seen.push_back(std::to_string(r.id) + " " + r.uri + " " + r.date + " " + r.server);
      }
      return seen;
    };
    const std::vector<std::string> expected = listed(*lite);
    seen += expected.size();
    EXPECT_EQ(expected, listed(*server)) << "prefix " << q.prefix.value_or("(none)") << " from '"
                                         << q.from << "' to '" << q.to << "'";
  }
  EXPECT_GT(seen, 40u) << "the cases select too little to tell the stores apart";
}

// A drain's rows and its mark go in together or not at all, and each
// front-end keeps its own mark for the same spool path.
TEST_F(pg_store, spool_marks_commit_with_their_rows) {
  auto fe1 = open_store(uri(), "fe1");
  auto fe2 = open_store(uri(), "fe2");
  ASSERT_TRUE(fe1 && fe2);
  const std::string spool = "/var/lib/ravlin/x.pending";
  ASSERT_TRUE(commit(*fe1, {row("/docs/1")}, dl::spool_mark{spool, "gen-1", 120}).is_ok());

  dl::spool_mark mark;
  ASSERT_TRUE(fe1->drained(spool, mark, soon()).is_ok());
  EXPECT_EQ("gen-1", mark.generation);
  EXPECT_EQ(120, mark.offset);
  ASSERT_TRUE(fe2->drained(spool, mark, soon()).is_ok());
  EXPECT_EQ("", mark.generation);
  EXPECT_EQ(0, mark.offset);

  // A row the table refuses takes the mark with it.
  pg_client db(uri());
  db.exec("ALTER TABLE DistributionLog ADD CONSTRAINT no_get CHECK (Method <> 'GET')");
  dl::entry refused = row("/docs/2");
  refused.method = "GET";
  const dl::store_status failed =
      commit(*fe1, {row("/docs/3"), refused}, dl::spool_mark{spool, "gen-1", 999});
  EXPECT_FALSE(failed.is_ok());
  EXPECT_NE(std::string::npos, failed.reason.find("no_get")) << failed.reason;
  ASSERT_TRUE(fe1->drained(spool, mark, soon()).is_ok());
  EXPECT_EQ(120, mark.offset);
  EXPECT_EQ("1", db.scalar("SELECT count(*) FROM DistributionLog"));
  // The session is usable after the failed transaction.
  EXPECT_TRUE(commit(*fe1, {row("/docs/4")}).is_ok());
}

// Rows older than the age go, a newer one stays; a front-end that finds
// another purging leaves the rows to it.
TEST_F(pg_store, purge_deletes_old_rows_one_front_end_at_a_time) {
  auto store = open_store(uri());
  ASSERT_TRUE(store);
  const std::vector<dl::entry> old_rows = {row("/docs/old1", 1, "a", "2001-01-01 00:00:00"),
                                           row("/docs/old2", 1, "a", "2001-01-02 00:00:00")};
  ASSERT_TRUE(commit(*store, old_rows).is_ok());

  pg_client other(uri());
  other.exec("BEGIN");
  other.exec("SELECT pg_advisory_xact_lock(7454240958210637826)");
  ASSERT_TRUE(commit(*store, {row("/docs/new")}, std::nullopt, 24).is_ok());
  pg_client db(uri());
  EXPECT_EQ("3", db.scalar("SELECT count(*) FROM DistributionLog"));
  other.exec("COMMIT");

  ASSERT_TRUE(commit(*store, {row("/docs/newer")}, std::nullopt, 24).is_ok());
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"/docs/new"}, {"/docs/newer"}}),
            db.rows("SELECT URI FROM DistributionLog ORDER BY ID"));
}

// A role that may only insert, select and delete uses the tables its
// administrator made; its password never shows; a wrong one is a reason,
// not a failed start.
TEST_F(pg_store, a_role_with_few_rights_and_a_wrong_password) {
  { open_store(uri()); }  // the owner makes the tables
  pg_client admin(uri());
  admin.exec("DROP ROLE IF EXISTS " + database + "_w");
  admin.exec("CREATE ROLE " + database + "_w LOGIN PASSWORD 'S3cr%t-pw'");
  admin.exec("GRANT INSERT, SELECT, DELETE ON DistributionLog TO " + database + "_w");
  admin.exec("GRANT SELECT, INSERT, UPDATE ON DistributionLogSpool TO " + database + "_w");
  admin.exec("REVOKE CREATE ON SCHEMA public FROM PUBLIC");

  const std::string user = database + "_w";
  auto store = open_store(shared_cluster().uri(database, user, "S3cr%25t-pw"));
  ASSERT_TRUE(store);
  std::string reason;
  EXPECT_TRUE(store->reachable(reason)) << reason;
  EXPECT_TRUE(commit(*store, {row("/docs/by-role")}, dl::spool_mark{"s", "g", 5}, 1).is_ok());
  dl::selection all;
  all.failures_only = false;
  all.limit = 10;
  dl::listed_row r;
  EXPECT_TRUE(store->list(all)->next(r));
  EXPECT_EQ("/docs/by-role", r.uri);

  const std::string wrong = shared_cluster().uri(database, user, "hunter2-wrong");
  auto refused = open_store(wrong);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->reachable(reason));
  EXPECT_NE(std::string::npos, reason.find("password authentication failed")) << reason;
  EXPECT_EQ(std::string::npos, reason.find("hunter2")) << reason;
  EXPECT_EQ(std::string::npos, refused->shown_uri().find("hunter2")) << refused->shown_uri();
  const dl::store_status failed = commit(*refused, {row("/docs/x")});
  EXPECT_FALSE(failed.is_ok());
  EXPECT_EQ(std::string::npos, failed.reason.find("hunter2"));
}

// Nobody listens: the store opens, says why, fails at once between tries,
// and a listing is empty and says so, without waiting long.
TEST(pg_store_away, fails_fast_while_nobody_answers) {
  const int port = ravlin_test::unused_port();
  const std::string uri =
      "postgresql://ravlin:pw-secret@127.0.0.1:" + std::to_string(port) + "/x?connect_timeout=2";
  const auto started = dl::clock::now();
  auto store = open_store(uri);
  ASSERT_TRUE(store);
  std::string reason;
  EXPECT_FALSE(store->reachable(reason));
  EXPECT_NE(std::string::npos, reason.find("Connection refused")) << reason;
  EXPECT_EQ(std::string::npos, reason.find("pw-secret"));

  // Within the backoff: not even a try.
  const auto before = dl::clock::now();
  const dl::store_status failed = commit(*store, {row("/docs/a")});
  EXPECT_FALSE(failed.is_ok());
  EXPECT_LT(dl::clock::now() - before, std::chrono::milliseconds(100));

  dl::selection all;
  all.limit = 10;
  auto listed = store->list(all);
  dl::listed_row r;
  EXPECT_FALSE(listed->next(r));
  EXPECT_TRUE(listed->unreachable());
  EXPECT_LT(dl::clock::now() - started, std::chrono::seconds(5));
}

// libpq's own answer to a URI it cannot read: no store, and no password in
// the reason, even where libpq quotes it.
TEST(pg_store_away, a_uri_libpq_cannot_read_is_refused) {
  for (const std::string uri : {"postgresql://u:pw-secret@127.0.0.1/db?nosuchparam=1",
                                "postgresql://u:pw-secret%zz@127.0.0.1/db"}) {
    dl::postgresql_settings how;
    how.uri = uri;
    std::string reason;
    EXPECT_FALSE(dl::postgresql_store::open(how, soon(), reason)) << uri;
    EXPECT_NE(std::string::npos, reason.find("libpq does not accept")) << reason;
    EXPECT_EQ(std::string::npos, reason.find("pw-secret")) << reason;
  }
}
