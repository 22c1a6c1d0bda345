// isapi_context over a server_api, and the method and path helpers of context.
#include "request/context.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "support/fake_host.h"

namespace ravlin {
namespace {

using ravlin_test::call_kind;
using ravlin_test::fake_extension_request;
using ravlin_test::fake_filter_request;

TEST(RequestContext, DestinationIsThePathOfTheHeader) {
  const struct {
    const char* header;  // null: no Destination header
    const char* expected;
  } cases[] = {
      {"http://example.test/docs/a.txt", "/docs/a.txt"},
      {"http://example.test:8080/docs/a.txt", "/docs/a.txt"},
      {"https://user@example.test/x", "/x"},
      {"http://example.test", "/"},
      {"http://example.test:8080", "/"},
      {"://", "/"},
      {"/docs/a.txt", "/docs/a.txt"},
      {"docs/a.txt", ""},
      {"example.test/docs/a.txt", ""},
      {"http://example.test/docs/a.txt?x=1#f", "/docs/a.txt?x=1#f"},
      // Measured after the host's normalisation, which decodes escapes.
      {"http://example.test/docs/a%20b.txt", "/docs/a b.txt"},
      {"%2Fdocs%2Fa", "/docs/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    fake_filter_request host;
    host.set_variable("HTTP_DESTINATION", c.header);
    filter_server_api api(host.pfc());
    isapi_context context(api, 0);
    EXPECT_EQ(context.destination(), c.expected);
    // The whole header value went to the host, scheme and authority included.
    const auto normalized = host.calls_of(call_kind::normalize_url);
    ASSERT_EQ(normalized.size(), 1u);
    EXPECT_EQ(normalized[0].data, c.header);
  }
}

// The user as either kind of host tells it: the mapped name first, the
// logon name when the server maps none, "" for an anonymous request.
TEST(RequestContext, UserIsRemoteUserElseLogonUser) {
  const struct {
    const char* remote_user;  // null: the host refuses the variable
    const char* logon_user;
    const char* expected;
  } cases[] = {
      {"alice", "DOMAIN\\alice", "alice"},
      {"", "DOMAIN\\bob", "DOMAIN\\bob"},
      {nullptr, "carol", "carol"},
      {"", "", ""},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fake_filter_request filter;
    fake_extension_request extension;
    for (ravlin_test::fake_request* host :
         std::initializer_list<ravlin_test::fake_request*>{&filter, &extension}) {
      if (c.remote_user != nullptr) host->set_variable("REMOTE_USER", c.remote_user);
      if (c.logon_user != nullptr) host->set_variable("LOGON_USER", c.logon_user);
    }
    filter_server_api filter_api(filter.pfc());
    extension_server_api extension_api(extension.ecb());
    EXPECT_EQ(isapi_context(filter_api, 0).user(), c.expected);
    EXPECT_EQ(isapi_context(extension_api, 0).user(), c.expected);
  }
}

// Depth as either kind of host tells it: only "0" (white space around it
// allowed) names the folder alone; absent or anything else, its tree.
TEST(RequestContext, DepthZeroIsTheHeaderZeroAlone) {
  const struct {
    const char* header;  // null: no Depth header
    bool zero;
  } cases[] = {
      {"0", true},   {" 0\t", true}, {"infinity", false}, {"1", false},
      {"00", false}, {"", false},    {nullptr, false},    {"0 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header == nullptr ? "no header" : c.header);
    fake_filter_request filter;
    fake_extension_request extension;
    for (ravlin_test::fake_request* host :
         std::initializer_list<ravlin_test::fake_request*>{&filter, &extension}) {
      if (c.header != nullptr) host->set_variable("HTTP_DEPTH", c.header);
    }
    filter_server_api filter_api(filter.pfc());
    extension_server_api extension_api(extension.ecb());
    EXPECT_EQ(isapi_context(filter_api, 0).depth_zero(), c.zero);
    EXPECT_EQ(isapi_context(extension_api, 0).depth_zero(), c.zero);
  }
}

TEST(RequestContext, AbsentOrEmptyDestinationAsksNoNormalisation) {
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "empty header" : "no header");
    fake_filter_request host;
    if (present) host.set_variable("HTTP_DESTINATION", "");
    filter_server_api api(host.pfc());
    isapi_context context(api, 0);
    EXPECT_EQ(context.destination(), "");
    EXPECT_EQ(host.count_of(call_kind::normalize_url), 0u);
  }
}

TEST(RequestContext, EveryOperationAsksTheHostAgain) {
  fake_filter_request host;
  host.set_variable("REQUEST_METHOD", "MOVE");
  host.set_variable("REMOTE_ADDR", "192.0.2.7");
  host.set_variable("SCRIPT_NAME", "/docs/a.txt");
  host.set_variable("SCRIPT_TRANSLATED", "C:\\site\\docs\\a.txt");
  host.set_variable("HTTP_DESTINATION", "http://h/docs/b.txt");
  filter_server_api api(host.pfc());
  isapi_context context(api, 204);
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(context.status(), 204);
    EXPECT_EQ(context.method(), "MOVE");
    EXPECT_EQ(context.remote_addr(), "192.0.2.7");
    EXPECT_EQ(context.url(), "/docs/a.txt");
    EXPECT_EQ(context.path_translated(), "C:\\site\\docs\\a.txt");
    EXPECT_EQ(context.destination(), "/docs/b.txt");
    EXPECT_EQ(context.method_kind(), method_kind::move);
    EXPECT_EQ(context.url_parts(), std::make_pair(std::string("docs"), std::string("a.txt")));
    EXPECT_EQ(context.destination_parts(),
              std::make_pair(std::string("docs"), std::string("b.txt")));
  }
  // method_kind() and the two *_parts() go through the host as well.
  EXPECT_EQ(host.lookups("REQUEST_METHOD"), 4u);
  EXPECT_EQ(host.lookups("REMOTE_ADDR"), 2u);
  EXPECT_EQ(host.lookups("SCRIPT_NAME"), 4u);
  EXPECT_EQ(host.lookups("SCRIPT_TRANSLATED"), 2u);
  EXPECT_EQ(host.lookups("HTTP_DESTINATION"), 4u);
  EXPECT_EQ(host.count_of(call_kind::normalize_url), 4u);
}

TEST(RequestContext, WorksOverTheExtensionControlBlock) {
  fake_extension_request host;
  host.set_method("copy");
  host.set_path_info("/docs/a.txt");
  host.set_variable("HTTP_DESTINATION", "http://h:81/other/a%41.txt");
  extension_server_api api(host.ecb());
  isapi_context context(api, 0);
  EXPECT_EQ(context.status(), 0);
  EXPECT_EQ(context.method_kind(), method_kind::copy);
  EXPECT_EQ(context.url(), "/docs/a.txt");
  EXPECT_EQ(context.destination(), "/other/aA.txt");
  EXPECT_EQ(host.calls_of(call_kind::normalize_url).at(0).request,
            static_cast<DWORD>(HSE_REQ_NORMALIZE_URL));
}

TEST(RequestContext, MethodKindIgnoresCaseAndNothingElse) {
  const struct {
    const char* method;
    method_kind kind;
  } cases[] = {
      {"MKCOL", method_kind::mkcol},   {"copy", method_kind::copy},  {"Move", method_kind::move},
      {"PUT", method_kind::put},       {"dElEtE", method_kind::del}, {"GET", method_kind::none},
      {"PROPFIND", method_kind::none}, {"", method_kind::none},      {"PU", method_kind::none},
      {"PUTS", method_kind::none},     {" PUT", method_kind::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(method_kind_of(c.method), c.kind);
  }
  // The numbers the operation log and the permission codes build on.
  EXPECT_EQ(static_cast<int>(method_kind::del), 5);
  EXPECT_EQ(static_cast<int>(method_kind::mkcol), 1);
}

}  // namespace
}  // namespace ravlin
