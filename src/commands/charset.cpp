// Characters of the answers' charsets.
#include "commands/charset.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ravlin {

namespace {

const char replacement_utf8[] = "\xEF\xBF\xBD";  // U+FFFD

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != b[i]) return false;
  }
  return true;
}

struct charset_name {
  const char* name;  // lower case
  text_encoding encoding;
};

// The registered names and aliases, and the spellings that are common enough
// in configuration files to be meant ("utf8", "iso8859-1", "cp1252").
const charset_name charset_names[] = {
    {"utf-8", text_encoding::utf8},
    {"utf8", text_encoding::utf8},
    {"csutf8", text_encoding::utf8},
    {"iso-8859-1", text_encoding::iso_8859_1},
    {"iso_8859-1", text_encoding::iso_8859_1},
    {"iso_8859-1:1987", text_encoding::iso_8859_1},
    {"iso8859-1", text_encoding::iso_8859_1},
    {"iso-ir-100", text_encoding::iso_8859_1},
    {"latin1", text_encoding::iso_8859_1},
    {"l1", text_encoding::iso_8859_1},
    {"ibm819", text_encoding::iso_8859_1},
    {"cp819", text_encoding::iso_8859_1},
    {"csisolatin1", text_encoding::iso_8859_1},
    {"us-ascii", text_encoding::us_ascii},
    {"ascii", text_encoding::us_ascii},
    {"us", text_encoding::us_ascii},
    {"iso-ir-6", text_encoding::us_ascii},
    {"ansi_x3.4-1968", text_encoding::us_ascii},
    {"ansi_x3.4-1986", text_encoding::us_ascii},
    {"iso_646.irv:1991", text_encoding::us_ascii},
    {"iso646-us", text_encoding::us_ascii},
    {"ibm367", text_encoding::us_ascii},
    {"cp367", text_encoding::us_ascii},
    {"csascii", text_encoding::us_ascii},
    {"windows-1252", text_encoding::windows_1252},
    {"cp1252", text_encoding::windows_1252},
    {"x-cp1252", text_encoding::windows_1252},
    {"cswindows1252", text_encoding::windows_1252},
};

// windows-1252 from 0x80 to 0x9F; 0 where the code page defines nothing.
// Every other byte is the ISO-8859-1 character of the same number.
const char16_t windows_1252_high[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The bytes a UTF-8 sequence needs after its lead byte, and the range its
// first continuation byte must lie in (the table of well-formed UTF-8 byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF).
struct lead_byte {
  int continuations;
  unsigned char low;
  unsigned char high;
  char32_t bits;  // the lead byte's share of the code point
};

lead_byte lead_byte_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF, c & 0x1Fu};
  if (c == 0xE0) return {2, 0xA0, 0xBF, 0};
  if (c == 0xED) return {2, 0x80, 0x9F, 0xD};
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF, c & 0x0Fu};
  if (c == 0xF0) return {3, 0x90, 0xBF, 0};
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF, c & 0x07u};
  if (c == 0xF4) return {3, 0x80, 0x8F, 4};
  return {0, 0, 0, 0};  // a continuation byte, C0, C1 or F5 to FF: never a lead
}

text_unit utf8_unit_at(std::string_view text, std::size_t at) {
  const lead_byte lead = lead_byte_of(static_cast<unsigned char>(text[at]));
  if (lead.continuations == 0) return {1, 0, false};
  char32_t code_point = lead.bits;
  std::size_t length = 1;
  for (int i = 0; i < lead.continuations; ++i, ++length) {
    if (at + length >= text.size()) return {length, 0, false};
    const unsigned char c = static_cast<unsigned char>(text[at + length]);
    const unsigned char low = i == 0 ? lead.low : 0x80;
    const unsigned char high = i == 0 ? lead.high : 0xBF;
    if (c < low || c > high) return {length, 0, false};
    code_point = (code_point << 6) | (c & 0x3Fu);
  }
  return {length, code_point, true};
}

}  // namespace

text_encoding answer_encoding(std::string_view check_enc) {
  if (check_enc.empty()) return text_encoding::utf8;
  for (const charset_name& known : charset_names) {
    if (equals_ignoring_ascii_case(check_enc, known.name)) return known.encoding;
  }
  return text_encoding::unknown;
}

text_unit unit_at(std::string_view text, std::size_t at, text_encoding encoding) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return {1, c, true};
  switch (encoding) {
    case text_encoding::utf8:
      return utf8_unit_at(text, at);
    case text_encoding::iso_8859_1:
      return {1, c, true};
    case text_encoding::windows_1252:
      if (c >= 0xA0) return {1, c, true};
      return {1, windows_1252_high[c - 0x80], windows_1252_high[c - 0x80] != 0};
    case text_encoding::us_ascii:
    case text_encoding::unknown:
      break;
  }
  return {1, 0, false};
}

std::string_view replacement_text(text_encoding encoding) {
  return encoding == text_encoding::utf8 ? std::string_view(replacement_utf8, 3) : "?";
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

}  // namespace ravlin
