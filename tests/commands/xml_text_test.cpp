// Every answer is XML a parser accepts, whatever bytes a client or the file
// system put into the text it carries.
#include <expat.h>
#include <sqlite3.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "oplog/distribution_log.h"
#include "query_api.h"
#include "support/temp_dir.h"

namespace {

using ravlin::answer_encoding;
using ravlin::text_encoding;
using ravlin::xml_escape;
using ravlin_test::query_api;

const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD

std::string bytes(const char* text, std::size_t size) { return std::string(text, size); }

TEST(XmlEscape, ReplacesWhatXmlCannotCarryAndKeepsTheRest) {
  const struct {
    std::string text;
    std::string utf8;   // when the answers are UTF-8
    std::string other;  // when they are in another charset
  } cases[] = {
      {"", "", ""},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"\t\n\r\x7F", "\t\n\r\x7F", "\t\n\r\x7F"},
      // C0 controls
      {"a\x01"
       "b\x1F",
       "a" + fffd + "b" + fffd, "a?b?"},
      {bytes("x\0y", 3), "x" + fffd + "y", "x?y"},
      {"\x1B[31m", fffd + "[31m", "?[31m"},
      // well-formed UTF-8, U+0080 and U+FFFD included
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC2\x80"
       "\xEF\xBF\xBD",
       "\xC2\x80"
       "\xEF\xBF\xBD",
       "\xC2\x80"
       "\xEF\xBF\xBD"},
      // one U+FFFD per maximal subpart
      {"bad\xFF.txt", "bad" + fffd + ".txt", "bad\xFF.txt"},
      {"\x80\xBF", fffd + fffd, "\x80\xBF"},
      {"\xC0\xAF", fffd + fffd, "\xC0\xAF"},                                // overlong '/'
      {"\xE0\x80\x80", fffd + fffd + fffd, "\xE0\x80\x80"},                 // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd, "\xED\xA0\x80"},                 // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, "\xF4\x90\x80\x80"},  // past U+10FFFF
      {"\xE2\x82", fffd, "\xE2\x82"},                                       // cut off at the end
      {"\xE2\x82"
       "x",
       fffd + "x",
       "\xE2\x82"
       "x"},
      {"\xF0\x9F\x98<", fffd + "&lt;", "\xF0\x9F\x98&lt;"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d",
       "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"},
      // well-formed UTF-8 but no XML characters
      {"\xEF\xBF\xBE"
       "\xEF\xBF\xBF",
       fffd + fffd,
       "\xEF\xBF\xBE"
       "\xEF\xBF\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml_escape(c.text, text_encoding::utf8), c.utf8) << testing::PrintToString(c.text);
    EXPECT_EQ(xml_escape(c.text, text_encoding::other), c.other) << testing::PrintToString(c.text);
  }
}

TEST(AnswerEncoding, IsUtf8ForNoCharsetAndEverySpellingOfIt) {
  for (const char* name : {"", "utf-8", "UTF-8", "Utf-8", "utf8", "UTF8"}) {
    EXPECT_EQ(answer_encoding(name), text_encoding::utf8) << name;
  }
  for (const char* name : {"iso-8859-1", "Shift_JIS", "utf-16", "utf-8x", "x-utf-8"}) {
    EXPECT_EQ(answer_encoding(name), text_encoding::other) << name;
  }
}

// Parses document as a whole; "" when it is well-formed, else Expat's
// reason. Answers without a charset are read as UTF-8, XML's default.
std::string parse_error(const std::string& document, const char* charset) {
  XML_Parser parser = XML_ParserCreate(charset);
  const bool ok =
      XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  std::string error;
  if (!ok) {
    error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at column " +
            std::to_string(XML_GetCurrentColumnNumber(parser));
  }
  XML_ParserFree(parser);
  return error;
}

// Text that clients and file names can bring; each must come out as XML.
const std::vector<std::string>& hostile_texts() {
  static const std::vector<std::string> texts = {
      "plain",
      "a\x01"
      "b",
      "bad\xFF.txt",
      "<script>alert(1)</script>&",
      "]]><!--",
      "\"'",
      "\x1B[2J\x7F",
      "\xED\xA0\x80\xEF\xBF\xBF",
      "\xC3",
      "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
      "caf\xC3\xA9 \xE2\x82\xAC",
  };
  return texts;
}

class Answers : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    settings_.check_enc = GetParam();
    charset_ = answer_encoding(GetParam()) == text_encoding::utf8 ? "UTF-8" : "ISO-8859-1";
  }

  std::string run(query_api& api) {
    std::ostringstream out;
    ravlin::run_command(out, api, settings_);
    return out.str();
  }

  void expect_parses(const std::string& answer, const std::string& what) {
    EXPECT_EQ(parse_error(answer, charset_), "")
        << what << " with checkenc '" << GetParam() << "': " << testing::PrintToString(answer);
  }

  ravlin::settings settings_;
  const char* charset_ = nullptr;
};

TEST_P(Answers, ClientIpAndRulesParse) {
  for (const std::string& text : hostile_texts()) {
    query_api api("command=clientip", text);
    expect_parses(run(api), "clientip");
    ravlin::path_rule& rule = settings_.rule_for(text);
    rule.targets.push_back("/m/" + text);
  }
  settings_.check_path = hostile_texts()[1];
  query_api api("command=rules");
  expect_parses(run(api), "rules");
}

TEST_P(Answers, LogParsesAndItsRowsKeepTheirBytes) {
  ravlin_test::temp_dir dir;
  ASSERT_TRUE(ravlin::distribution_log::open(dir.file("log.db")));
  sqlite3* db = ravlin::distribution_log::connection();
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO DistributionLog (Date, ClientIP, Method, URI, "
                               "HTTPStatus, StatusCode, Message) VALUES (?, ?, ?, ?, 201, 0, ?)",
                               -1, &insert, nullptr),
            SQLITE_OK);
  for (const std::string& text : hostile_texts()) {
    const std::string uri = "/docs/" + text;
    for (int i = 1; i <= 5; ++i) {
      const std::string& value = i == 4 ? uri : text;
      sqlite3_bind_text(insert, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);

  query_api api("command=log&dn=docs&ss=1&se=1&ps=100");
  const std::string answer = run(api);
  expect_parses(answer, "log");
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 0) << "one line";

  // The table keeps what it was given.
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT Message FROM DistributionLog ORDER BY ID", -1, &select,
                               nullptr),
            SQLITE_OK);
  for (const std::string& text : hostile_texts()) {
    ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
    EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(select, 0)),
                          static_cast<std::size_t>(sqlite3_column_bytes(select, 0))),
              text);
  }
  sqlite3_finalize(select);
  ravlin::distribution_log::close();
}

#ifndef _WIN32
// Windows forbids control characters in names, and Wine maps names through
// a code page: the folder names below exist on POSIX file systems only.
TEST_P(Answers, DirsParse) {
  ravlin_test::temp_dir app;
  for (const std::string& text : hostile_texts()) {
    if (text.find('/') == std::string::npos) app.write(text + "/f", "");
  }
  query_api api("command=dirs");
  api.variables["APPL_PHYSICAL_PATH"] = app.path().string();
  const std::string answer = run(api);
  EXPECT_NE(
      answer.find("<dir>bad" + (charset_ == std::string("UTF-8") ? fffd : "\xFF") + ".txt</dir>"),
      std::string::npos)
      << answer;
  expect_parses(answer, "dirs");
}
#endif

INSTANTIATE_TEST_SUITE_P(Charsets, Answers, ::testing::Values("", "UTF-8", "iso-8859-1"));

}  // namespace
