// Text in the command answers: every answer is XML that a parser must accept,
// whatever bytes a client put into a URI or the file system into a name.
// Pure functions of their arguments, so that fuzz targets can drive them.
#ifndef RAVLIN_COMMANDS_XML_TEXT_H
#define RAVLIN_COMMANDS_XML_TEXT_H

#include <string>
#include <string_view>

#include "commands/charset.h"

namespace ravlin {

// Every XML answer begins with it; there is no encoding declaration, the
// answer's Content-Type names the charset.
inline constexpr char xml_declaration[] = "<?xml version=\"1.0\" ?>";

// text as XML character data in encoding. The markup characters " & < >
// become entities, and so does CR ("&#13;"): a parser would read a literal
// CR as a line feed. What XML 1.0 cannot carry is replaced by
// replacement_text(encoding): the C0 controls other than tab, LF and CR,
// U+FFFE and U+FFFF, and every unit that is not a character of encoding (in
// UTF-8, one replacement per maximal subpart of an ill-formed sequence).
// Everything else is copied: the apostrophe, DEL and the C1 controls too.
std::string xml_escape(std::string_view text, text_encoding encoding);

}  // namespace ravlin

#endif
