// server_api: the raw view of one request as the hosting web server
// presents it. The command endpoint uses it directly; the engine sees a
// request only through context (request/context.h).
//
// Both implementations hold a non-owning pointer to the host's record of the
// current call and ask the host again on every operation: nothing is cached.
#ifndef RAVLIN_REQUEST_SERVER_API_H
#define RAVLIN_REQUEST_SERVER_API_H

#include <string>

#include "platform/isapi.h"

namespace ravlin {

class server_api {
 public:
  virtual ~server_api() = default;
  virtual std::string request_method() = 0;
  // The URL path of the request; it begins with '/'.
  virtual std::string script_name() = 0;
  // The physical path of the request's target.
  virtual std::string path_translated() = 0;
  // The value of a server variable; "" when the host refuses it.
  virtual std::string server_variable(const std::string& name) = 0;
  // The host's normalisation of url (it decodes %XX escapes). url's own
  // buffer is handed to the host, which rewrites it in place; the result is
  // its text up to the first NUL. An empty url gives "" without asking.
  virtual std::string normalize_url(std::string& url) = 0;
};

// Over the filter context of the current notification. Server variables are
// read into a 2048-byte buffer first; a longer value, which the host tells
// by its size, is read again into one of that size (up to
// variable_size_limit; anything longer reads as "").
class filter_server_api final : public server_api {
 public:
  static constexpr DWORD variable_buffer_size = 2048;
  static constexpr DWORD variable_size_limit = 1u << 20;

  explicit filter_server_api(HTTP_FILTER_CONTEXT* pfc) : pfc_(pfc) {}
  filter_server_api(const filter_server_api&) = delete;
  filter_server_api& operator=(const filter_server_api&) = delete;

  std::string request_method() override;
  std::string script_name() override;
  std::string path_translated() override;
  std::string server_variable(const std::string& name) override;
  std::string normalize_url(std::string& url) override;

 private:
  HTTP_FILTER_CONTEXT* pfc_;
};

// Over the extension control block of the current request. Server variables
// are fetched with a size query, then into an exactly sized buffer.
class extension_server_api final : public server_api {
 public:
  explicit extension_server_api(EXTENSION_CONTROL_BLOCK* ecb) : ecb_(ecb) {}
  extension_server_api(const extension_server_api&) = delete;
  extension_server_api& operator=(const extension_server_api&) = delete;

  std::string request_method() override;
  std::string script_name() override;
  std::string path_translated() override;
  std::string server_variable(const std::string& name) override;
  std::string normalize_url(std::string& url) override;

 private:
  EXTENSION_CONTROL_BLOCK* ecb_;
};

}  // namespace ravlin

#endif
