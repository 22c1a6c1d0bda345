// A request context with fixed values, for tests and fuzz targets that hand
// the engine, the log or the commands a request without a host.
#ifndef RAVLIN_TESTS_SUPPORT_FIXED_CONTEXT_H
#define RAVLIN_TESTS_SUPPORT_FIXED_CONTEXT_H

#include <cstdint>
#include <string>
#include <utility>

#include "request/context.h"

namespace ravlin_test {

// One request with the values given; nothing is asked of a host.
class fixed_context : public ravlin::context {
 public:
  fixed_context(std::string method, std::string url, std::string destination = "",
                std::string path_translated = "", int32_t status = 201,
                std::string remote_addr = "192.0.2.7")
      : method_(std::move(method)),
        url_(std::move(url)),
        destination_(std::move(destination)),
        path_translated_(std::move(path_translated)),
        status_(status),
        remote_addr_(std::move(remote_addr)) {}

  int32_t status() override { return status_; }
  std::string method() override { return method_; }
  std::string remote_addr() override { return remote_addr_; }
  std::string url() override { return url_; }
  std::string destination() override { return destination_; }
  std::string path_translated() override {
    ++path_translated_calls;
    return path_translated_;
  }
  std::string user() override { return user_name; }
  std::string depth() override { return depth_header; }

  int path_translated_calls = 0;
  std::string user_name;
  std::string depth_header;

 private:
  std::string method_;
  std::string url_;
  std::string destination_;
  std::string path_translated_;
  int32_t status_;
  std::string remote_addr_;
};

}  // namespace ravlin_test

#endif
