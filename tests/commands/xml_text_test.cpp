// Every answer is XML a parser accepts, whatever bytes a client or the file
// system put into the text it carries.
#include <expat.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <iconv.h>
#endif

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

// ASCII is the same in every charset; only what stands for a replaced
// byte differs. '~' below stands for it.
TEST(XmlEscape, EscapesMarkupAndCarriageReturnAndReplacesForbiddenControls) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
      {"&amp;", "&amp;amp;"},
      // A parser reads a literal CR as LF: CR LF would come back as LF alone.
      {"a\r\nb\rc\n", "a&#13;\nb&#13;c\n"},
      {"\t\x7F", "\t\x7F"},
      {"a\x01"
       "b\x1F",
       "a~b~"},
      {bytes("x\0y", 3), "x~y"},
      {"\x1B[31m", "~[31m"},
  };
  for (text_encoding encoding :
       {text_encoding::utf8, text_encoding::iso_8859_1, text_encoding::windows_1252,
        text_encoding::us_ascii, text_encoding::unknown}) {
    for (const auto& c : cases) {
      std::string expected;
      for (char e : c.escaped) {
        if (e == '~') {
          expected += std::string(ravlin::replacement_text(encoding));
        } else {
          expected += e;
        }
      }
      EXPECT_EQ(xml_escape(c.text, encoding), expected)
          << testing::PrintToString(c.text) << " in " << static_cast<int>(encoding);
    }
  }
}

TEST(XmlEscape, PassesOnOnlyTheCharactersOfItsCharset) {
  const struct {
    std::string text;
    std::string utf8;
    std::string latin1;  // every byte is a character
    std::string cp1252;  // 0x81, 0x8D, 0x8F, 0x90 and 0x9D are none
    std::string ascii;   // as for a charset not known: ASCII only
  } cases[] = {
      // well-formed UTF-8, U+0080 and U+FFFD included
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "?????????"},
      {"\xC2\x80\xEF\xBF\xBD", "\xC2\x80\xEF\xBF\xBD", "\xC2\x80\xEF\xBF\xBD",
       "\xC2\x80\xEF\xBF\xBD", "?????"},
      // one U+FFFD per maximal subpart
      {"bad\xFF.txt", "bad" + fffd + ".txt", "bad\xFF.txt", "bad\xFF.txt", "bad?.txt"},
      {"\x80\xBF", fffd + fffd, "\x80\xBF", "\x80\xBF", "??"},
      {"\xC0\xAF", fffd + fffd, "\xC0\xAF", "\xC0\xAF", "??"},  // overlong '/'
      {"\xE0\x80\x80", fffd + fffd + fffd, "\xE0\x80\x80", "\xE0\x80\x80", "???"},
      {"\xED\xA0\x80", fffd + fffd + fffd, "\xED\xA0\x80", "\xED\xA0\x80", "???"},  // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, "\xF4\x90\x80\x80", "\xF4?\x80\x80",
       "????"},                                                    // past U+10FFFF
      {"\xE2\x82", fffd, "\xE2\x82", "\xE2\x82", "??"},            // cut off at the end
      {"\xE2\x82x", fffd + "x", "\xE2\x82x", "\xE2\x82x", "??x"},  // cut off by a byte
      {"\xF0\x9F\x98<", fffd + "&lt;", "\xF0\x9F\x98&lt;", "\xF0\x9F\x98&lt;", "???&lt;"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d",
       "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a??????b?c??d"},
      // well-formed UTF-8 but no XML characters
      {"\xEF\xBF\xBE\xEF\xBF\xBF", fffd + fffd, "\xEF\xBF\xBE\xEF\xBF\xBF",
       "\xEF\xBF\xBE\xEF\xBF\xBF", "??????"},
      // the holes of windows-1252
      {"\x81\x8D\x8F\x90\x9D\x80\x9F", fffd + fffd + fffd + fffd + fffd + fffd + fffd,
       "\x81\x8D\x8F\x90\x9D\x80\x9F", "?????\x80\x9F", "???????"},
  };
  for (const auto& c : cases) {
    const std::string shown = testing::PrintToString(c.text);
    EXPECT_EQ(xml_escape(c.text, text_encoding::utf8), c.utf8) << shown;
    EXPECT_EQ(xml_escape(c.text, text_encoding::iso_8859_1), c.latin1) << shown;
    EXPECT_EQ(xml_escape(c.text, text_encoding::windows_1252), c.cp1252) << shown;
    EXPECT_EQ(xml_escape(c.text, text_encoding::us_ascii), c.ascii) << shown;
    EXPECT_EQ(xml_escape(c.text, text_encoding::unknown), c.ascii) << shown;
  }
}

