// A server_api for the command tests: server variables from a table, and a
// URL normalisation that decodes %XX escapes in place as the hosts do.
#ifndef RAVLIN_TESTS_COMMANDS_QUERY_API_H
#define RAVLIN_TESTS_COMMANDS_QUERY_API_H

#include <map>
#include <string>

#include "request/server_api.h"
#include "support/fake_host.h"

namespace ravlin_test {

class query_api final : public ravlin::server_api {
 public:
  explicit query_api(std::string query = "", std::string remote_addr = "10.0.0.5") {
    variables["QUERY_STRING"] = std::move(query);
    variables["REMOTE_ADDR"] = std::move(remote_addr);
  }

  std::string request_method() override { return "GET"; }
  std::string script_name() override { return "/ravlin"; }
  std::string path_translated() override { return ""; }
  std::string server_variable(const std::string& name) override {
    ++lookups[name];
    auto found = variables.find(name);
    return found == variables.end() ? "" : found->second;
  }
  std::string normalize_url(std::string& url) override {
    if (url.empty()) return "";
    decode_percent_escapes(&url[0]);
    return std::string(url.c_str());
  }

  std::map<std::string, std::string> variables;
  std::map<std::string, int> lookups;
};

}  // namespace ravlin_test

#endif
