// Literals and UTF-8 for the PostgreSQL log.
#include "oplog/postgresql/sql_text.h"

#include <cstddef>

namespace ravlin {
namespace distribution_log {
namespace {

// The length of the valid UTF-8 sequence at text[at], 0 when there is none
// (overlong forms, surrogates and values past U+10FFFF are not valid).
std::size_t sequence_length(const std::string& text, std::size_t at) {
  // Bytes are read as unsigned char, so the comparisons with 0x80 and above hold where char is
  // signed.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  // The second byte's range shuts out what the lead byte alone allows: 0xe0 needs 0xa0 and up (no
  // overlong three-byte form), 0xed at most 0x9f (no surrogates), 0xf0 0x90 and up (no overlong
  // four-byte form), 0xf4 at most 0x8f (nothing past U+10FFFF); leads 0xc0, 0xc1 and 0xf5 up fall
  // to the else.
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not valid.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  }
  return length;
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string utf8_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c != 0 && c < 0x80) {
      out += text[at++];
      continue;
    }
    if (c == 0) {
      // U+FFFD in UTF-8, in place of a NUL byte.
      out += "\xef\xbf\xbd";
      ++at;
      continue;
    }
    const std::size_t length = sequence_length(text, at);
    if (length > 0) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    // The byte becomes its Latin-1 character in two-byte UTF-8: 0xe9 gives 0xc0|3 = 0xc3, then
    // 0x80|0x29 = 0xa9.
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
    ++at;
  }
  return out;
}

void append_literal(std::string& sql, const std::string& text) {
  sql += '\'';
  // Quotes are doubled after the text is made UTF-8, so "it's" is appended as 'it''s'.
  for (char c : utf8_text(text)) {
    if (c == '\'') sql += '\'';
    sql += c;
  }
  sql += '\'';
}

// Digits before and after the point count together, so ".5" and "5." read as numbers but "." does
// not; " -1.5e3 " is a number, while "1e" and "1x" are not.
bool reads_as_number(const std::string& text) {
  std::size_t at = 0;
  const std::size_t end = text.size();
  while (at < end && is_blank(text[at])) ++at;
  if (at < end && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t digits = 0;
  while (at < end && is_digit(text[at])) ++at, ++digits;
  if (at < end && text[at] == '.') {
    ++at;
    while (at < end && is_digit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return false;
  if (at < end && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < end && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t exponent = 0;
    while (at < end && is_digit(text[at])) ++at, ++exponent;
    if (exponent == 0) return false;
  }
  while (at < end && is_blank(text[at])) ++at;
  return at == end;
}

}  // namespace distribution_log
}  // namespace ravlin
