// The two ways a host hands a request to the module: a filter context and an
// extension control block. Both are asked afresh on every call.
#include "request/server_api.h"

#include <cstring>
#include <vector>

namespace ravlin {
namespace {

// The text of buffer up to its first NUL, never reading past size bytes.
std::string text_up_to_nul(const char* buffer, std::size_t size) {
  const void* nul = std::memchr(buffer, '\0', size);
  const std::size_t length =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : size;
  return std::string(buffer, length);
}

}  // namespace

// ---- filter_server_api ----------------------------------------------------

std::string filter_server_api::request_method() { return server_variable("REQUEST_METHOD"); }

std::string filter_server_api::script_name() { return server_variable("SCRIPT_NAME"); }

std::string filter_server_api::path_translated() {
  std::string path = server_variable("SCRIPT_TRANSLATED");
  if (path.empty()) path = server_variable("PATH_TRANSLATED");
  return path;
}

std::string filter_server_api::server_variable(const std::string& name) {
  std::string variable_name = name;  // the host takes a non-const pointer
  // Most values fit the stack buffer: one call. A longer one (a URL or
  // path of several kilobytes) is fetched again into a buffer of the size
  // the host asked for; the value may grow in between, so a few rounds.
  char fixed[variable_buffer_size];
  std::vector<char> grown;
  char* buffer = fixed;
  DWORD capacity = variable_buffer_size;
  for (int round = 0; round < 4; ++round) {
    DWORD size = capacity;
    if (pfc_->GetServerVariable(pfc_, &variable_name[0], buffer, &size)) {
      return text_up_to_nul(buffer, capacity);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= capacity ||
        size > variable_size_limit) {
      return std::string();
    }
    grown.assign(size, '\0');
    buffer = grown.data();
    capacity = size;
  }
  return std::string();
}

std::string filter_server_api::normalize_url(std::string& url) {
  if (url.empty()) return std::string();
  pfc_->ServerSupportFunction(pfc_, SF_REQ_NORMALIZE_URL, &url[0], 0, 0);
  return std::string(url.c_str());
}

// ---- extension_server_api -------------------------------------------------

std::string extension_server_api::request_method() {
  return ecb_->lpszMethod != nullptr ? std::string(ecb_->lpszMethod) : std::string();
}

std::string extension_server_api::script_name() {
  return ecb_->lpszPathInfo != nullptr ? std::string(ecb_->lpszPathInfo) : std::string();
}

std::string extension_server_api::path_translated() {
  return ecb_->lpszPathTranslated != nullptr ? std::string(ecb_->lpszPathTranslated)
                                             : std::string();
}

std::string extension_server_api::server_variable(const std::string& name) {
  std::string variable_name = name;  // the host takes a non-const pointer
  // Ask for the size first; only "buffer too small" promises a value.
  DWORD size = 0;
  if (ecb_->GetServerVariable(ecb_->ConnID, &variable_name[0], nullptr, &size)) {
    return std::string();
  }
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::string();
  std::vector<char> buffer(size);
  DWORD fetched = size;
  if (!ecb_->GetServerVariable(ecb_->ConnID, &variable_name[0], buffer.data(), &fetched)) {
    return std::string();
  }
  return text_up_to_nul(buffer.data(), buffer.size());
}

std::string extension_server_api::normalize_url(std::string& url) {
  if (url.empty()) return std::string();
  ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_NORMALIZE_URL, &url[0], nullptr, nullptr);
  return std::string(url.c_str());
}

}  // namespace ravlin
