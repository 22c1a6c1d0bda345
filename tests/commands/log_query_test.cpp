/*
 * Tests the log command end to end against a real SQLite distribution log. Each test opens a fresh
 * database file in a temporary directory, seeds ten rows and closes the log afterwards. Queries go
 * through query_api, which hands command_log a query string and a fixed requester address. Most
 * tests reduce the answer to its list of entry IDs. The tests cover the exact XML layout, each
 * filter parameter, rules=all, the optional extra fields, JSON and CSV export, reading stored
 * bytes in each charset, the entry cap, and failing before any output.
 */
#include <sqlite3.h>

#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "oplog/distribution_log.h"
#include "query_api.h"
#include "support/temp_dir.h"

namespace {

using ravlin_test::query_api;

// The requester of every query below.
const char requester[] = "10.0.0.5";

class LogQuery : public ::testing::Test {
 protected:
  // The seed rows are chosen so each filter has something to tell apart. Rows 1 and 3 sit under
  // /docs/a/ and row 2 under /docs/abc.txt. Rows 4 to 9 pair paths holding '_', '%' and '$' with
  // look-alikes. Row 3 comes from another client, row 1 has status code 0, and row 10 has a
  // negative status code and a NULL message.
  void SetUp() override {
    ASSERT_TRUE(ravlin::distribution_log::open(dir_.file("log.db")));
    exec(
        "INSERT INTO DistributionLog (ID, Date, ClientIP, Method, URI, HTTPStatus, StatusCode, "
        "Message) VALUES "
        "(1, '2011-01-31 23:00:00', '10.0.0.5', 'PUT', '/docs/a/x.txt', 201, 0, ''),"
        "(2, '2011-02-01 00:00:00', '10.0.0.5', 'PUT', '/docs/abc.txt', 201, 22005, "
        "'Could not <x> & \"y\"'),"
        "(3, '2011-02-01 12:00:00', '10.0.0.9', 'MOVE', '/docs/a/y.txt', 0, 13002, 'm'),"
        "(4, '2011-02-02 08:00:00', '10.0.0.5', 'MKCOL', '/my_dir/n', 201, 22001, ''),"
        "(5, '2011-02-02 09:00:00', '10.0.0.5', 'MKCOL', '/myXdir/n', 201, 22001, ''),"
        "(6, '2011-02-03 10:00:00', '10.0.0.5', 'PUT', '/100%/f', 201, 22005, ''),"
        "(7, '2011-02-03 11:00:00', '10.0.0.5', 'PUT', '/1000/f', 201, 22005, ''),"
        "(8, '2011-02-04 10:00:00', '10.0.0.5', 'PUT', '/a$b/f', 201, 22005, ''),"
        "(9, '2011-02-04 11:00:00', '10.0.0.5', 'PUT', '/ab/f', 201, 22005, ''),"
        "(10, '2011-02-05 11:00:00', '10.0.0.5', 'DELETE', '/neg/f', 200, -7, NULL);");
  }
  void TearDown() override { ravlin::distribution_log::close(); }

  // Runs raw SQL on the log's own connection so a test can seed or damage the table. An ASSERT in
  // this helper only leaves the helper, so the calling test keeps running after SQLite's message
  // is reported.
  static void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(
        sqlite3_exec(ravlin::distribution_log::connection(), sql.c_str(), nullptr, nullptr, &error),
        SQLITE_OK)
        << (error ? error : "");
  }

  // Runs the log command as the fixed requester, reading stored text as UTF-8, and returns
  // everything it wrote.
  static std::string query(const std::string& text) {
    query_api api(text, requester);
    std::ostringstream out;
    ravlin::command_log(out, api, ravlin::text_encoding::utf8);
    return out.str();
  }

  // The IDs of the answer's entries, in document order.
  static std::vector<int> ids(const std::string& answer) {
    std::vector<int> found;
    for (std::string::size_type at = answer.find("<id>"); at != std::string::npos;
         at = answer.find("<id>", at + 1)) {
      // substr starts just past "<id>" and stoi stops at the next '<', so "<id>12</id>" yields 12.
      // JSON and CSV answers contain no "<id>" and give an empty list.
      found.push_back(std::stoi(answer.substr(at + 4)));
    }
    return found;
  }

