// XML character data from arbitrary bytes.
#include "commands/xml_text.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ravlin {

namespace {

// Both are well-formed code points that XML cannot carry, so xml_escape replaces them even though
// unit_at accepts them.
bool is_xml_noncharacter(char32_t code_point) {
  return code_point == 0xFFFE || code_point == 0xFFFF;
}

void append_ascii(std::string& out, char c, text_encoding encoding) {
  switch (c) {
    case '"':
      out += "&quot;";
      return;
    case '&':
      out += "&amp;";
      return;
    case '<':
      out += "&lt;";
      return;
    case '>':
      out += "&gt;";
      return;
    case '\r':
      out += "&#13;";
      return;
    default:
      break;
  }
  // CR has already become an entity above, so it never reaches this test; tab and LF are kept, as
  // the header states.
  if (is_forbidden_control(static_cast<unsigned char>(c))) {
    out += replacement_text(encoding);
  } else {
    out += c;
  }
}

}  // namespace

std::string xml_escape(std::string_view text, text_encoding encoding) {
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // ASCII bytes are handled one at a time. A byte at or above 0x80 starts a unit whose length
    // unit_at decides, and the loop always advances by that length.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      append_ascii(escaped, text[at++], encoding);
      continue;
    }
    const text_unit unit = unit_at(text, at, encoding);
    if (unit.well_formed && !is_xml_noncharacter(unit.code_point)) {
      escaped.append(text, at, unit.length);
    } else {
      escaped += replacement_text(encoding);
    }
    at += unit.length;
  }
  return escaped;
}

}  // namespace ravlin
