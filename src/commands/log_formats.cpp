// One listing, three formats.
#include "commands/log_formats.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>

#include "commands/xml_text.h"

namespace ravlin {

namespace {

using distribution_log::listed_row;

// A field of a row: its name in every format, and either its text or its
// number.
struct field {
  // Written verbatim as the XML element name, the JSON key and the CSV header, so it must be valid
  // in all three without any escaping.
  const char* name;
  // Member pointer to a string of listed_row; when it is non-null, the writers use it and ignore
  // number, and the value goes out as escaped text.
  std::string listed_row::*text;
  // Member pointer to an int32_t of listed_row, read only when text is null; every format writes
  // it as bare decimal digits.
  int32_t listed_row::*number;
};

// In the order of the XML answer's elements.
const field fields[] = {
    {"id", nullptr, &listed_row::id},
    {"date", &listed_row::date, nullptr},
    {"clientip", &listed_row::client_ip, nullptr},
    {"method", &listed_row::method, nullptr},
    {"uri", &listed_row::uri, nullptr},
    {"httpstatus", nullptr, &listed_row::http_status},
    {"statuscode", nullptr, &listed_row::status_code},
    {"message", &listed_row::message, nullptr},
    // The audit fields, when the listing has them.
    {"user", &listed_row::user_name, nullptr},
    {"destination", &listed_row::destination, nullptr},
    {"server", &listed_row::server, nullptr},
    {"detail", &listed_row::detail, nullptr},
};
// The first eight entries, id through message, are the fields every listing has; the four after
// them are the audit fields. Reordering fields or adding a basic field means changing this count
// too.
constexpr std::size_t basic_fields = 8;

// The fields a listing has.
struct field_list {
  const field* first;
  const field* last;
  const field* begin() const { return first; }
  const field* end() const { return last; }
};

// Takes the whole table when the listing reports audit fields, else only the first basic_fields
// entries. Each writer calls it once, before its loop, so the header and every row use the same
// set.
field_list fields_of(const distribution_log::listing& rows) {
  return {fields, rows.audit_fields() ? std::end(fields) : fields + basic_fields};
}

// When the log database is unreachable, the root element carries an error attribute instead of
// being a plain <logs>; any rows that next still yields follow it as usual.
void write_xml(std::ostream& out, distribution_log::listing& rows, text_encoding encoding) {
  const field_list row_fields = fields_of(rows);
  out << xml_declaration
      << (rows.unreachable() ? "<logs error=\"log database unreachable\">" : "<logs>");
  // One row, refilled by each call to next, so the loop allocates no row of its own per entry.
  listed_row row;
  while (rows.next(row)) {
    out << "<log>";
    for (const field& f : row_fields) {
      out << '<' << f.name << '>';
      if (f.text) {
        out << xml_escape(row.*f.text, encoding);
      } else {
        out << row.*f.number;
      }
      out << "</" << f.name << '>';
    }
    out << "</log>";
  }
  out << "</logs>";
}

void write_json(std::ostream& out, distribution_log::listing& rows, text_encoding encoding) {
  const field_list row_fields = fields_of(rows);
  out << '[';
  // It starts as a newline, so the first object opens on a line of its own. After one row it
  // becomes ",\n", which also records that the array is not empty.
  const char* separator = "\n";
  listed_row row;
  while (rows.next(row)) {
    out << separator << '{';
    const char* comma = "";
    for (const field& f : row_fields) {
      out << comma << '"' << f.name << "\":";
      if (f.text) {
        out << '"' << json_text(row.*f.text, encoding) << '"';
      } else {
        out << row.*f.number;
      }
      comma = ",";
    }
    out << '}';
    separator = ",\n";
  }
  // With rows, the last object also ends its line, e.g. "[\n{...},\n{...}\n]\n"; with no rows, the
  // output is just "[]\n".
  out << (*separator == ',' ? "\n]\n" : "]\n");
}

// Text fields come from csv_text already quoted, and numbers are written bare; header and records
// both end in CR LF.
void write_csv(std::ostream& out, distribution_log::listing& rows, text_encoding encoding) {
  const field_list row_fields = fields_of(rows);
  const char* comma = "";
  for (const field& f : row_fields) {
    out << comma << f.name;
    comma = ",";
  }
  out << "\r\n";
  listed_row row;
  while (rows.next(row)) {
    comma = "";
    for (const field& f : row_fields) {
      out << comma;
      if (f.text) {
        out << csv_text(row.*f.text, encoding);
      } else {
        out << row.*f.number;
      }
      comma = ",";
    }
    out << "\r\n";
  }
}

void append_json_escape(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < 0x20) {
    out += "\\u00";
    out += hex[c >> 4];
    out += hex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

// True when the first byte is '=', '+', '-', '@', tab or CR; an empty text never counts as a
// formula.
bool starts_a_formula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
}

}  // namespace

void write_listing(std::ostream& out, distribution_log::listing& rows, log_format format,
                   text_encoding encoding) {
  switch (format) {
    case log_format::xml:
      write_xml(out, rows, encoding);
      return;
    case log_format::json:
      write_json(out, rows, encoding);
      return;
    case log_format::csv:
      write_csv(out, rows, encoding);
      return;
  }
}

// ASCII bytes go through append_json_escape. A non-ASCII unit is copied as it stands when the
// source is UTF-8, re-encoded from its code point in other encodings, or replaced by U+FFFD when
// it is ill-formed. The loop always advances by the unit's length.
std::string json_text(std::string_view text, text_encoding encoding) {
  std::string json;
  json.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      append_json_escape(json, c);
      ++at;
      continue;
    }
    const text_unit unit = unit_at(text, at, encoding);
    if (!unit.well_formed) {
      append_utf8(json, 0xFFFD);
    } else if (encoding == text_encoding::utf8) {
      json.append(text, at, unit.length);
    } else {
      append_utf8(json, unit.code_point);
    }
    at += unit.length;
  }
  return json;
}

// Opens with a quote, plus an apostrophe when starts_a_formula holds, so =1+1 becomes "'=1+1".
// Inner quotes are doubled. Forbidden control bytes and ill-formed units become
// replacement_text(encoding), and well-formed units stay in the source encoding.
std::string csv_text(std::string_view text, text_encoding encoding) {
  std::string csv = starts_a_formula(text) ? "\"'" : "\"";
  // The 3 covers the two quotes and a possible apostrophe.
  csv.reserve(text.size() + 3);
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if (c == '"') {
        csv += "\"\"";
      } else if (is_forbidden_control(c)) {
        csv += replacement_text(encoding);
      } else {
        csv += static_cast<char>(c);
      }
      ++at;
      continue;
    }
    const text_unit unit = unit_at(text, at, encoding);
    if (unit.well_formed) {
      csv.append(text, at, unit.length);
    } else {
      csv += replacement_text(encoding);
    }
    at += unit.length;
  }
  return csv + '"';
}

}  // namespace ravlin