  // Owns the temporary directory that holds log.db for the test's lifetime.
  ravlin_test::temp_dir dir_;
};

// Only row 2 qualifies for dn=docs by default, because row 1 has status 0 and row 3 is another
// client's. Its message comes out with <, >, & and " escaped.
TEST_F(LogQuery, WritesEntriesInTheirExactLayout) {
  EXPECT_EQ(query("command=log&dn=docs&ps=1"),
            "<?xml version=\"1.0\" ?><logs><log><id>2</id><date>2011-02-01 00:00:00</date>"
            "<clientip>10.0.0.5</clientip><method>PUT</method><uri>/docs/abc.txt</uri>"
            "<httpstatus>201</httpstatus><statuscode>22005</statuscode>"
            "<message>Could not &lt;x&gt; &amp; &quot;y&quot;</message></log></logs>");
  // Negative numbers and a NULL message.
  EXPECT_EQ(query("dn=neg&ps=1"),
            "<?xml version=\"1.0\" ?><logs><log><id>10</id><date>2011-02-05 11:00:00</date>"
            "<clientip>10.0.0.5</clientip><method>DELETE</method><uri>/neg/f</uri>"
            "<httpstatus>200</httpstatus><statuscode>-7</statuscode><message></message>"
            "</log></logs>");
  // Without dn the pattern matches no stored URI, so the answer is an empty logs element.
  EXPECT_EQ(query("command=log"), "<?xml version=\"1.0\" ?><logs></logs>");
}

TEST_F(LogQuery, FiltersByEachParameter) {
  // ss=1 adds entries with status 0, such as row 1, and se=1 adds other clients' entries, such as
  // row 3. ps=50 leaves room for every row.
  const std::string all = "&ps=50&ss=1&se=1";
  const struct {
    std::string query;
    std::vector<int> expected;
  } cases[] = {
      // dn and dp: a prefix match on "/" dn "/" dp, wildcards taken literally.
      {"dn=docs&ps=50", {2}},  // the requester's failures only
      {"dn=docs&ps=50&ss=1", {2, 1}},
      {"dn=docs" + all, {3, 2, 1}},
      {"dn=docs&dp=a" + all, {3, 2, 1}},  // /docs/abc.txt is a prefix match too
      {"dn=docs&dp=a%2F" + all, {3, 1}},
      {"dn=DOCS" + all, {3, 2, 1}},  // LIKE ignores ASCII case
      {"dn=my_dir" + all, {4}},
      {"dn=100%25" + all, {6}},
      {"dn=a$b" + all, {8}},
      {"dn=a%24b" + all, {8}},
      {"ps=50&ss=1&se=1", {}},  // the pattern //% matches nothing here
      // ss and se: exactly "1" widens.
      {"dn=docs&ps=50&ss=true&se=1", {3, 2}},
      {"dn=docs&ps=50&ss=01&se=1", {3, 2}},
      {"dn=docs&ps=50&ss=1&se=yes", {2, 1}},
      {"dn=docs&ps=50&ss=1&se=", {2, 1}},
      // tf and tt: text comparison of the stored date, both inclusive.
      {"dn=docs" + all + "&tf=2011-02-01", {3, 2}},
      {"dn=docs" + all + "&tt=2011-02-01", {1}},
      {"dn=docs" + all + "&tt=2011-02-01+23%3A59%3A59", {3, 2, 1}},
      {"dn=docs" + all + "&tf=2011-02-01+00:00:00&tt=2011-02-01+00:00:00", {2}},
      {"dn=docs" + all + "&tf=2011", {3, 2, 1}},  // a number sorts before text
      {"dn=docs" + all + "&tt=2011", {}},
      // ps: read like strtol, capped.
      {"dn=docs&ss=1&se=1&ps=2", {3, 2}},
      {"dn=docs&ss=1&se=1&ps=+2", {3, 2}},
      {"dn=docs&ss=1&se=1&ps=%202", {3, 2}},
      {"dn=docs&ss=1&se=1&ps=2x", {3, 2}},
      {"dn=docs&ss=1&se=1&ps=-3", {}},
      {"dn=docs&ss=1&se=1&ps=abc", {}},
      {"dn=docs&ss=1&se=1&ps=", {}},
      {"dn=docs&ss=1&se=1", {}},
      {"dn=docs&ss=1&se=1&ps=99999999999999999999", {3, 2, 1}},
  };
  // Lists are compared in order, so each case also checks that entries come newest first. Two
  // worked cases: dn=100%25 decodes to "100%" and matches row 6 but not /1000/f, and a ps too
  // large for an integer is capped and returns every match.
  for (const auto& c : cases) {
    EXPECT_EQ(ids(query(c.query)), c.expected) << c.query;
  }
}

