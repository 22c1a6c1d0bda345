// Reading parameters from the request's query string.
#include <string>

#include "commands/commands.h"

namespace ravlin {

std::string query_param(server_api& api, const std::string& name) {
  // Fetched again for every parameter: nothing about a request is cached.
  const std::string text = api.server_variable("QUERY_STRING");
  return decode_query_value(api, find_query_value(text, name));
}

// One cursor over text. A key runs up to the next '=' ('&' included, so a
// piece without '=' becomes the start of the next key); a value runs up to
// the next '&' or the end. Keys are compared exactly as written: they are
// never decoded. The first occurrence of name wins.
std::string find_query_value(const std::string& text, const std::string& name) {
  std::string::size_type pos = 0;
  const std::string::size_type end = text.size();
  while (pos < end) {
    std::string key;
    while (pos < end && text[pos] != '=') key += text[pos++];
    if (pos == end) return "";
    ++pos;  // the '='
    std::string value;
    while (pos < end && text[pos] != '&') value += text[pos++];
    if (key == name) return value;
    if (pos == end) return "";
    ++pos;  // the '&'
  }
  return "";
}

// '+' stands for a blank in a query; %XX escapes are the host's to decode,
// through its URL normalisation.
std::string decode_query_value(server_api& api, std::string raw) {
  for (char& c : raw) {
    if (c == '+') c = ' ';
  }
  return api.normalize_url(raw);
}

}  // namespace ravlin
