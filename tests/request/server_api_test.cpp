// server_api over the filter context and the extension control block,
// driven by the recording fake host.
#include "request/server_api.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_host.h"

namespace ravlin {
namespace {

using ravlin_test::call_kind;
using ravlin_test::fake_extension_request;
using ravlin_test::fake_filter_request;
using ravlin_test::fake_request;

// A value that fits the first buffer takes one call; a longer one (a URL
// or path of kilobytes) is fetched again into a buffer of the size the host
// reported, and read whole.
TEST(RequestFilterApi, VariablesOfAnyLengthAreReadWhole) {
  // The cases sit around the first 2048-byte buffer. Up to 2047 bytes plus the NUL fits in one
  // call. 2048 bytes needs 2049, so a second call is made with exactly length+1; for 5000 bytes
  // that second size_in is 5001.
  const struct {
    std::size_t length;
    std::size_t calls;
  } cases[] = {{0, 1}, {1, 1}, {2047, 1}, {2048, 2}, {5000, 2}, {70000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("value of " + std::to_string(c.length) + " bytes");
    fake_filter_request host;
    const std::string value(c.length, 'v');
    host.set_variable("HTTP_X", value);
    filter_server_api api(host.pfc());
    EXPECT_EQ(api.server_variable("HTTP_X"), value);
    ASSERT_EQ(host.calls().size(), c.calls);
    // The filter side always passes its 2048-byte buffer on the first call, never a bare size
    // query.
    EXPECT_TRUE(host.calls()[0].buffer_given);
    EXPECT_EQ(host.calls()[0].size_in, 2048u);
    if (c.calls == 2) {
      EXPECT_EQ(host.calls()[1].size_in, c.length + 1);
    }
  }
}

// A host that keeps asking for more, refuses the second read or reports a
// size beyond reason gives "" after a bounded number of calls.
TEST(RequestFilterApi, AVariableTheHostNeverHandsOverReadsAsEmpty) {
  // The hook runs before the fake answers. The first lookup reports the 3000-byte size, then the
  // hook's second run refuses the name, so the retry fails and the result is "" after exactly two
  // calls.
  fake_filter_request refusing;
  refusing.set_variable("HTTP_X", std::string(3000, 'v'));
  int refusals = 0;
  refusing.set_on_lookup("HTTP_X", [&] {
    if (++refusals == 2) refusing.set_variable_refused("HTTP_X", ERROR_INVALID_INDEX);
  });
  filter_server_api api(refusing.pfc());
  EXPECT_EQ(api.server_variable("HTTP_X"), "");
  EXPECT_EQ(refusing.calls().size(), 2u);

  fake_filter_request growing;
  int lookups = 0;
  // Each lookup makes the value 1000 bytes longer before it is answered, so every retry's buffer
  // is too small again; the API gives up with "" after four calls.
  growing.set_on_lookup(
      "HTTP_X", [&] { growing.set_variable("HTTP_X", std::string(3000 + 1000 * ++lookups, 'v')); });
  filter_server_api growing_api(growing.pfc());
  EXPECT_EQ(growing_api.server_variable("HTTP_X"), "");
  EXPECT_EQ(growing.calls().size(), 4u);

  fake_filter_request huge;
  // The size reported for a value of variable_size_limit bytes is refused after the first call,
  // with no fetch into a larger buffer.
  huge.set_variable("HTTP_X", std::string(filter_server_api::variable_size_limit, 'v'));
  filter_server_api huge_api(huge.pfc());
  EXPECT_EQ(huge_api.server_variable("HTTP_X"), "");
  EXPECT_EQ(huge.calls().size(), 1u);
}

TEST(RequestFilterApi, NamedOperationsReadTheirVariables) {
  fake_filter_request host;
  host.set_variable("REQUEST_METHOD", "MKCOL");
  host.set_variable("SCRIPT_NAME", "/docs/a");
  filter_server_api api(host.pfc());
  EXPECT_EQ(api.request_method(), "MKCOL");
  EXPECT_EQ(api.script_name(), "/docs/a");
  // A name the host does not know reads as "".
  EXPECT_EQ(api.server_variable("NOT_KNOWN"), "");
}

// SCRIPT_TRANSLATED is used when it is non-empty. When it is empty or absent, PATH_TRANSLATED is
// read instead, and the lookup count shows PATH_TRANSLATED is not asked for at all in the first
// case.
TEST(RequestFilterApi, PathTranslatedFallsBackToPathTranslated) {
  const struct {
    const char* label;
    const char* script_translated;  // null: not set
    std::string expected;
    std::size_t path_translated_lookups;
  } cases[] = {
      {"script translated set", "C:\\site\\a.txt", "C:\\site\\a.txt", 0},
      {"script translated empty", "", "C:\\other\\a.txt", 1},
      {"script translated absent", nullptr, "C:\\other\\a.txt", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_filter_request host;
    if (c.script_translated != nullptr) host.set_variable("SCRIPT_TRANSLATED", c.script_translated);
    host.set_variable("PATH_TRANSLATED", "C:\\other\\a.txt");
    filter_server_api api(host.pfc());
    EXPECT_EQ(api.path_translated(), c.expected);
    EXPECT_EQ(host.lookups("PATH_TRANSLATED"), c.path_translated_lookups);
  }
  // A long physical path is read whole, not taken for absent.
  fake_filter_request host;
  // 3000 bytes overflows the first 2048-byte buffer, so SCRIPT_TRANSLATED takes a second call; the
  // result must still be that value and not the fallback.
  host.set_variable("SCRIPT_TRANSLATED", std::string(3000, 's'));
  host.set_variable("PATH_TRANSLATED", "C:\\p");
  filter_server_api api(host.pfc());
  EXPECT_EQ(api.path_translated(), std::string(3000, 's'));
}

// The extension side first asks for the size with no buffer and size 0, then fetches into a buffer
// of exactly the reported size: 10001 for 10000 bytes.
TEST(RequestExtensionApi, AsksForTheSizeThenFetchesIntoAnExactBuffer) {
  fake_extension_request host;
  const std::string value(10000, 'q');  // far beyond any fixed buffer
  host.set_variable("HTTP_LONG", value);
  extension_server_api api(host.ecb());
  EXPECT_EQ(api.server_variable("HTTP_LONG"), value);
  ASSERT_EQ(host.calls().size(), 2u);
  EXPECT_FALSE(host.calls()[0].buffer_given);
  EXPECT_EQ(host.calls()[0].size_in, 0u);
  EXPECT_TRUE(host.calls()[1].buffer_given);
  EXPECT_EQ(host.calls()[1].size_in, value.size() + 1);
}

// If the size query fails, whether for an unknown name or for ERROR_ACCESS_DENIED, that is one
// call and no fetch. If only the buffered fetch is refused, the size query succeeds and the fetch
// fails, which is two calls. Every case gives "".
TEST(RequestExtensionApi, RefusedLookupsReadAsEmpty) {
  const struct {
    const char* label;
    bool set;
    DWORD error;
    fake_request::refuse_when when;
    std::size_t calls;
  } cases[] = {
      {"unknown name", false, 0, fake_request::refuse_when::always, 1},
      {"size query fails otherwise", true, ERROR_ACCESS_DENIED, fake_request::refuse_when::always,
       1},
      {"fetch fails", true, ERROR_ACCESS_DENIED, fake_request::refuse_when::with_buffer, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_extension_request host;
    if (c.set) {
      host.set_variable("HTTP_X", "value");
      host.set_variable_refused("HTTP_X", c.error, c.when);
    }
    extension_server_api api(host.ecb());
    EXPECT_EQ(api.server_variable("HTTP_X"), "");
    EXPECT_EQ(host.lookups("HTTP_X"), c.calls);
  }
}

// These come from the control block's own fields. script_name returns the path info, not the
// SCRIPT_NAME variable, and the count shows no server variable is asked for.
TEST(RequestExtensionApi, NamedOperationsReadTheControlBlock) {
  fake_extension_request host;
  host.set_method("PUT");
  host.set_path_info("/docs/a b.txt");
  host.set_path_translated("C:\\site\\docs\\a b.txt");
  host.set_variable("SCRIPT_NAME", "/not/this");
  extension_server_api api(host.ecb());
  EXPECT_EQ(api.request_method(), "PUT");
  EXPECT_EQ(api.script_name(), "/docs/a b.txt");
  EXPECT_EQ(api.path_translated(), "C:\\site\\docs\\a b.txt");
  EXPECT_EQ(host.count_of(call_kind::get_server_variable), 0u);
}

// These overloads let the template build either API from its fake without knowing which host
// pointer that API takes.
HTTP_FILTER_CONTEXT* host_record(fake_filter_request& host) { return host.pfc(); }
EXTENSION_CONTROL_BLOCK* host_record(fake_extension_request& host) { return host.ecb(); }

// Both implementations hand the string's own buffer to the host and return
// its text up to the first NUL.
template <typename Fake, typename Api>
void check_normalize_url(DWORD request_code) {
  Fake host;
  Api api(host_record(host));

  // An empty URL returns "" without asking the host.
  std::string empty;
  EXPECT_EQ(api.normalize_url(empty), "");
  EXPECT_EQ(host.count_of(call_kind::normalize_url), 0u);

  std::string url = "/docs/a%20b%41";
  // The pointer is kept to prove the host rewrote the string's own buffer rather than the string
  // being given a new one.
  const char* buffer = url.data();
  EXPECT_EQ(api.normalize_url(url), "/docs/a bA");
  EXPECT_EQ(url.data(), buffer);
  EXPECT_STREQ(url.c_str(), "/docs/a bA");  // rewritten in place
  const auto calls = host.calls_of(call_kind::normalize_url);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request, request_code);
  // The recorded data is the text as it stood before the host decoded it.
  EXPECT_EQ(calls[0].data, "/docs/a%20b%41");
  EXPECT_EQ(calls[0].arg1, 0u);
  EXPECT_EQ(calls[0].arg2, 0u);

  // A decoded NUL ends the result although the string keeps its length.
  std::string with_nul = "/a%00b";
  // "%00" decodes to a NUL, so the result stops at "/a".
  EXPECT_EQ(api.normalize_url(with_nul), "/a");
}

TEST(RequestFilterApi, NormalizeUrlRewritesTheBufferInPlace) {
  check_normalize_url<fake_filter_request, filter_server_api>(SF_REQ_NORMALIZE_URL);
}

TEST(RequestExtensionApi, NormalizeUrlRewritesTheBufferInPlace) {
  check_normalize_url<fake_extension_request, extension_server_api>(HSE_REQ_NORMALIZE_URL);
}

// Nothing is cached: each call reads the current value, so a changed variable or path info shows
// at once.
TEST(RequestExtensionApi, EveryCallAsksTheHostAgain) {
  fake_extension_request host;
  host.set_variable("REMOTE_ADDR", "10.0.0.1");
  extension_server_api api(host.ecb());
  EXPECT_EQ(api.server_variable("REMOTE_ADDR"), "10.0.0.1");
  host.set_variable("REMOTE_ADDR", "10.0.0.2");
  EXPECT_EQ(api.server_variable("REMOTE_ADDR"), "10.0.0.2");
  host.set_path_info("/second");
  EXPECT_EQ(api.script_name(), "/second");
}

}  // namespace
}  // namespace ravlin
