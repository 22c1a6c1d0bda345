// The request as the engine sees it, and its implementation over server_api.
#include "request/context.h"

#include <cctype>

#include "settings/settings.h"

namespace ravlin {
namespace {

bool equals_ignoring_case(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::toupper(x) != std::toupper(y)) return false;
  }
  return i == a.size() && b[i] == '\0';
}

}  // namespace

ravlin::method_kind method_kind_of(const std::string& method) {
  static const struct {
    const char* name;
    ravlin::method_kind kind;
  } methods[] = {
      {"MKCOL", method_kind::mkcol}, {"COPY", method_kind::copy},  {"MOVE", method_kind::move},
      {"PUT", method_kind::put},     {"DELETE", method_kind::del},
  };
  for (const auto& m : methods) {
    if (equals_ignoring_case(method, m.name)) return m.kind;
  }
  return method_kind::none;
}

ravlin::method_kind context::method_kind() { return method_kind_of(method()); }

std::pair<std::string, std::string> context::url_parts() { return split_rule_path(url()); }

std::pair<std::string, std::string> context::destination_parts() {
  return split_rule_path(destination());
}

bool context::depth_zero() {
  // The value without the optional white space around a header field.
  const std::string value = depth();
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  const std::size_t last = value.find_last_not_of(" \t");
  return value.compare(first, last - first + 1, "0") == 0;
}

std::string isapi_context::method() { return api_->request_method(); }

std::string isapi_context::remote_addr() { return api_->server_variable("REMOTE_ADDR"); }

std::string isapi_context::url() { return api_->script_name(); }

std::string isapi_context::path_translated() { return api_->path_translated(); }

std::string isapi_context::user() {
  // REMOTE_USER is the name after the server's mapping of it, which is the
  // one an administrator knows; a server that maps nothing has LOGON_USER.
  std::string name = api_->server_variable("REMOTE_USER");
  if (name.empty()) name = api_->server_variable("LOGON_USER");
  return name;
}

std::string isapi_context::destination() {
  std::string header = api_->server_variable("HTTP_DESTINATION");
  if (header.empty()) return std::string();
  // The whole header value goes to the host, scheme and authority included.
  return destination_path(api_->normalize_url(header));
}

std::string isapi_context::depth() { return api_->server_variable("HTTP_DEPTH"); }

std::string destination_path(const std::string& normalized) {
  if (normalized.empty()) return std::string();
  if (normalized[0] == '/') return normalized;  // the client sent a path
  const std::size_t scheme_end = normalized.find("://");
  if (scheme_end == std::string::npos) return std::string();
  const std::size_t path_start = normalized.find('/', scheme_end + 3);
  if (path_start == std::string::npos) return "/";
  return normalized.substr(path_start);
}

}  // namespace ravlin
