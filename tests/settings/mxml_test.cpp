// The XML layer: chunked feeding, error reports, attribute lookup.
#include "settings/mxml.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace MXML {
namespace {

// Counts the elements of a document and collects the bytes of its text.
struct collected {
  int elements = 0;
  std::string text;
};

// The data argument is the user-data pointer that parse installs, which is the fixture's seen_.
void XMLCALL count_start(void* data, const XML_Char*, const XML_Char**) {
  ++static_cast<collected*>(data)->elements;
}
// XML_SetElementHandler takes the start and end handlers together, so an end handler that does
// nothing is passed beside count_start.
void XMLCALL ignore_end(void*, const XML_Char*) {}
// Expat may deliver one text run in several pieces and without a terminating null. The text is
// therefore appended using the given byte length, never assigned.
void XMLCALL collect_text(void* data, const XML_Char* text, int length) {
  static_cast<collected*>(data)->text.append(text, static_cast<std::size_t>(length));
}

class MxmlParse : public ::testing::Test {
 protected:
  // Parses bytes written to a file; fills seen_.
  void parse(const std::string& bytes) {
    // Each call builds its own parser, so handlers and state from one parse never carry over to
    // the next.
    parser_holder parser;
    // The tests call parse repeatedly in a loop, so the counts are cleared first. Otherwise each
    // size or offset would add to the last one's totals.
    seen_ = collected{};
    XML_SetUserData(parser.get(), &seen_);
    XML_SetElementHandler(parser.get(), &count_start, &ignore_end);
    XML_SetCharacterDataHandler(parser.get(), &collect_text);
    parser.parse_file(dir_.write("doc.xml", bytes));
  }
  // Returns the SyntaxException that parse throws. Any other exception type passes straight
  // through to the test.
  SyntaxException parse_error(const std::string& bytes) {
    try {
      parse(bytes);
    } catch (const SyntaxException& e) {
      return e;
    }
    // If nothing was thrown, the failure is recorded and an exception built from four zeros is
    // returned. The caller's field checks then still run and report their own mismatches.
    ADD_FAILURE() << "no SyntaxException";
    return SyntaxException(0, 0, 0, 0);
  }

