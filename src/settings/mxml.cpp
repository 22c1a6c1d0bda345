// The thin layer over Expat: feed a file in fixed chunks, report errors as
// SyntaxException, read attributes.
#include "settings/mxml.h"

#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

namespace MXML {

parser_holder::parser_holder() : parser_(XML_ParserCreate(nullptr)) {
  if (parser_ == nullptr) throw std::bad_alloc();
}

parser_holder::~parser_holder() { XML_ParserFree(parser_); }

void parser_holder::abort_with(std::exception_ptr error) {
  if (!handler_error_) handler_error_ = error;
  XML_StopParser(parser_, XML_FALSE);
}

void parser_holder::parse_file(const std::string& path) {
  // Text mode, so that CR LF pairs reach the parser as LF on Windows. A file
  // that does not open simply reads as nothing: Expat then reports the
  // empty document.
  std::ifstream in(path);
  char buffer[chunk_size];
  for (;;) {
    in.read(buffer, static_cast<std::streamsize>(chunk_size));
    const std::size_t n = static_cast<std::size_t>(in.gcount());  // 0 once the stream failed
    // The chunk is final exactly when it is short; a file whose size is a
    // multiple of the chunk size ends with an empty final chunk.
    const bool final_chunk = n < chunk_size;
    if (XML_Parse(parser_, buffer, static_cast<int>(n), final_chunk) == XML_STATUS_ERROR) {
      if (handler_error_) std::rethrow_exception(handler_error_);
      throw SyntaxException(static_cast<int32_t>(XML_GetErrorCode(parser_)),
                            static_cast<int32_t>(XML_GetCurrentByteIndex(parser_)),
                            static_cast<int32_t>(XML_GetCurrentLineNumber(parser_)),
                            static_cast<int32_t>(XML_GetCurrentColumnNumber(parser_)));
    }
    if (final_chunk) return;
  }
}

std::string get_attribute(const XML_Char** attributes, const char* name) {
  if (attributes == nullptr) return std::string();
  for (const XML_Char** pair = attributes; pair[0] != nullptr; pair += 2) {
    if (std::strcmp(pair[0], name) == 0) {
      std::ostringstream value;
      value << pair[1];
      return value.str();
    }
  }
  return std::string();
}

}  // namespace MXML
