// XML character data from arbitrary bytes.
#include "commands/xml_text.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ravlin {

namespace {

const char replacement_character[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool is_forbidden_control(unsigned char c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// The bytes a sequence needs after its lead byte, and the range its first
// continuation byte must lie in (the table of well-formed UTF-8 byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF).
struct lead_byte {
  int continuations;
  unsigned char low;
  unsigned char high;
};

lead_byte lead_byte_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};  // a continuation byte, C0, C1 or F5 to FF: never a lead
}

struct sequence {
  std::size_t length;  // of the well-formed sequence, or of its maximal subpart
  bool well_formed;
};

// The sequence that starts at text[at], a byte from 0x80 up. A sequence
// broken off by a byte out of range, or by the end, ends before that byte:
// its bytes so far are one maximal subpart, and the next byte starts afresh.
sequence utf8_sequence_at(std::string_view text, std::size_t at) {
  const lead_byte lead = lead_byte_of(static_cast<unsigned char>(text[at]));
  if (lead.continuations == 0) return {1, false};
  std::size_t length = 1;
  for (int i = 0; i < lead.continuations; ++i, ++length) {
    if (at + length >= text.size()) return {length, false};
    const unsigned char c = static_cast<unsigned char>(text[at + length]);
    const unsigned char low = i == 0 ? lead.low : 0x80;
    const unsigned char high = i == 0 ? lead.high : 0xBF;
    if (c < low || c > high) return {length, false};
  }
  return {length, true};
}

// U+FFFE and U+FFFF are well-formed UTF-8 but no XML characters.
bool is_xml_noncharacter(std::string_view bytes) {
  return bytes == "\xEF\xBF\xBE" || bytes == "\xEF\xBF\xBF";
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
    default:
      break;
  }
  if (is_forbidden_control(static_cast<unsigned char>(c))) {
    out += encoding == text_encoding::utf8 ? replacement_character : "?";
  } else {
    out += c;
  }
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

text_encoding answer_encoding(std::string_view check_enc) {
  if (check_enc.empty() || equals_ignoring_ascii_case(check_enc, "utf-8") ||
      equals_ignoring_ascii_case(check_enc, "utf8")) {
    return text_encoding::utf8;
  }
  return text_encoding::other;
}

std::string xml_escape(std::string_view text, text_encoding encoding) {
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      append_ascii(escaped, text[at++], encoding);
      continue;
    }
    if (encoding != text_encoding::utf8) {
      escaped += text[at++];  // the charset's own byte: not ours to judge
      continue;
    }
    const sequence s = utf8_sequence_at(text, at);
    const std::string_view bytes = text.substr(at, s.length);
    if (s.well_formed && !is_xml_noncharacter(bytes)) {
      escaped += bytes;
    } else {
      escaped += replacement_character;
    }
    at += s.length;
  }
  return escaped;
}

}  // namespace ravlin
