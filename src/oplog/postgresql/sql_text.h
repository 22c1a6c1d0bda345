// sql_text: values written into PostgreSQL's SQL text, and what the log's
// text becomes in a database that holds only valid UTF-8.
#ifndef RAVLIN_OPLOG_POSTGRESQL_SQL_TEXT_H
#define RAVLIN_OPLOG_POSTGRESQL_SQL_TEXT_H

#include <string>

namespace ravlin {
namespace distribution_log {

// text as the database can hold it: valid UTF-8 unchanged; every byte that
// is not part of a valid UTF-8 sequence taken as the Latin-1 character of
// that value (so a name a Latin-1 client sent reads as it meant it), and
// NUL, which a text value cannot hold, as U+FFFD.
std::string utf8_text(const std::string& text);

// Appends the string literal of text to sql, for a session whose
// standard_conforming_strings is on (a backslash is then an ordinary
// character): quotes doubled, the value made UTF-8 as above.
void append_literal(std::string& sql, const std::string& text);

// Whether SQLite would read text as a number where a column of numeric
// affinity (the log's Date) meets it: blanks around an optional sign,
// digits with an optional point, an optional exponent. Such a value
// compares below every text there.
bool reads_as_number(const std::string& text);

}  // namespace distribution_log
}  // namespace ravlin

#endif
