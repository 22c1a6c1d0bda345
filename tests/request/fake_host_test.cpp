// The recording fake host itself: other suites lean on it to tell what the
// module asked of the web server, so its own contract is checked here.
#include "support/fake_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ravlin_test {
namespace {

// Each case is copied into a buffer and decoded in place. A percent sign followed by two hex
// digits, in either case, becomes one byte, and a malformed or cut-off escape such as "%zz", "a%4"
// or "a%" is left as written. In "%%41" the first percent has no two hex digits after it, so it
// stays, and "%41" then decodes, giving "%A".
TEST(FakeHost, DecodesPercentEscapesInPlace) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a%20b", "/a b"}, {"%41%4a%4A", "AJJ"}, {"%zz", "%zz"},   {"a%4", "a%4"},
      {"a%", "a%"},       {"%%41", "%A"},       {"%2F%2f", "//"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // 32 bytes holds the longest input in the table plus its NUL, which strcpy needs.
    char buffer[32];
    std::strcpy(buffer, c.in);
    decode_percent_escapes(buffer);
    EXPECT_STREQ(buffer, c.out);
  }
}

TEST(FakeHost, FilterRecordsResponsesTokensAndAllocations) {
  fake_filter_request host;
  HTTP_FILTER_CONTEXT* pfc = host.pfc();
  char status[] = "200 OK";
  char header[] = "Content-Length: 2\r\n\r\nok";
  // The fake joins the status and header into one response, with "HTTP/1.1 " before the status and
  // CRLF after it, as the next expectation spells out.
  pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, status,
                             reinterpret_cast<ULONG_PTR>(header), 0);
  EXPECT_EQ(host.response(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");

  // The first allocation succeeds. After set_alloc_fails(true) the next one returns null, yet both
  // are recorded, which is why count_of(alloc_mem) is 2 below.
  void* slot = pfc->AllocMem(pfc, 8, 0);
  ASSERT_NE(slot, nullptr);
  host.set_alloc_fails(true);
  EXPECT_EQ(pfc->AllocMem(pfc, 8, 0), nullptr);

  HANDLE token = nullptr;
  int identity = 0;
  // GetUserToken hands back exactly the pointer set here, the address of a local int, so the test
  // compares pointers rather than a real handle.
  host.set_user_token(&identity);
  EXPECT_TRUE(host.auth_complete()->GetUserToken(pfc, &token));
  EXPECT_EQ(token, &identity);
  // After set_user_token_fails the call returns false and leaves the given code as the thread's
  // last error.
  host.set_user_token_fails(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(host.auth_complete()->GetUserToken(pfc, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The status given to send_response comes back unchanged in HttpStatus, even one such as 299
  // outside the common codes.
  EXPECT_EQ(host.send_response(299)->HttpStatus, 299u);

  // Failed calls are counted too: two AllocMem and two GetUserToken calls were made, and one of
  // each failed.
  EXPECT_EQ(host.count_of(call_kind::alloc_mem), 2u);
  EXPECT_EQ(host.count_of(call_kind::get_user_token), 2u);
}

// A size query with a null buffer fails with ERROR_INSUFFICIENT_BUFFER and reports the length plus
// the NUL, so "abc" needs 4. A buffer of exactly that size then succeeds, and an unknown name
// fails with ERROR_INVALID_INDEX.
TEST(FakeHost, ServerVariableProtocolSetsTheLastError) {
  fake_extension_request host;
  host.set_variable("A", "abc");
  EXTENSION_CONTROL_BLOCK* ecb = host.ecb();
  char name[] = "A";
  char missing[] = "B";
  DWORD size = 0;
  EXPECT_FALSE(ecb->GetServerVariable(ecb->ConnID, name, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 4u);
  char buffer[4];
  EXPECT_TRUE(ecb->GetServerVariable(ecb->ConnID, name, buffer, &size));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_FALSE(ecb->GetServerVariable(ecb->ConnID, missing, buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
}

// This is global so that record_completion, a plain callback that gets no test context, can report
// the block and the number of calls it saw.
struct completion_seen {
  EXTENSION_CONTROL_BLOCK* ecb = nullptr;
  int calls = 0;
};
completion_seen seen;

VOID WINAPI record_completion(EXTENSION_CONTROL_BLOCK* ecb, PVOID, DWORD, DWORD) {
  seen.ecb = ecb;
  ++seen.calls;
}

TEST(FakeHost, ExtensionRecordsSupportFunctionsAndRunsTheCompletion) {
  fake_extension_request host;
  EXTENSION_CONTROL_BLOCK* ecb = host.ecb();
  HCONN conn = ecb->ConnID;

  HSE_SEND_HEADER_EX_INFO header{};
  header.pszStatus = "404 Not Found";
  header.cchStatus = 13;
  header.pszHeader = "";
  header.cchHeader = 0;
  header.fKeepConn = FALSE;
  // cchStatus 13 is the length of "404 Not Found". With an empty header, the recorded response is
  // only the status line followed by the body.
  ecb->ServerSupportFunction(conn, HSE_REQ_SEND_RESPONSE_HEADER_EX, &header, nullptr, nullptr);
  char body[] = "404 Not Found\n";
  DWORD length = 14;
  // written() holds only the WriteClient bytes, while response() holds the status line and the
  // body together.
  ecb->WriteClient(conn, body, &length, 0);
  EXPECT_EQ(host.written(), "404 Not Found\n");
  EXPECT_EQ(host.response(), "HTTP/1.1 404 Not Found\r\n404 Not Found\n");

  // With no completion registered yet, run_completion reports false; HSE_REQ_IO_COMPLETION then
  // registers record_completion.
  EXPECT_FALSE(host.run_completion());
  ecb->ServerSupportFunction(conn, HSE_REQ_IO_COMPLETION,
                             reinterpret_cast<LPVOID>(&record_completion), nullptr, nullptr);
  HSE_EXEC_URL_INFO exec{};
  exec.dwExecUrlFlags = HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR;
  EXPECT_TRUE(ecb->ServerSupportFunction(conn, HSE_REQ_EXEC_URL, &exec, nullptr, nullptr));
  // From here on exec URL calls return false. Both calls are recorded with what they returned,
  // which the checks at the end compare.
  host.set_exec_url_fails();
  EXPECT_FALSE(ecb->ServerSupportFunction(conn, HSE_REQ_EXEC_URL, &exec, nullptr, nullptr));

  HSE_EXEC_URL_STATUS status{};
  host.set_exec_url_status(204);
  EXPECT_TRUE(
      ecb->ServerSupportFunction(conn, HSE_REQ_GET_EXEC_URL_STATUS, &status, nullptr, nullptr));
  EXPECT_EQ(status.uHttpStatusCode, 204);
  // A failed status query must leave the caller's structure untouched, which the zeroed status
  // code shows.
  host.set_exec_url_status_fails();
  HSE_EXEC_URL_STATUS untouched{};
  EXPECT_FALSE(
      ecb->ServerSupportFunction(conn, HSE_REQ_GET_EXEC_URL_STATUS, &untouched, nullptr, nullptr));
  EXPECT_EQ(untouched.uHttpStatusCode, 0);

  // Reset so that only the call made by run_completion is counted.
  seen = completion_seen{};
  EXPECT_TRUE(host.run_completion());
  EXPECT_EQ(seen.ecb, ecb);
  EXPECT_EQ(seen.calls, 1);

  const auto sent = host.calls_of(call_kind::send_response_header);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, "404 Not Found");
  EXPECT_EQ(sent[0].status_length, 13u);
  EXPECT_FALSE(sent[0].keep_alive);
  const auto executed = host.calls_of(call_kind::exec_url);
  ASSERT_EQ(executed.size(), 2u);
  // The zero initialisation left every pointer field of the exec request null, and the fake
  // records each one as a null flag rather than keeping the pointer.
  EXPECT_TRUE(executed[0].exec_url.url_null && executed[0].exec_url.method_null &&
              executed[0].exec_url.child_headers_null && executed[0].exec_url.user_info_null &&
              executed[0].exec_url.entity_null);
  EXPECT_EQ(executed[0].exec_url.flags,
            static_cast<DWORD>(HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR));
  EXPECT_TRUE(executed[0].returned);
  EXPECT_FALSE(executed[1].returned);
}

}  // namespace
}  // namespace ravlin_test
