// What the request tests share: a started module over a small site with two
// rules, a user token for filter mode, and the rows of the operation log.
#ifndef RAVLIN_TESTS_HOST_HOST_FIXTURE_H
#define RAVLIN_TESTS_HOST_HOST_FIXTURE_H

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loaded_module.h"
#include "support/fake_host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace ravlin_test {

// The access token a host hands out for the authenticated user: here the
// test process's own identity unless told otherwise.
class user_token {
 public:
#if defined(_WIN32)
  user_token() {
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE,
                     &handle_);
  }
  ~user_token() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  HANDLE get() { return handle_; }

 private:
  HANDLE handle_ = nullptr;
#else
  user_token() : user_token(static_cast<DWORD>(getuid()), static_cast<DWORD>(getgid())) {
    const int count = getgroups(RAVLIN_TOKEN_MAX_GROUPS, groups_);
    token_.group_count = count > 0 ? static_cast<DWORD>(count) : 0;
    for (DWORD i = 0; i < token_.group_count; ++i)
      token_.groups[i] = static_cast<DWORD>(groups_[i]);
  }
  user_token(DWORD uid, DWORD gid) {
    token_ = RAVLIN_ACCESS_TOKEN{};
    token_.uid = uid;
    token_.gid = gid;
  }
  HANDLE get() { return &token_; }

 private:
  RAVLIN_ACCESS_TOKEN token_;
  gid_t groups_[RAVLIN_TOKEN_MAX_GROUPS];
#endif
  user_token(const user_token&) = delete;
  user_token& operator=(const user_token&) = delete;
};

// Two rules: docs (targets t1 and t2, stops at the first failure) and other
// (target t3). The server's own tree is www; the log is log.db.
const char site_settings[] =
    "<?xml version=\"1.0\"?>\n"
    "<setting>\n"
    "  <logger src=\"$DIR/log.db\" checkpath=\"/ravlin\"/>\n"
    "  <destination name=\"docs\" continue_on_fail=\"false\">\n"
    "    <target path=\"$DIR/t1\"/>\n"
    "    <target path=\"$DIR/t2\"/>\n"
    "    <permission mkcol=\"true\" copy=\"true\" move=\"true\" put=\"true\" delete=\"true\"/>\n"
    "  </destination>\n"
    "  <destination name=\"other\">\n"
    "    <target path=\"$DIR/t3\"/>\n"
    "    <permission mkcol=\"true\" copy=\"true\" move=\"true\" put=\"true\" delete=\"true\"/>\n"
    "  </destination>\n"
    "</setting>\n";

// The same site with refusals answered "403 Forbidden".
inline std::string forbidding_settings() {
  std::string text = site_settings;
  text.replace(text.find("<setting>"), 9, "<setting refusal=\"403\">");
  return text;
}

// The 403 answer whose one line is "Refused by rule " + reason.
inline std::string forbidden_response(const std::string& reason) {
  const std::string body = "Refused by rule " + reason + "\n";
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class site_test : public ::testing::Test {
 protected:
  // Starts a module in the given mode over the site; the client has just
  // written www/docs/a/b.txt, and both targets of docs hold the folder a.
  void start(bool extension_mode, const char* settings = site_settings) {
    module_ = std::make_unique<loaded_module>(settings);
    ASSERT_TRUE(extension_mode ? module_->start_extension() : module_->start_filter());
    server_file_ = dir().write("www/docs/a/b.txt", "published");
    std::filesystem::create_directories(dir().path() / "t1" / "a");
    std::filesystem::create_directories(dir().path() / "t2" / "a");
    std::filesystem::create_directories(dir().path() / "t3");
  }
  void TearDown() override {
    if (module_) module_->TerminateFilter(0);
  }

  const temp_dir& dir() const { return module_->dir; }
  loaded_module& module() { return *module_; }
  const std::string& server_file() const { return server_file_; }

  // A PUT of /docs/a/b.txt, or a MOVE of it to the rule other.
  void put_request(fake_request& request) {
    request.set_variable("REQUEST_METHOD", "PUT");
    request.set_variable("SCRIPT_NAME", "/docs/a/b.txt");
    request.set_variable("SCRIPT_TRANSLATED", server_file_);
    request.set_variable("REMOTE_ADDR", "127.0.0.1");
  }
  void move_across_rules(fake_request& request) {
    put_request(request);
    request.set_variable("REQUEST_METHOD", "MOVE");
    request.set_variable("HTTP_DESTINATION", "http://localhost:8080/other/b.txt");
  }

  // The rows of the operation log, "method uri http-status status-code
  // message", oldest first.
  std::vector<std::string> rows() const {
    return select(
        "Method || ' ' || URI || ' ' || HTTPStatus || ' ' || StatusCode || ' ' || "
        "Message");
  }
  // One expression of every row, oldest first.
  std::vector<std::string> select(const std::string& expression) const {
    std::vector<std::string> found;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dir().file("log.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      const std::string sql = "SELECT " + expression + " FROM DistributionLog ORDER BY ID";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          const unsigned char* text = sqlite3_column_text(stmt, 0);
          found.push_back(text ? reinterpret_cast<const char*>(text) : "");
        }
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return found;
  }

  bool mirrored(const std::string& target) const {
    return dir().read(target + "/a/b.txt") == "published";
  }

 private:
  std::unique_ptr<loaded_module> module_;
  std::string server_file_;
};

// The refusal as both modes send it.
inline void expect_refusal(const fake_request& request, bool extension_mode) {
  const std::vector<host_call> sent = request.calls_of(call_kind::send_response_header);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, "500 Internal Server Error");
  EXPECT_EQ(sent[0].header, "Content-Length: 0\r\n\r\n");
  if (extension_mode) {
    EXPECT_EQ(sent[0].status_length, 25u);
    EXPECT_EQ(sent[0].header_length, 21u);
    EXPECT_FALSE(sent[0].keep_alive);
  } else {
    EXPECT_EQ(sent[0].arg2, 0u);
  }
  EXPECT_EQ(request.count_of(call_kind::write_client), 0u);
}

}  // namespace ravlin_test

#endif
