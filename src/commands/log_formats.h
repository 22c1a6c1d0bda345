// The rows of a log listing as the command "log" answers them: XML (the
// answer every reader of the command URL knows), JSON or CSV (exports).
#ifndef RAVLIN_COMMANDS_LOG_FORMATS_H
#define RAVLIN_COMMANDS_LOG_FORMATS_H

#include <ostream>
#include <string>
#include <string_view>

#include "commands/charset.h"
#include "oplog/listing.h"

namespace ravlin {

enum class log_format { xml, json, csv };

// Writes every row rows gives, in format, as one document:
// - xml: "<logs>" with one "<log>" per row, in encoding (see xml_escape);
// - json: an array of objects, one a line, always UTF-8 (the text of the
//   known charsets converted, anything else as U+FFFD);
// - csv: a header line, then one record a row, each line ending in CR LF,
//   text fields quoted, in encoding.
// The field names are the same in all three; the audit fields (user,
// destination, server, detail) follow the message when the listing has them.
void write_listing(std::ostream& out, distribution_log::listing& rows, log_format format,
                   text_encoding encoding);

// text as the inside of a JSON string (without its quotes), in UTF-8.
std::string json_text(std::string_view text, text_encoding encoding);
// text as one quoted CSV field in encoding. A field that a spreadsheet would
// run as a formula (it begins with '=', '+', '-', '@', tab or CR) starts
// with an apostrophe.
std::string csv_text(std::string_view text, text_encoding encoding);

}  // namespace ravlin

#endif