// rules=all drops the dn and dp path filter but not the others. In the second query, without ss=1,
// the three newest rows all have nonzero status codes, and ps=3 keeps only those.
TEST_F(LogQuery, EveryRuleIgnoresTheRuleAndPath) {
  EXPECT_EQ(ids(query("rules=all&ps=50&ss=1&se=1")),
            (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(ids(query("rules=all&dn=docs&dp=a&ps=3&se=1")), (std::vector<int>{10, 9, 8}));
  // Only "all" widens; the other filters stay.
  EXPECT_EQ(ids(query("rules=ALL&dn=docs&ps=50&ss=1&se=1")), (std::vector<int>{3, 2, 1}));
  // tt compares text, so rows stamped after midnight on the tt day sort above the bare date and
  // fall outside. That is why rows 8 and 9 are missing.
  EXPECT_EQ(ids(query("rules=all&ps=50&tf=2011-02-02&tt=2011-02-04")),
            (std::vector<int>{7, 6, 5, 4}));
}

TEST_F(LogQuery, AddsWhoWhereToWhereAndWhyOnRequest) {
  // Row 11 fills the four extra columns with markup characters and a CR built by char(13), so
  // every escape shows. The CR must come out as a character reference.
  exec(
      "INSERT INTO DistributionLog (ID, Date, ClientIP, Method, URI, HTTPStatus, StatusCode, "
      "Message, UserName, Destination, Server, Detail) VALUES (11, '2011-02-06 10:00:00', "
      "'10.0.0.5', 'MOVE', '/x/a', 201, 22004, 'm', 'al<ice', '/x/b&c', 'web' || char(13) || '1', "
      "'Permission denied');");
  const std::string head =
      "<?xml version=\"1.0\" ?><logs><log><id>11</id><date>2011-02-06 10:00:00</date>"
      "<clientip>10.0.0.5</clientip><method>MOVE</method><uri>/x/a</uri>"
      "<httpstatus>201</httpstatus><statuscode>22004</statuscode><message>m</message>";
  EXPECT_EQ(query("dn=x&ps=5&fields=all"),
            head +
                "<user>al&lt;ice</user><destination>/x/b&amp;c</destination>"
                "<server>web&#13;1</server><detail>Permission denied</detail></log></logs>");
  // Without it, or with another value, the entry is as it always was.
  for (const char* fields : {"", "&fields=ALL", "&fields=", "&fields=user"}) {
    // The extra fields appear only for the exact lowercase value "all".
    EXPECT_EQ(query(std::string("dn=x&ps=5") + fields), head + "</log></logs>") << fields;
  }
  // Rows written before the columns existed have them empty (NULL).
  EXPECT_EQ(query("dn=neg&ps=1&fields=all"),
            "<?xml version=\"1.0\" ?><logs><log><id>10</id><date>2011-02-05 11:00:00</date>"
            "<clientip>10.0.0.5</clientip><method>DELETE</method><uri>/neg/f</uri>"
            "<httpstatus>200</httpstatus><statuscode>-7</statuscode><message></message>"
            "<user></user><destination></destination><server></server><detail></detail>"
            "</log></logs>");
}

TEST_F(LogQuery, ExportsTheSameSelectionAsJsonAndCsv) {
  // These rows stress both formats. They hold a quote and a comma in a URI, CR LF, a tab, a 0x01
  // byte, a backslash and char(233), plus values starting with '=', '-' and '@'.
  exec(
      "INSERT INTO DistributionLog (ID, Date, ClientIP, Method, URI, HTTPStatus, StatusCode, "
      "Message, UserName, Destination, Server, Detail) VALUES (11, '2011-02-06 10:00:00', "
      "'10.0.0.5', 'PUT', '/x/a\"b,c', 201, 22005, "
      "'line' || char(13, 10) || 'two' || char(9, 1) || '\\ ' || char(233), 'bob', '', 'web1', "
      "'No such file or directory'),"
      "(12, '2011-02-06 11:00:00', '10.0.0.5', 'MOVE', '/x/=cmd', 201, 22004, '-1+1', "
      "'@admin', '/x/b', 'web2', '');");
  query_api json_api("dn=x&ps=5&format=json", requester);
  std::ostringstream json;
  // command_log reports which answer type it wrote.
  EXPECT_EQ(ravlin::command_log(json, json_api, ravlin::text_encoding::utf8),
            ravlin::answer_type::json);
  EXPECT_EQ(json.str(),
            "[\n"
            "{\"id\":12,\"date\":\"2011-02-06 11:00:00\",\"clientip\":\"10.0.0.5\","
            "\"method\":\"MOVE\",\"uri\":\"/x/=cmd\",\"httpstatus\":201,\"statuscode\":22004,"
            "\"message\":\"-1+1\",\"user\":\"@admin\",\"destination\":\"/x/b\","
            "\"server\":\"web2\",\"detail\":\"\"},\n"
            "{\"id\":11,\"date\":\"2011-02-06 10:00:00\",\"clientip\":\"10.0.0.5\","
            "\"method\":\"PUT\",\"uri\":\"/x/a\\\"b,c\",\"httpstatus\":201,\"statuscode\":22005,"
            "\"message\":\"line\\r\\ntwo\\t\\u0001\\\\ \xC3\xA9\",\"user\":\"bob\","
            "\"destination\":\"\",\"server\":\"web1\",\"detail\":\"No such file or directory\"}\n"
            "]\n");

  query_api csv_api("dn=x&ps=5&format=csv", requester);
  std::ostringstream csv;
  // The CSV is read with windows_1252 as the log's charset. It has a header and then CRLF-ended
  // rows, with bare numbers and quoted text in which inner quotes are doubled.
  EXPECT_EQ(ravlin::command_log(csv, csv_api, ravlin::text_encoding::windows_1252),
            ravlin::answer_type::csv);
  // '-1+1' and '@admin' gain a leading apostrophe, while '/x/=cmd' starts with '/' and stays as it
  // is. The 0x01 byte becomes '?', and C3 A9 is copied unchanged.
  EXPECT_EQ(
      csv.str(),
      "id,date,clientip,method,uri,httpstatus,statuscode,message,user,destination,server,"
      "detail\r\n"
      "12,\"2011-02-06 11:00:00\",\"10.0.0.5\",\"MOVE\",\"/x/=cmd\",201,22004,\"'-1+1\","
      "\"'@admin\",\"/x/b\",\"web2\",\"\"\r\n"
      "11,\"2011-02-06 10:00:00\",\"10.0.0.5\",\"PUT\",\"/x/a\"\"b,c\",201,22005,"
      "\"line\r\ntwo\t?\\ \xC3\xA9\",\"bob\",\"\",\"web1\",\"No such file or directory\"\r\n");

  // Nothing selected: still a document.
  for (const char* format : {"json", "csv", "xml", "XML", ""}) {
    // An empty format or "XML" gets the XML answer. Every format writes a complete empty document
    // when nothing matches.
    const std::string answer = query(std::string("dn=none&ps=5&format=") + format);
    EXPECT_EQ(answer, format == std::string("json")  ? "[]\n"
                      : format == std::string("csv") ? "id,date,clientip,method,uri,httpstatus,"
                                                       "statuscode,message,user,destination,"
                                                       "server,detail\r\n"
                                                     : "<?xml version=\"1.0\" ?><logs></logs>")
        << format;
  }
}

TEST_F(LogQuery, JsonIsUtf8WhateverTheCharsetOfTheLog) {
  exec(
      "INSERT INTO DistributionLog (ID, Date, ClientIP, Method, URI, HTTPStatus, StatusCode, "
      "Message) VALUES (11, 'd', '10.0.0.5', 'PUT', '', 201, 1, '');");
  // The URI is rebound as raw bytes E9, 80 and 81, so the column holds text that is not UTF-8.
  sqlite3_stmt* update = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(ravlin::distribution_log::connection(),
                         "UPDATE DistributionLog SET URI = ? WHERE ID = 11", -1, &update, nullptr),
      SQLITE_OK);
  // e acute, then windows-1252's euro and one of its holes
  const std::string latin = "/x/caf\xE9 \x80\x81";
  sqlite3_bind_text(update, 1, latin.data(), static_cast<int>(latin.size()), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(update), SQLITE_DONE);
  sqlite3_finalize(update);
  // The encoding says how stored bytes are read, and JSON is UTF-8 in every case. Latin-1 maps
  // each byte to its code point (E9 becomes C3 A9). Windows-1252 maps 80 to the euro sign and its
  // hole 81 to U+FFFD. UTF-8 and ASCII replace each of the three bytes with EF BF BD.
  const struct {
    ravlin::text_encoding encoding;
    std::string uri;
  } cases[] = {
      {ravlin::text_encoding::utf8, "/x/caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD"},
      {ravlin::text_encoding::iso_8859_1, "/x/caf\xC3\xA9 \xC2\x80\xC2\x81"},
      {ravlin::text_encoding::windows_1252, "/x/caf\xC3\xA9 \xE2\x82\xAC\xEF\xBF\xBD"},
      {ravlin::text_encoding::us_ascii, "/x/caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    query_api api("dn=x&ps=1&format=json", requester);
    std::ostringstream out;
    ravlin::command_log(out, api, c.encoding);
    // A substring search is enough because only the uri field is checked. The encoding is printed
    // as its integer.
    EXPECT_NE(out.str().find("\"uri\":\"" + c.uri + "\""), std::string::npos)
        << static_cast<int>(c.encoding) << ": " << out.str();
  }
}

TEST_F(LogQuery, CapsTheNumberOfEntries) {
  // A single transaction keeps the 10005 inserts fast. They receive IDs 11 to 10015.
  exec("BEGIN;");
  for (int i = 0; i < 10005; ++i) {
    exec(
        "INSERT INTO DistributionLog (Date, ClientIP, Method, URI, HTTPStatus, StatusCode, "
        "Message) VALUES ('2011-03-01 00:00:00', '10.0.0.5', 'PUT', '/bulk/f', 201, 1, '');");
  }
  exec("COMMIT;");
  // Both a request above the cap and one at it return exactly 10000 entries, from 10015 down to
  // 16. This leaves out the ten seed rows and the bulk rows 11 to 15.
  for (const char* ps : {"20000", "10000"}) {
    const std::vector<int> found = ids(query(std::string("dn=bulk&ps=") + ps));
    ASSERT_EQ(found.size(), 10000u) << ps;
    EXPECT_EQ(found.front(), 10015);  // newest first
    EXPECT_EQ(found.back(), 16);
  }
}

TEST_F(LogQuery, FailedPreparationWritesNothingAndThrows) {
  // Dropping the table makes statement preparation fail.
  exec("DROP TABLE DistributionLog;");
  query_api api("command=log&dn=docs&ps=5", requester);
  std::ostringstream out;
  try {
    ravlin::command_log(out, api, ravlin::text_encoding::utf8);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "sqlite3_prepare_v2()");
  }
  // The error must surface before any XML declaration is written, leaving the stream empty.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