TEST(AnswerEncoding, KnowsTheRegisteredNamesInAnyCase) {
  const struct {
    const char* name;
    text_encoding encoding;
  } cases[] = {
      {"", text_encoding::utf8},
      {"utf-8", text_encoding::utf8},
      {"UTF-8", text_encoding::utf8},
      {"Utf8", text_encoding::utf8},
      {"ISO-8859-1", text_encoding::iso_8859_1},
      {"latin1", text_encoding::iso_8859_1},
      {"ISO_8859-1:1987", text_encoding::iso_8859_1},
      {"US-ASCII", text_encoding::us_ascii},
      {"ascii", text_encoding::us_ascii},
      {"windows-1252", text_encoding::windows_1252},
      {"CP1252", text_encoding::windows_1252},
      {"Shift_JIS", text_encoding::unknown},
      {"utf-16", text_encoding::unknown},
      {"utf-8x", text_encoding::unknown},
      {"x-utf-8", text_encoding::unknown},
      {"iso-8859-15", text_encoding::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_encoding(c.name), c.encoding) << c.name;
  }
}

// A document parsed as UTF-8: "" when it is well-formed, else Expat's
// reason; and the text of every element of one name, in document order.
struct parsed_document {
  std::string error;
  std::vector<std::string> texts;
};

parsed_document parse(const std::string& document, const char* element) {
  struct collector {
    const char* element;
    std::vector<std::string>* texts;
    bool inside = false;
  };
  parsed_document result;
  collector state{element, &result.texts};
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto* c = static_cast<collector*>(data);
        c->inside = std::string(name) == c->element;
        if (c->inside) c->texts->emplace_back();
      },
      [](void* data, const XML_Char*) { static_cast<collector*>(data)->inside = false; });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto* c = static_cast<collector*>(data);
    if (c->inside) c->texts->back().append(text, static_cast<std::size_t>(length));
  });
  if (XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) != XML_STATUS_OK) {
    result.error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at column " +
                   std::to_string(XML_GetCurrentColumnNumber(parser));
  }
  XML_ParserFree(parser);
  return result;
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
      "caf\xE9 \x80\x81\x9D",
      "line\r\nend\r",
  };
  return texts;
}

// Text that every charset carries: it must come back exactly.
const std::vector<std::string>& plain_texts() {
  static const std::vector<std::string> texts = {"<script>alert(1)</script>&", "\"'",
                                                 "line\r\nend\r", "tab\there\n", "\r"};
  return texts;
}

// Each answer is read as its reader would: converted to UTF-8 by the
// system's converter, which refuses a byte that is no character of the
// charset, then parsed. A charset the module does not know must bring
// ASCII only.
class Answers : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    settings_.check_enc = GetParam();
#ifdef _WIN32
    const text_encoding encoding = answer_encoding(GetParam());
    if (encoding != text_encoding::utf8 && encoding != text_encoding::unknown) {
      GTEST_SKIP() << "no converter for " << GetParam();
    }
