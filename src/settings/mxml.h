// MXML: a thin layer over Expat for reading the settings file. It feeds a
// file to a parser in 4096-byte chunks and turns a parse error into
// SyntaxException; the handlers and the parser's user data are the caller's.
#ifndef RAVLIN_SETTINGS_MXML_H
#define RAVLIN_SETTINGS_MXML_H

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace MXML {

class SyntaxException : public std::exception {
 public:
  SyntaxException(int32_t error_code, int32_t byte_index, int32_t line, int32_t column)
      : error_code(error_code), byte_index(byte_index), line(line), column(column) {}
  const char* what() const noexcept override { return ""; }

  int32_t error_code;
  int32_t byte_index;
  int32_t line;    // from 1
  int32_t column;  // from 0
};

// Owns one Expat parser for its lifetime.
class parser_holder {
 public:
  static constexpr std::size_t chunk_size = 4096;

  parser_holder();  // throws std::bad_alloc when Expat cannot make a parser
  ~parser_holder();
  parser_holder(const parser_holder&) = delete;
  parser_holder& operator=(const parser_holder&) = delete;

  XML_Parser get() const { return parser_; }
  // Parses the file at path. Throws SyntaxException on a parse error (a
  // missing or unreadable file reads as an empty document); exceptions of
  // the handlers pass through unchanged.
  void parse_file(const std::string& path);

  // For a handler that caught an exception: stops the parser, and
  // parse_file then rethrows that exception unchanged. An exception must
  // not unwind through Expat's own (C) frames, so handlers catch everything
  // and hand it over here.
  void abort_with(std::exception_ptr error);

 private:
  XML_Parser parser_;
  std::exception_ptr handler_error_;
};

// The value of the first attribute named name (byte for byte) in Expat's
// null-terminated name/value array; "" when there is none.
std::string get_attribute(const XML_Char** attributes, const char* name);

}  // namespace MXML

#endif
