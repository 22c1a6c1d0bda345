// context: one request as the distribution engine and the operation log see
// it. isapi_context wraps a server_api of the same request and the HTTP
// status of its execution (0 before the request has run).
#ifndef RAVLIN_REQUEST_CONTEXT_H
#define RAVLIN_REQUEST_CONTEXT_H

#include <cstdint>
#include <string>
#include <utility>

#include "request/server_api.h"

namespace ravlin {

// The file-changing methods the module guards and mirrors.
// ('delete' is a keyword, hence 'del'.)
enum class method_kind { none = 0, mkcol = 1, copy = 2, move = 3, put = 4, del = 5 };

// Maps a method name, compared case-insensitively, to its kind.
ravlin::method_kind method_kind_of(const std::string& method);

class context {
 public:
  virtual ~context() = default;
  virtual int32_t status() = 0;
  virtual std::string method() = 0;
  virtual std::string remote_addr() = 0;
  virtual std::string url() = 0;
  // The URL path named by the Destination request header; "" when absent.
  virtual std::string destination() = 0;
  // The Depth request header as the client sent it; "" when absent.
  virtual std::string depth() { return std::string(); }
  virtual std::string path_translated() = 0;
  // The authenticated user as the server saw it; "" for an anonymous
  // request, and for requests made by no client at all.
  virtual std::string user() { return std::string(); }

  ravlin::method_kind method_kind();
  // (rule name, relative path) of url() and of destination().
  std::pair<std::string, std::string> url_parts();
  std::pair<std::string, std::string> destination_parts();
  // Depth: 0, the request's folder without what it holds. A server
  // executes any other Depth it accepts on a COPY as the whole tree.
  bool depth_zero();
};

class isapi_context final : public context {
 public:
  isapi_context(server_api& api, int32_t status) : api_(&api), status_(status) {}
  isapi_context(const isapi_context&) = delete;
  isapi_context& operator=(const isapi_context&) = delete;

  int32_t status() override { return status_; }
  std::string method() override;
  std::string remote_addr() override;
  std::string url() override;
  std::string destination() override;
  std::string depth() override;
  std::string path_translated() override;
  std::string user() override;

 private:
  server_api* api_;
  int32_t status_;
};

// The path part of a Destination header value after host normalisation:
// the value itself when it begins with '/', the rest from the first '/'
// behind "://" for a full URL ("/" when there is none), else "".
std::string destination_path(const std::string& normalized);

}  // namespace ravlin

#endif
