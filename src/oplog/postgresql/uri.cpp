// Reading a connection URI as far as showing it safely needs. The user
// part ends at the first '@' before the first '/', as libpq reads it; the
// parameters follow the first '?' after it.
#include "oplog/postgresql/uri.h"

#include <cstddef>
#include <vector>

namespace ravlin {
namespace distribution_log {
namespace {

const char* const hidden = "***";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of src's scheme with its "://", 0 when it is not a
// PostgreSQL URI.
std::size_t scheme_length(const std::string& src) {
  for (const char* scheme : {"postgresql://", "postgres://"}) {
    const std::string prefix = scheme;
    if (src.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size() && same; ++i) same = lower(src[i]) == prefix[i];
    if (same) return prefix.size();
  }
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// %XX decoded; a '%' that starts no escape stays as it is.
std::string decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Where the passwords of src are: [begin, end) ranges of its text.
struct span {
  std::size_t begin;
  std::size_t end;
};

std::vector<span> password_spans(const std::string& src) {
  std::vector<span> found;
  const std::size_t start = scheme_length(src);
  if (start == 0) return found;
  std::size_t host_start = start;
  const std::size_t user_end = src.find_first_of("@/", start);
  if (user_end != std::string::npos && src[user_end] == '@') {
    const std::size_t colon = src.find(':', start);
    if (colon < user_end) found.push_back({colon + 1, user_end});
    host_start = user_end + 1;
  }
  const std::size_t query = src.find('?', host_start);
  if (query == std::string::npos) return found;
  std::size_t at = query + 1;
  while (at <= src.size()) {
    std::size_t end = src.find('&', at);
    if (end == std::string::npos) end = src.size();
    const std::size_t equals = src.find('=', at);
    if (equals < end) {
      const std::string key = decoded(src.substr(at, equals - at));
      if (key == "password" || key == "sslpassword") found.push_back({equals + 1, end});
    }
    at = end + 1;
  }
  return found;
}

}  // namespace

bool is_postgresql_uri(const std::string& src) { return scheme_length(src) != 0; }

std::string libpq_uri(const std::string& src) {
  std::string uri = src;
  const std::size_t length = scheme_length(src);
  for (std::size_t i = 0; i < length; ++i) uri[i] = lower(uri[i]);
  return uri;
}

std::string redacted_uri(const std::string& src) {
  std::string shown;
  std::size_t copied = 0;
  for (const span& password : password_spans(src)) {
    shown += src.substr(copied, password.begin - copied);
    if (password.end > password.begin) shown += hidden;
    copied = password.end;
  }
  return shown + src.substr(copied);
}

std::string without_passwords(std::string text, const std::string& src) {
  for (const span& password : password_spans(src)) {
    const std::string raw = src.substr(password.begin, password.end - password.begin);
    for (const std::string& secret : {raw, decoded(raw)}) {
      if (secret.empty()) continue;
      for (std::size_t at = text.find(secret); at != std::string::npos;
           at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), hidden);
      }
    }
  }
  return text;
}

}  // namespace distribution_log
}  // namespace ravlin
