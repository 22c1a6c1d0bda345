// The Apache bridge's pieces that need no httpd.
#include "bridge_util.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace isapi_bridge {
namespace {

// answer_variable follows the server-variable size protocol. When the buffer is null or too small,
// it fails with ERROR_INSUFFICIENT_BUFFER and writes the needed size, which is the value's length
// plus one. For "abc" that is 3 + 1 = 4.
TEST(AnswerVariable, SizeProtocol) {
  DWORD size = 0;
  EXPECT_FALSE(answer_variable("abc", nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 4u);  // the value and its NUL

  // Three bytes hold at most "ab" and its NUL, one short of "abc", so the call still fails and
  // reports 4.
  char small[3];
  size = sizeof(small);
  EXPECT_FALSE(answer_variable("abc", small, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 4u);

  char exact[4];
  size = sizeof(exact);
  // A buffer of exactly the reported size succeeds, and the size stays at the bytes written,
  // terminator included.
  EXPECT_TRUE(answer_variable("abc", exact, &size));
  EXPECT_STREQ(exact, "abc");
  EXPECT_EQ(size, 4u);

  size = sizeof(exact);
  // A null value is refused with ERROR_INVALID_INDEX whatever the buffer, not through the size
  // protocol.
  EXPECT_FALSE(answer_variable(nullptr, exact, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));

  size = 0;  // an empty value still needs its NUL
  EXPECT_FALSE(answer_variable("", nullptr, &size));
  EXPECT_EQ(size, 1u);
}

// normalize_url works in place on a writable copy. A refusal must return false and leave the text
// exactly as given, so the check compares against the input when expected is null.
TEST(NormalizeUrl, Cases) {
  struct Case {
    const char* input;
    const char* expected;  // null: refused, text unchanged
  };
  // Traces: "%20" becomes a space. "//" and "./" collapse and "b/.." removes b, giving /docs/a/c.
  // "/.." and the decoded "%2e%2e" pair would climb above the root, so both are refused. A scheme
  // and host prefix is kept while its path is normalised. '+' stays '+'. A bad, cut or
  // NUL-decoding escape is refused.
  const Case cases[] = {
      {"/docs/a%20b.txt", "/docs/a b.txt"},
      {"/docs//a/./b/../c", "/docs/a/c"},
      {"/docs/sub/", "/docs/sub/"},
      {"/", "/"},
      {"/a/..", "/"},
      {"/..", nullptr},
      {"/a/%2e%2e/%2E%2E/b", nullptr},
      {"http://host:8080/docs/x/../a%41", "http://host:8080/docs/aA"},
      {"http://host", "http://host"},
      {"2024-01-02%2012%3A00", "2024-01-02 12:00"},
      {"a+b", "a+b"},
      {"bad%zz", nullptr},
      {"cut%0", nullptr},
      {"nul%00byte", nullptr},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string buffer = c.input;
    // std::string keeps a NUL at index size(), so &buffer[0] is a valid terminated array even for
    // the empty case.
    const bool ok = normalize_url(&buffer[0]);
    EXPECT_EQ(ok, c.expected != nullptr) << c.input;
    EXPECT_STREQ(buffer.c_str(), c.expected ? c.expected : c.input) << c.input;
  }
}

// Only exactly three leading digits ending at a space or the end of text count. A fourth digit, no
// digits, a value below 100 or a null pointer each give 0.
TEST(StatusCode, Cases) {
  EXPECT_EQ(status_code_of("500 Internal Server Error"), 500);
  EXPECT_EQ(status_code_of("200 OK"), 200);
  EXPECT_EQ(status_code_of("204"), 204);
  EXPECT_EQ(status_code_of("2000 OK"), 0);
  EXPECT_EQ(status_code_of("OK"), 0);
  EXPECT_EQ(status_code_of("099 x"), 0);
  EXPECT_EQ(status_code_of(nullptr), 0);
}

// The same answer cut at every position gives the same headers and body.
TEST(ResponseHead, EveryChunkBoundary) {
  // Two headers, the blank line, then the 5-byte body "<a/>\n". The cut runs from 0 to the full
  // length, so splits inside each "\r\n" and the blank line are all tried.
  const std::string answer =
      "Content-Type: text/xml;charset=utf-8\r\nContent-Length: 5\r\n\r\n<a/>\n";
  for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
    // A fresh parser per cut, because response_head carries partly seen header text from one feed
    // to the next.
    response_head head;
    // feed returns only bytes past the header block, so the two results joined must rebuild the
    // body exactly.
    std::string body = head.feed(answer.data(), cut);
    body += head.feed(answer.data() + cut, answer.size() - cut);
    ASSERT_TRUE(head.complete()) << cut;
    ASSERT_EQ(head.headers().size(), 2u) << cut;
    // The name keeps its case, and the value comes back without the space after the colon.
    EXPECT_EQ(head.headers()[0].first, "Content-Type");
    EXPECT_EQ(head.headers()[0].second, "text/xml;charset=utf-8");
    EXPECT_EQ(head.headers()[1].second, "5");
    EXPECT_EQ(body, "<a/>\n") << cut;
  }
}

TEST(ResponseHead, EmptyBlockAndUnfinishedBlock) {
  response_head empty;
  // "\r\nbody" is 6 bytes. The leading CRLF is itself the blank line, so the block is empty and
  // everything after it is body.
  EXPECT_EQ(empty.feed("\r\nbody", 6), "body");
  EXPECT_TRUE(empty.headers().empty());

  response_head open;
  // 13 is the whole of "X-A: 1\r\nX-B:2". The last line has no CRLF yet, so nothing is returned
  // and the block stays open.
  EXPECT_EQ(open.feed("X-A: 1\r\nX-B:2", 13), "");
  EXPECT_FALSE(open.complete());
  // finish takes the pending line as the last header, even with no space after the colon. From
  // then on, feed passes its bytes straight through as body.
  open.finish();
  ASSERT_EQ(open.headers().size(), 2u);
  EXPECT_EQ(open.headers()[1].second, "2");
  EXPECT_EQ(open.feed("rest", 4), "rest");
}

// The HTTP_ prefix is dropped, each '_' becomes '-', and each word is capitalised with the rest
// lower case, so HTTP_X_STUB_PROBE gives X-Stub-Probe. A bare prefix or a name without it gives
// "".
TEST(HeaderOfVariable, Cases) {
  EXPECT_EQ(header_of_variable("HTTP_DESTINATION"), "Destination");
  EXPECT_EQ(header_of_variable("HTTP_X_STUB_PROBE"), "X-Stub-Probe");
  EXPECT_EQ(header_of_variable("HTTP_"), "");
  EXPECT_EQ(header_of_variable("REQUEST_METHOD"), "");
}

TEST(Tokens, LocalAccountsAndTheProcess) {
  RAVLIN_ACCESS_TOKEN token{};
  // A local account yields its uid, gid and at least one group. An unknown or empty name fails.
  ASSERT_TRUE(token_for_account("root", &token));
  EXPECT_EQ(token.uid, 0u);
  EXPECT_EQ(token.gid, 0u);
  EXPECT_GE(token.group_count, 1u);
  EXPECT_FALSE(token_for_account("no-such-user-xyz", &token));
  EXPECT_FALSE(token_for_account("", &token));

  token_for_process(&token);
  EXPECT_EQ(token.uid, static_cast<DWORD>(geteuid()));
  EXPECT_EQ(token.gid, static_cast<DWORD>(getegid()));
  // The process's own identity needs no privilege; any other account does.
  EXPECT_TRUE(is_process_identity(token));
  // The uid is changed and then restored before the group step, so each expectation tests a single
  // difference.
  token.uid += 1;
  EXPECT_FALSE(is_process_identity(token));
  token.uid -= 1;
  // With both ids restored, one extra group (4242) is enough to fail the match, so the group list
  // takes part in the comparison.
  token.groups[token.group_count++] = 4242;
  EXPECT_FALSE(is_process_identity(token));
}

// The key must stand on its own: a '#' line is skipped, and SYS_UID_MIN does not count for
// UID_MIN. Tabs and spaces separate key and value. A non-number, a missing key or a missing file
// gives 1000.
TEST(MinUid, FromLoginDefs) {
  const struct {
    const char* label;
    const char* text;  // null: no file at all
    const char* key;
    unsigned expected;
  } cases[] = {
      {"set", "# comment\nUID_MIN\t\t 500\nUID_MAX 60000\n", "UID_MIN", 500},
      {"commented out", "#UID_MIN 500\n", "UID_MIN", 1000},
      {"longer key", "SYS_UID_MIN 100\n", "UID_MIN", 1000},
      {"not a number", "UID_MIN lots\n", "UID_MIN", 1000},
      {"no file", nullptr, "UID_MIN", 1000},
      {"the group floor apart", "UID_MIN 500\nGID_MIN 2000\n", "GID_MIN", 2000},
      {"no group floor", "UID_MIN 500\n", "GID_MIN", 1000},
  };
  // mkstemp fills in the XXXXXX and creates the file. Only the name is used, so the descriptor is
  // closed at once.
  char path[] = "/tmp/login-defs-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const auto& c : cases) {
    if (c.text != nullptr) {
      // The temporary ofstream truncates, writes and closes within this statement, before the file
      // is read.
      std::ofstream(path) << c.text;
    } else {
      // Removing the file gives the no-file case. The next case with text creates it again.
      unlink(path);
    }
    EXPECT_EQ(minimum_of_login_defs(path, c.key), c.expected) << c.label;
  }
  unlink(path);
}

// System groups (disk 6, adm 4, users 100, docker 999) never pass into a
// mirrored request's identity; the account's own groups and its primary
// group do.
TEST(MinGid, GroupsBelowTheFloorAreDropped) {
  RAVLIN_ACCESS_TOKEN token{};
  token.uid = 1001;
  token.gid = 1001;
  const DWORD groups[] = {1001, 6, 4, 100, 999, 1000, 2000};
  token.group_count = sizeof groups / sizeof groups[0];
  std::copy(std::begin(groups), std::end(groups), token.groups);
  // Survivors keep their order, so the result is compared as a sequence: 1001, 1000, 2000.
  drop_groups_below(&token, 1000);
  EXPECT_EQ(std::vector<DWORD>(token.groups, token.groups + token.group_count),
            (std::vector<DWORD>{1001, 1000, 2000}));
  token.gid = 100;  // the primary group is the account's own floor check, not this one
  token.groups[token.group_count++] = 100;
  // With gid set to 100, the appended 100 survives (1001, 1000, 2000, 100 = 4): a group equal to
  // token.gid is kept whatever the floor.
  drop_groups_below(&token, 1000);
  EXPECT_EQ(token.group_count, 4u);
}

// The thread's file-system identity as the kernel holds it, per thread.
TEST(ThreadIdentity, SeesASwitchOfTheCallingThreadOnly) {
  const thread_identity before = current_thread_identity();
  // The file-system ids start equal to the effective ids.
  EXPECT_EQ(before.fsuid, static_cast<unsigned>(geteuid()));
  EXPECT_EQ(before.fsgid, static_cast<unsigned>(getegid()));
  // Without root, a switch to another user would not take effect, so only the first half runs.
  if (geteuid() != 0) GTEST_SKIP() << "switching needs root";
  thread_identity seen_by_other_thread;
  std::thread([&] {
    // The raw syscall changes only the calling thread's fsuid, and that thread ends straight
    // after.
    syscall(SYS_setfsuid, 65534);
    seen_by_other_thread = current_thread_identity();
  }).join();
  EXPECT_EQ(seen_by_other_thread.fsuid, 65534u);
  EXPECT_NE(seen_by_other_thread, before);
  // The main thread still sees its earlier identity, so the read is per thread, not per process.
  EXPECT_EQ(current_thread_identity(), before);
}

}  // namespace
}  // namespace isapi_bridge