#endif
  }

  std::string run(query_api& api) {
    std::ostringstream out;
    ravlin::run_command(out, api, settings_, ravlin::host_mode::filter);
    return out.str();
  }

  // The answer in UTF-8, or a failure naming the refused byte.
  ::testing::AssertionResult decode(const std::string& answer, std::string& utf8) {
    const text_encoding encoding = answer_encoding(GetParam());
    if (encoding == text_encoding::utf8) {
      utf8 = answer;
      return ::testing::AssertionSuccess();
    }
    if (encoding == text_encoding::unknown) {
      const auto high = std::find_if(answer.begin(), answer.end(),
                                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      if (high != answer.end()) {
        return ::testing::AssertionFailure() << "a byte from 0x80 up at " << high - answer.begin();
      }
      utf8 = answer;
      return ::testing::AssertionSuccess();
    }
#ifdef _WIN32
    return ::testing::AssertionFailure() << "no converter";
#else
    iconv_t converter = iconv_open("UTF-8", GetParam());
    if (converter == reinterpret_cast<iconv_t>(-1)) {
      return ::testing::AssertionFailure() << "iconv does not know " << GetParam();
    }
    std::string in = answer;
    std::string out(in.size() * 4 + 16, '\0');
    char* in_at = &in[0];
    std::size_t in_left = in.size();
    char* out_at = &out[0];
    std::size_t out_left = out.size();
    const std::size_t done = iconv(converter, &in_at, &in_left, &out_at, &out_left);
    iconv_close(converter);
    if (done == static_cast<std::size_t>(-1)) {
      return ::testing::AssertionFailure()
             << "byte " << testing::PrintToString(std::string(1, *in_at)) << " at "
             << in_at - &in[0] << " refused";
    }
    utf8 = out.substr(0, out.size() - out_left);
    return ::testing::AssertionSuccess();
#endif
  }

  parsed_document read(const std::string& answer, const char* element) {
    std::string utf8;
    const ::testing::AssertionResult decoded = decode(answer, utf8);
    if (!decoded) return {decoded.message(), {}};
    return parse(utf8, element);
  }

  ravlin::settings settings_;
};

TEST_P(Answers, ClientIpAndRulesAreWellFormed) {
  for (const std::string& text : hostile_texts()) {
    query_api api("command=clientip", text);
    EXPECT_EQ(read(run(api), "clientip").error, "") << testing::PrintToString(text);
    ravlin::path_rule& rule = settings_.rule_for(text);
    rule.targets.push_back("/m/" + text);
  }
  settings_.check_path = hostile_texts()[1];
  query_api api("command=rules");
  EXPECT_EQ(read(run(api), "target").error, "");
}

TEST_P(Answers, LogIsWellFormedAndCarriesItsTextExactly) {
  ravlin_test::temp_dir dir;
  ASSERT_TRUE(ravlin::distribution_log::open(dir.file("log.db")));
  sqlite3* db = ravlin::distribution_log::connection();
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO DistributionLog (Date, ClientIP, Method, URI, "
                               "HTTPStatus, StatusCode, Message) VALUES (?, ?, ?, ?, 201, 0, ?)",
                               -1, &insert, nullptr),
            SQLITE_OK);
  std::vector<std::string> texts = hostile_texts();
  texts.insert(texts.end(), plain_texts().begin(), plain_texts().end());
  for (const std::string& text : texts) {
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
  const parsed_document messages = read(answer, "message");
  ASSERT_EQ(messages.error, "") << testing::PrintToString(answer);
  ASSERT_EQ(messages.texts.size(), texts.size());
  // Newest first; what every charset has comes back byte for byte.
  for (std::size_t i = 0; i < plain_texts().size(); ++i) {
    EXPECT_EQ(messages.texts[i], plain_texts()[plain_texts().size() - 1 - i]);
  }
  ravlin::distribution_log::close();
}

#ifndef _WIN32
// Windows forbids control characters in names, and Wine maps names through
// a code page: the folder names below exist on POSIX file systems only.
TEST_P(Answers, DirsAreWellFormed) {
  ravlin_test::temp_dir app;
  for (const std::string& text : hostile_texts()) {
    if (text.find('/') == std::string::npos) app.write(text + "/f", "");
  }
  query_api api("command=dirs");
  api.variables["APPL_PHYSICAL_PATH"] = app.path().string();
  const parsed_document dirs = read(run(api), "dir");
  EXPECT_EQ(dirs.error, "");
  const std::string bad = answer_encoding(GetParam()) == text_encoding::utf8 ? "bad\xEF\xBF\xBD.txt"
                          : answer_encoding(GetParam()) == text_encoding::iso_8859_1
                              ? "bad\xC3\xBF.txt"  // y with diaeresis, converted
                          : answer_encoding(GetParam()) == text_encoding::windows_1252
                              ? "bad\xC3\xBF.txt"
                              : "bad?.txt";
  EXPECT_EQ(std::count(dirs.texts.begin(), dirs.texts.end(), bad), 1)
      << testing::PrintToString(dirs.texts);
}
#endif

INSTANTIATE_TEST_SUITE_P(Charsets, Answers,
                         ::testing::Values("", "UTF-8", "iso-8859-1", "Latin1", "US-ASCII",
                                           "windows-1252", "Shift_JIS"));

}  // namespace
