// The charsets the command answers can be labelled with (the logger's
// checkenc). The log keeps the bytes the server and the file system gave;
// an answer only passes on what is a character in its charset, so that a
// reader never meets a byte its decoder refuses.
//
// Known: UTF-8 (also when checkenc is empty: XML's default), ISO-8859-1,
// US-ASCII and windows-1252, by their registered names and aliases, in any
// letter case. A charset not known here cannot be checked: only ASCII, which
// every charset an HTTP answer can name shares, is passed on.
#ifndef RAVLIN_COMMANDS_CHARSET_H
#define RAVLIN_COMMANDS_CHARSET_H

#include <cstddef>
#include <string>
#include <string_view>

namespace ravlin {

enum class text_encoding { utf8, iso_8859_1, windows_1252, us_ascii, unknown };

// The encoding of answers labelled with check_enc.
text_encoding answer_encoding(std::string_view check_enc);

// One character of text, or one piece that is no character of the encoding.
struct text_unit {
  std::size_t length;   // in bytes, at least 1
  char32_t code_point;  // the character's, when well_formed
  bool well_formed;
};

// The unit that starts at text[at] (at < text.size()). A UTF-8 sequence
// broken off by a byte out of range, or by the end, is one ill-formed unit
// of its maximal subpart; the next byte starts afresh.
text_unit unit_at(std::string_view text, std::size_t at, text_encoding encoding);

// What stands for a unit that cannot be passed on: U+FFFD in UTF-8, '?'
// in every other charset.
std::string_view replacement_text(text_encoding encoding);

// The C0 controls other than tab, LF and CR: XML 1.0 cannot carry them, and
// no answer passes them on (a NUL or an escape sequence in an export would
// reach whatever shows it).
inline bool is_forbidden_control(unsigned char c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// Appends code_point (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace ravlin

#endif
