// Text in the command answers: every answer is XML that a parser must accept,
// whatever bytes a client put into a URI or the file system into a name.
// Pure functions of their arguments, so that fuzz targets can drive them.
#ifndef RAVLIN_COMMANDS_XML_TEXT_H
#define RAVLIN_COMMANDS_XML_TEXT_H

#include <string>
#include <string_view>

namespace ravlin {

// Every XML answer begins with it; there is no encoding declaration, the
// answer's Content-Type names the charset.
inline constexpr char xml_declaration[] = "<?xml version=\"1.0\" ?>";

// What the answers' charset lets through: UTF-8 is checked byte by byte;
// another charset cannot be checked here, so only what no XML may carry is
// replaced.
enum class text_encoding { utf8, other };

// The encoding of answers labelled with check_enc: UTF-8 when it is empty
// (XML's default) or names UTF-8 ("utf-8" or "utf8", any letter case).
text_encoding answer_encoding(std::string_view check_enc);

// text as XML character data. The markup characters " & < > become
// entities. The C0 controls other than tab, LF and CR, which XML 1.0 does
// not allow, are replaced: by U+FFFD in UTF-8, by '?' otherwise. In UTF-8,
// every byte sequence that is not well-formed UTF-8 becomes one U+FFFD per
// maximal subpart (so a lone bad byte gives one), and so do U+FFFE and
// U+FFFF, which are not XML characters. Everything else is copied.
std::string xml_escape(std::string_view text, text_encoding encoding);

}  // namespace ravlin

#endif