  ravlin_test::temp_dir dir_;
  collected seen_;
};

// A document of exactly size bytes: <r>, one text run of 'x', </r>.
std::string document_of_size(std::size_t size) {
  // "<r>" and "</r>" take 3 + 4 bytes, so size must be at least 7. For example, 4096 gives 4089
  // 'x' bytes.
  return "<r>" + std::string(size - 7, 'x') + "</r>";
}

TEST_F(MxmlParse, WholeChunkMultiplesParse) {
  for (const std::size_t size :
       {std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{8192}}) {
    // The sizes sit just below, at and above 4096, plus 8192, so the text run ends on either side
    // of that boundary and on its double.
    SCOPED_TRACE(size);
    parse(document_of_size(size));
    EXPECT_EQ(seen_.elements, 1);
    EXPECT_EQ(seen_.text.size(), size - 7);
  }
}

TEST_F(MxmlParse, EveryChunkBoundaryInsideTagsAndText) {
  // Slide a start tag with attributes, multi-byte text and an end tag across
  // the first chunk boundary, one byte at a time.
  const std::string body = "<item name='a\xC3\xA9'>t\xE2\x82\xACxt</item>";
  // The body is 30 bytes long. The first start, 4065, ends it at offset 4094, and each step moves
  // it one byte later, until it begins at 4097.
  for (std::size_t start = 4096 - body.size() - 1; start <= 4097; ++start) {
    SCOPED_TRACE(start);
    const std::string head = "<r><!--";
    // head (7 bytes), pad (start - 10 bytes) and "-->" (3 bytes) add up to start, so the body
    // always begins at byte offset start.
    const std::string pad(start - head.size() - 3, 'p');
    parse(head + pad + "-->" + body + "</r>");
    // The comment's padding is not character data. Only the item's text reaches collect_text, and
    // the elements counted are r and item.
    EXPECT_EQ(seen_.elements, 2);
    EXPECT_EQ(seen_.text, "t\xE2\x82\xACxt");
  }
}

TEST_F(MxmlParse, ErrorsReportCodeAndPosition) {
  const struct {
    const char* label;
    std::string bytes;
    XML_Error code;
    int32_t line;
  } cases[] = {
      {"empty file", "", XML_ERROR_NO_ELEMENTS, 1},
      {"declaration only", "<?xml version='1.0'?>\n", XML_ERROR_NO_ELEMENTS, 2},
      {"unclosed root", "<r>\n<a/>\n", XML_ERROR_NO_ELEMENTS, 3},
      {"mismatched tag", "<r>\n  <a></b></r>", XML_ERROR_TAG_MISMATCH, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SyntaxException e = parse_error(c.bytes);
    EXPECT_EQ(e.error_code, c.code);
    EXPECT_EQ(e.line, c.line);
    // The message text is expected to be empty; code and position are carried in the fields alone.
    EXPECT_STREQ(e.what(), "");
  }
}

TEST_F(MxmlParse, ErrorPositionCountsAcrossChunks) {
  const std::string head = "<r>\n" + std::string(5000, 'x') + "\n  ";
  const SyntaxException e = parse_error(head + "</b></r>");
  EXPECT_EQ(e.error_code, XML_ERROR_TAG_MISMATCH);
  EXPECT_EQ(e.line, 3);
  EXPECT_EQ(e.column, 4);  // just past "  </": Expat points at the end tag's name
  // 5007 + 2 skips the "</", giving byte 5009. This agrees with the column pointing at the tag's
  // name.
  EXPECT_EQ(e.byte_index, static_cast<int32_t>(head.size()) + 2);
}

TEST_F(MxmlParse, MissingFileIsAnEmptyDocument) {
  parser_holder parser;
  try {
    parser.parse_file(dir_.file("no-such-file.xml"));
    FAIL() << "no SyntaxException";
  } catch (const SyntaxException& e) {
    EXPECT_EQ(e.error_code, XML_ERROR_NO_ELEMENTS);
    EXPECT_EQ(e.line, 1);
  }
}

// The user data here is the parser_holder itself, set at the test's start, so the handler can hand
// it an exception to raise.
void XMLCALL abort_on_start(void* data, const XML_Char*, const XML_Char**) {
  static_cast<parser_holder*>(data)->abort_with(
      std::make_exception_ptr(std::runtime_error("handler failed")));
}

TEST_F(MxmlParse, HandlerExceptionPassesThroughUnchanged) {
  parser_holder parser;
  // The holder's own address becomes the user data. This is what lets abort_on_start reach
  // abort_with.
  XML_SetUserData(parser.get(), &parser);
  XML_SetElementHandler(parser.get(), &abort_on_start, &ignore_end);
  EXPECT_THROW(
      {
        try {
          parser.parse_file(dir_.write("doc.xml", "<r/>"));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "handler failed");
          // The rethrow lets EXPECT_THROW see the original type, after the message has been
          // checked.
          throw;
        }
      },
      std::runtime_error);
}

TEST(MxmlAttribute, FirstExactMatchOrEmpty) {
  // Expat's layout: alternating name and value pointers, ended by a null name. "name" appears
  // twice with different values.
  const XML_Char* attributes[] = {"Name",   "upper", "name",  "first\xC3\xA9 ", "name",
                                  "second", "nam",   "short", nullptr};
  // Only the first of the two "name" pairs is returned. The lookup is exact and case-sensitive,
  // and it never matches a prefix or an extension of a name.
  EXPECT_EQ(get_attribute(attributes, "name"), "first\xC3\xA9 ");
  EXPECT_EQ(get_attribute(attributes, "Name"), "upper");
  EXPECT_EQ(get_attribute(attributes, "NAME"), "");
  EXPECT_EQ(get_attribute(attributes, "na"), "");
  EXPECT_EQ(get_attribute(attributes, "names"), "");
  const XML_Char* none[] = {nullptr};
  EXPECT_EQ(get_attribute(none, "name"), "");
}

}  // namespace
}  // namespace MXML
