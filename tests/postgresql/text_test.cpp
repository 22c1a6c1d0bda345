// What the PostgreSQL log makes of text: numbers as SQLite reads them,
// UTF-8 for the database, URIs without passwords, and libpq's interface as
// the module declares it.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "oplog/postgresql/libpq.h"
#include "oplog/postgresql/sql_text.h"
#include "oplog/postgresql/uri.h"

namespace dl = ravlin::distribution_log;

// The module's copy of libpq's values, against libpq's own header.
static_assert(dl::pq::connection_ok == CONNECTION_OK, "ConnStatusType");
static_assert(dl::pq::connection_bad == CONNECTION_BAD, "ConnStatusType");
static_assert(dl::pq::polling_failed == PGRES_POLLING_FAILED, "PostgresPollingStatusType");
static_assert(dl::pq::polling_reading == PGRES_POLLING_READING, "PostgresPollingStatusType");
static_assert(dl::pq::polling_writing == PGRES_POLLING_WRITING, "PostgresPollingStatusType");
static_assert(dl::pq::polling_ok == PGRES_POLLING_OK, "PostgresPollingStatusType");
static_assert(dl::pq::command_ok == PGRES_COMMAND_OK, "ExecStatusType");
static_assert(dl::pq::tuples_ok == PGRES_TUPLES_OK, "ExecStatusType");
static_assert(dl::pq::transaction_idle == PQTRANS_IDLE, "PGTransactionStatusType");
static_assert(dl::pq::field_sqlstate == PG_DIAG_SQLSTATE, "PG_DIAG_SQLSTATE");
static_assert(sizeof(dl::pq::conninfo_option) == sizeof(PQconninfoOption), "PQconninfoOption");

namespace {

// Whether SQLite stores text as a number in a DATE column.
bool sqlite_reads_as_number(const std::string& text) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (d DATE)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr);
  sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_step(insert);
  sqlite3_finalize(insert);
  sqlite3_stmt* type = nullptr;
  sqlite3_prepare_v2(db, "SELECT typeof(d) FROM t", -1, &type, nullptr);
  sqlite3_step(type);
  const std::string kind = reinterpret_cast<const char*>(sqlite3_column_text(type, 0));
  sqlite3_finalize(type);
  sqlite3_close(db);
  return kind == "integer" || kind == "real";
}

}  // namespace

TEST(pg_text, reads_numbers_as_sqlite_does) {
  for (const std::string text :
       {"2011",  " 2011 ", "+5",    "-5",    "2.5",        ".5",
        "5.",    "1e3",    "1E-3",  "\t7\n", "2011-02-01", "2011-02-01 10:00:00",
        "",      " ",      ".",     "-",     "1e",         "1e+",
        "0x10",  "abc",    "12abc", "1 2",   "inf",        "NaN",
        "1.2.3", "++1",    "00012", "1_000"}) {
    EXPECT_EQ(sqlite_reads_as_number(text), dl::reads_as_number(text)) << "'" << text << "'";
  }
}

TEST(pg_text, makes_utf8_of_any_bytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain /docs/a.txt", "plain /docs/a.txt"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"Jos\xe9", "Jos\xc3\xa9"},                                // Latin-1
      {"\xff", "\xc3\xbf"},                                      // never UTF-8
      {"\xc3", "\xc3\x83"},                                      // cut short at the end
      {"\xc3(", "\xc3\x83("},                                    // cut short by another byte
      {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                          // overlong '/'
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},              // a surrogate
      {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},  // past U+10FFFF
      {std::string("a\0b", 3),
       "a\xef\xbf\xbd"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, dl::utf8_text(c.first)) << c.first;

  std::string sql;
  dl::append_literal(sql, "it's \\n");
  EXPECT_EQ("'it''s \\n'", sql);
}

TEST(pg_uri, shows_no_password) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://ravlin@db:5432/log", "postgresql://ravlin@db:5432/log"},
      {"postgresql://ravlin:s3cret@db/log", "postgresql://ravlin:***@db/log"},
      {"postgres://u:p%40ss@db/log?sslmode=require", "postgres://u:***@db/log?sslmode=require"},
      {"postgresql://u:a?b@db/log", "postgresql://u:***@db/log"},  // '?' belongs to the password
      {"postgresql://db/log?user=u&password=s3cret&port=5",
       "postgresql://db/log?user=u&password=***&port=5"},
      {"postgresql:///log?pass%77ord=x&sslpassword=y",
       "postgresql:///log?pass%77ord=***&sslpassword=***"},
      {"POSTGRESQL://u:p@h/d", "POSTGRESQL://u:***@h/d"},
      {"postgresql://h1:5432,h2:5433/d?target_session_attrs=read-write",
       "postgresql://h1:5432,h2:5433/d?target_session_attrs=read-write"},
      {"/var/lib/ravlin/log.db", "/var/lib/ravlin/log.db"},
      {"user:pass@host", "user:pass@host"},  // not a URI: a file name
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, dl::redacted_uri(c.first)) << c.first;

  EXPECT_TRUE(dl::is_postgresql_uri("postgres://x"));
  EXPECT_TRUE(dl::is_postgresql_uri("PostgreSQL://x"));
  EXPECT_FALSE(dl::is_postgresql_uri("postgresql:/x"));
  EXPECT_FALSE(dl::is_postgresql_uri("sqlite://x"));
  EXPECT_EQ("postgresql://U@h", dl::libpq_uri("PostgreSQL://U@h"));

  const std::string uri = "postgresql://u:p%40ss@db/log";
  EXPECT_EQ("bad token ***, or *** decoded",
            dl::without_passwords("bad token p%40ss, or p@ss decoded", uri));
}
