/*
 * Drives the built module through fake hosts in its two modes and checks the outcome: the rows of
 * the operation log, the calls the module made to the host, and the files in the rule's targets.
 * In filter mode each request first gets the authentication notification, where the module checks
 * it against the rules and keeps the user's token, then the send-response notification, where a
 * 2xx status is replicated into the targets. In extension mode HttpExtensionProc checks the
 * request, asks the host to execute it and replicates in the completion callback once the host
 * reports a status. Each fixture starts a fresh module, and tests that change the settings start
 * another one.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "platform/directory.h"

namespace {

using ravlin_test::call_kind;
using ravlin_test::fake_extension_request;
using ravlin_test::fake_filter_request;
using ravlin_test::forbidden_response;
using ravlin_test::forbidding_settings;
using ravlin_test::user_token;

// rows() joins the columns with single spaces, so status 201, code 0 and an empty message give
// "PUT /docs/a/b.txt 201 0 " with a trailing space.
const std::string put_row = "PUT /docs/a/b.txt 201 0 ";
// The HTTP status is 0 because the move is refused before it runs; the destination belongs to the
// rule other, not docs.
const std::string move_refused_row =
    "MOVE /docs/a/b.txt 0 13002 Cannot move files beyond the destination('/docs/a/b.txt' -> "
    "'/other/b.txt')";

// The lines the module asked the host to log about a request.
std::vector<std::string> log_lines(const ravlin_test::fake_request& request) {
  // Hosts that take log lines get them through other_support_function: filter mode with
  // SF_REQ_LOG_LINE, extension mode with HSE_APPEND_LOG_PARAMETER, so both codes are collected.
  std::vector<std::string> lines;
#if defined(SF_REQ_LOG_LINE)
  for (const auto& call : request.calls_of(call_kind::other_support_function)) {
    if (call.request == static_cast<DWORD>(SF_REQ_LOG_LINE) ||
        call.request == HSE_APPEND_LOG_PARAMETER) {
      lines.push_back(call.data);
    }
  }
#else
  (void)request;  // hosts on Windows take no such lines
#endif
  return lines;
}

#if defined(SF_REQ_LOG_LINE)
// Where log lines are not taken, log_lines is always empty and this vector is empty too, so the
// same comparison holds on every platform.
const std::vector<std::string> move_refused_line = {
    "refused: rule docs, MOVE /docs/a/b.txt, code 13002 (MOVE beyond its rule refused): Cannot "
    "move files beyond the destination('/docs/a/b.txt' -> '/other/b.txt')"};
#else
const std::vector<std::string> move_refused_line;
#endif

// ---- Filter mode -------------------------------------------------------------

class FilterMode : public ravlin_test::site_test {
 protected:
  // Each filter test starts with the two-rule site; tests that need other settings terminate the
  // filter and start again.
  void SetUp() override { start(false); }

  // Hands the fake connection's filter context and the notification's record straight to the
  // module's filter entry point and returns its verdict.
  DWORD notify(fake_filter_request& request, DWORD notification, void* record) {
    return module().HttpFilterProc(request.pfc(), notification, record);
  }
  DWORD auth_complete(fake_filter_request& request) {
    return notify(request, SF_NOTIFY_AUTH_COMPLETE, request.auth_complete());
  }
  DWORD send_response(fake_filter_request& request, DWORD status) {
    return notify(request, SF_NOTIFY_SEND_RESPONSE, request.send_response(status));
  }

  // The test process's own identity, so the replication runs with the rights the test already has.
  user_token token_;
};

TEST_F(FilterMode, PermittedPutIsMirroredIntoEveryTarget) {
  fake_filter_request request;
  put_request(request);
  request.set_user_token(token_.get());
  // NEXT_NOTIFICATION here means the check passed and the request goes on to the host.
  ASSERT_EQ(auth_complete(request), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
  const auto alloc = request.calls_of(call_kind::alloc_mem);
  ASSERT_EQ(alloc.size(), 1u);
  // During authentication the module makes exactly one host allocation, of 8 bytes.
  EXPECT_EQ(alloc[0].size_in, 8u);
  EXPECT_TRUE(rows().empty());  // a passed check writes nothing

  // Replication happens at the response, with the status the host answers the client with.
  ASSERT_EQ(send_response(request, 201), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
  EXPECT_TRUE(mirrored("t1"));
  EXPECT_TRUE(mirrored("t2"));
  EXPECT_EQ(rows(), std::vector<std::string>{put_row});
  EXPECT_EQ(request.count_of(call_kind::send_response_header), 0u);
  EXPECT_TRUE(log_lines(request).empty());  // only refusals and failures are told
}

TEST_F(FilterMode, MoveAcrossRulesIsRefusedBeforeExecution) {
  fake_filter_request request;
  move_across_rules(request);
  request.set_user_token(token_.get());
  // A move from docs into other is refused at authentication: the connection is finished with a
  // 500 and an empty body, and nothing reaches the targets.
  EXPECT_EQ(auth_complete(request), DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
  ravlin_test::expect_refusal(request, false);
  EXPECT_EQ(request.response(), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(rows(), std::vector<std::string>{move_refused_row});
  EXPECT_EQ(log_lines(request), move_refused_line);
}

TEST_F(FilterMode, FailedReplicationReplacesTheResponse) {
  // Removing t1/a makes creating t1/a/b.txt fail in the first target, while t2/a is still there.
  std::filesystem::remove_all(dir().path() / "t1" / "a");
  fake_filter_request request;
  put_request(request);
  request.set_user_token(token_.get());
  ASSERT_EQ(auth_complete(request), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
  EXPECT_EQ(send_response(request, 201), DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
  ravlin_test::expect_refusal(request, false);
  EXPECT_FALSE(mirrored("t2"));  // the first failure ends the replication
  // The target as the settings name it (the folder, then "/t1"), the
  // platform's separator, the relative path as the URL gave it.
  EXPECT_EQ(rows(),
            std::vector<std::string>{"PUT /docs/a/b.txt 201 22005 Could not create a "
                                     "file('" +
                                     server_file() + "' -> '" + dir().path().string() + "/t1" +
                                     ravlin_platform::path_separator + "a/b.txt')"});
#if defined(SF_REQ_LOG_LINE)
  ASSERT_EQ(log_lines(request).size(), 1u);
  // rfind with position 0 only matches at the start, so this checks the line's prefix.
  EXPECT_EQ(log_lines(request)[0].rfind("mirror failed: rule docs, PUT /docs/a/b.txt, status 201, "
                                        "code 22005 (PUT failed in a target): Could not create",
                                        0),
            0u);
#endif
}

// With refusal="403" a refused request is answered 403 with one line that
// names the rule and why; a failed mirror is still a failure (500).
TEST_F(FilterMode, RefusalsAnswer403WhenTheSettingsSaySo) {
  // start replaces the module with a fresh instance in a new folder, so the log below starts
  // empty.
  module().TerminateFilter(0);
  start(false, forbidding_settings().c_str());
  fake_filter_request refused;
  move_across_rules(refused);
  refused.set_user_token(token_.get());
  EXPECT_EQ(auth_complete(refused), DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
  // The 403 body names the rule, docs, and the reason the move was refused.
  EXPECT_EQ(refused.response(), forbidden_response("docs: MOVE beyond its rule refused"));
  EXPECT_EQ(rows(), std::vector<std::string>{move_refused_row});

  // With refusal 403 a failed replication is still answered 500, unlike a refusal.
  std::filesystem::remove_all(dir().path() / "t1" / "a");
  fake_filter_request failed;
  put_request(failed);
  failed.set_user_token(token_.get());
  ASSERT_EQ(auth_complete(failed), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
  EXPECT_EQ(send_response(failed, 201), DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
  ravlin_test::expect_refusal(failed, false);
}

// A misspelled <permission> refuses every change of its rule, with rows
// that name the mistake; reads and the other rule are served as before.
TEST_F(FilterMode, ARuleWithAMistakeRefusesEveryChange) {
  module().TerminateFilter(0);
  std::string text = forbidding_settings();
  // Only the first <permission, the one in docs, is misspelled; the 11 characters replaced are
  // "<permission".
  text.replace(text.find("<permission"), 11, "<permision");  // in the rule docs
  start(false, text.c_str());
  for (const char* method : {"PUT", "DELETE", "MKCOL", "COPY", "MOVE"}) {
    SCOPED_TRACE(method);
    fake_filter_request request;
    put_request(request);
    request.set_variable("REQUEST_METHOD", method);
    request.set_variable("HTTP_DESTINATION", "/docs/a/c.txt");
    request.set_user_token(token_.get());
    EXPECT_EQ(auth_complete(request), DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
    EXPECT_EQ(request.response(),
              forbidden_response("docs: " + std::string(method) +
                                 " not permitted (a mistake in the rule's settings; the server's "
                                 "error log names it)"));
  }
  // One row per refused method, five in all, each with the same Detail.
  const std::vector<std::string> details = select("Detail");
  ASSERT_EQ(details.size(), 5u);
  for (const std::string& detail : details) {
    EXPECT_EQ(detail, dir().file("ravlin.setting") +
                          ":7:5: unknown element <permision> (did you mean permission?): rule "
                          "docs refuses every change until this is fixed");
  }
  // A GET in docs and a PUT in other both pass the check: the broken rule blocks only changes, and
  // only its own.
  for (const char* url : {"/docs/a/b.txt", "/other/a/b.txt"}) {
    fake_filter_request passed;
    put_request(passed);
    passed.set_variable("SCRIPT_NAME", url);
    if (std::string(url) == "/docs/a/b.txt") passed.set_variable("REQUEST_METHOD", "GET");
    passed.set_user_token(token_.get());
    EXPECT_EQ(auth_complete(passed), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION}) << url;
  }
}

TEST_F(FilterMode, ReplicatesOnlySuccessStatuses) {
  const struct {
    DWORD status;
    bool replicated;
  } cases[] = {{199, false}, {200, true}, {299, true}, {300, false}, {404, false}};
  std::size_t expected_rows = 0;
  for (const auto& c : cases) {
    fake_filter_request request;
    put_request(request);
    request.set_user_token(token_.get());
    ASSERT_EQ(auth_complete(request), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
    // The log persists across cases, so the expected count grows only with the replicated ones: 0,
    // 1, 2, 2, 2.
    EXPECT_EQ(send_response(request, c.status), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION}) << c.status;
    if (c.replicated) ++expected_rows;
    EXPECT_EQ(rows().size(), expected_rows) << c.status;
  }
}

TEST_F(FilterMode, NoIdentityMeansNoReplication) {
  const struct {
    const char* label;
    bool auth_complete_runs;
    bool alloc_fails;
    bool token_fails;
    bool null_token;
    bool refused_at_auth;
  } cases[] = {
      {"no token slot", false, false, false, false, false},
      {"AllocMem fails", true, true, false, false, true},
      {"GetUserToken fails", true, false, true, false, true},
      {"a null token", true, false, false, true, false},
  };
  // The log is shared by all cases, so the two refusals at authentication leave 1 and then 2 rows.
  std::size_t refused_rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_filter_request request;
    put_request(request);
    request.set_alloc_fails(c.alloc_fails);
    if (c.token_fails) {
      request.set_user_token_fails();
    } else {
      request.set_user_token(c.null_token ? nullptr : token_.get());
    }
    if (c.auth_complete_runs) {
      const DWORD result = auth_complete(request);
      if (c.refused_at_auth) {
        // Refused before it runs, with a row that says why.
        EXPECT_EQ(result, DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
        ravlin_test::expect_refusal(request, false);
        ASSERT_EQ(rows().size(), ++refused_rows);
        EXPECT_EQ(rows().back(),
                  "PUT /docs/a/b.txt 0 22005 Could not act as the request's user((anonymous))");
        continue;
      }
      ASSERT_EQ(result, DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
    }
    // Refused at the response: nothing is mirrored and no row is added.
    EXPECT_EQ(send_response(request, 201), DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
    ravlin_test::expect_refusal(request, false);
    EXPECT_FALSE(mirrored("t1"));
    EXPECT_EQ(rows().size(), refused_rows);
  }
}

// A web user without a local account (an htpasswd or LDAP login) cannot be
// mirrored as: refused before the request runs, with a row, and with 403 a
// line that tells the client why.
TEST_F(FilterMode, UserWithoutLocalAccountIsRefusedWithARow) {
  for (const bool forbidden : {false, true}) {
    SCOPED_TRACE(forbidden ? "refusal 403" : "refusal 500");
    module().TerminateFilter(0);
    // Each pass restarts the module in a fresh folder, which is why exactly one row is expected
    // both times.
    start(false, forbidden ? forbidding_settings().c_str() : ravlin_test::site_settings);
    fake_filter_request request;
    put_request(request);
    request.set_variable("REMOTE_USER", "alice");
    request.set_user_token_fails(1332);  // ERROR_NONE_MAPPED
    EXPECT_EQ(auth_complete(request), DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0], "PUT /docs/a/b.txt 0 22005 Could not act as the request's user(alice)");
    // The Detail column holds the reason the log line and the 403 body repeat.
    EXPECT_EQ(select("Detail"), std::vector<std::string>{"no local account for alice"});
#if defined(SF_REQ_LOG_LINE)
    ASSERT_EQ(log_lines(request).size(), 1u);
    EXPECT_NE(log_lines(request)[0].find(": Could not act as the request's user(alice) [no local "
                                         "account for alice]"),
              std::string::npos)
        << log_lines(request)[0];
#endif
    if (forbidden) {
      EXPECT_EQ(request.response(), forbidden_response("docs: no local account for alice"));
    } else {
      ravlin_test::expect_refusal(request, false);
    }
  }
}

// Only a request that will be mirrored needs its user: any other passes
// without an account lookup, even for a user the host has no token for.
TEST_F(FilterMode, RequestsThatAreNotMirroredNeedNoToken) {
  const struct {
    const char* method;
    const char* url;
  } cases[] = {{"GET", "/docs/a/b.txt"},
               {"PROPFIND", "/docs/a"},
               {"PUT", "/elsewhere/b.txt"},
               {"DELETE", "/elsewhere/a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    fake_filter_request request;
    put_request(request);
    request.set_variable("REQUEST_METHOD", c.method);
    request.set_variable("SCRIPT_NAME", c.url);
    request.set_user_token_fails();
    EXPECT_EQ(auth_complete(request), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
    EXPECT_EQ(send_response(request, 200), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
    // Neither a token query nor an allocation happens, so no identity is fetched for these
    // requests.
    EXPECT_EQ(request.count_of(call_kind::get_user_token), 0u);
    EXPECT_EQ(request.count_of(call_kind::alloc_mem), 0u);
    EXPECT_EQ(request.count_of(call_kind::send_response_header), 0u);
  }
  EXPECT_TRUE(rows().empty());
}

// IIS keeps pFilterContext for the whole connection. A response on a
// keep-alive connection uses only the token its own request's
// authentication stored, never one left from the request before.
TEST_F(FilterMode, ATokenNeverOutlivesItsRequest) {
  // One fake request stands for the whole connection: its filter context carries over between
  // requests.
  fake_filter_request connection;
  put_request(connection);
  connection.set_user_token(token_.get());
  ASSERT_EQ(auth_complete(connection), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
  ASSERT_EQ(send_response(connection, 201), DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
  // After the response the module has cleared the context it used for the token.
  EXPECT_EQ(connection.pfc()->pFilterContext, nullptr);

  // The next request on the connection: its response comes without an
  // authentication of its own.
  std::filesystem::remove(dir().path() / "t1" / "a" / "b.txt");
  // Without an authentication of its own this response finds no token, so it is refused and no
  // copy is made into t1.
  EXPECT_EQ(send_response(connection, 201), DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
  ravlin_test::expect_refusal(connection, false);
  EXPECT_FALSE(mirrored("t1"));

  // A request refused at authentication leaves no token behind either.
  connection.set_variable("REQUEST_METHOD", "MOVE");
  connection.set_variable("HTTP_DESTINATION", "/other/b.txt");
  // The move into other is refused at authentication, as before, and stores nothing in the
  // context.
  EXPECT_EQ(auth_complete(connection), DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
  EXPECT_EQ(connection.pfc()->pFilterContext, nullptr);
}

TEST_F(FilterMode, OtherNotificationsPassUntouched) {
  fake_filter_request request;
  put_request(request);
  // The record is null; the module returns NEXT_NOTIFICATION without needing it.
  EXPECT_EQ(notify(request, 0x00004000 /* SF_NOTIFY_PREPROC_HEADERS */, nullptr),
            DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
  // Only the command-URL match asked the host anything.
  EXPECT_EQ(request.calls().size(), 1u);
  EXPECT_EQ(request.lookups("SCRIPT_NAME"), 1u);
}

// ---- Extension mode ----------------------------------------------------------

class ExtensionMode : public ravlin_test::site_test {
 protected:
  // Each extension test starts the module through GetExtensionVersion over the two-rule site.
  void SetUp() override { start(true); }

  // The extension-mode counterparts of the REQUEST_METHOD, SCRIPT_NAME and SCRIPT_TRANSLATED that
  // put_request sets.
  static void extension_put(fake_extension_request& request, const std::string& server_file) {
    request.set_method("PUT");
    request.set_path_info("/docs/a/b.txt");
    request.set_path_translated(server_file);
    request.set_variable("REMOTE_ADDR", "127.0.0.1");
  }
};

TEST_F(ExtensionMode, PermittedRequestIsExecutedThenReplicated) {
  fake_extension_request request;
  extension_put(request, server_file());
  // PENDING means the module asked the host to execute the request and registered a completion
  // with a null context.
  ASSERT_EQ(module().HttpExtensionProc(request.ecb()), DWORD{HSE_STATUS_PENDING});
  ASSERT_TRUE(request.has_completion());
  EXPECT_EQ(request.completion_context(), nullptr);
  const auto exec = request.calls_of(call_kind::exec_url);
  ASSERT_EQ(exec.size(), 1u);
  // All fields null asks the host to run the same request again; the flag keeps the module from
  // being called for it a second time.
  EXPECT_TRUE(exec[0].exec_url.url_null && exec[0].exec_url.method_null &&
              exec[0].exec_url.child_headers_null && exec[0].exec_url.user_info_null &&
              exec[0].exec_url.entity_null);
  EXPECT_EQ(exec[0].exec_url.flags, DWORD{HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR});
  EXPECT_FALSE(mirrored("t1"));  // nothing before the host has executed it

  // The status the host reports for the execution is the one the row records, 204 here.
  request.set_exec_url_status(204);
  ASSERT_TRUE(request.run_completion());
  EXPECT_TRUE(mirrored("t1"));
  EXPECT_TRUE(mirrored("t2"));
  EXPECT_EQ(rows(), std::vector<std::string>{"PUT /docs/a/b.txt 204 0 "});
  ASSERT_FALSE(request.calls().empty());
  // The session is ended exactly once, and last, after replication and logging.
  EXPECT_EQ(request.calls().back().kind, call_kind::done_with_session);
  EXPECT_EQ(request.count_of(call_kind::done_with_session), 1u);
  EXPECT_EQ(request.count_of(call_kind::send_response_header), 0u);
}

TEST_F(ExtensionMode, CompletionReplicatesOnlySuccessStatuses) {
  const struct {
    const char* label;
    int status;  // -1: the status query fails
  } cases[] = {{"304", 304}, {"199", 199}, {"300", 300}, {"status query fails", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_extension_request request;
    extension_put(request, server_file());
    ASSERT_EQ(module().HttpExtensionProc(request.ecb()), DWORD{HSE_STATUS_PENDING});
    if (c.status < 0) {
      request.set_exec_url_status_fails();
    } else {
      request.set_exec_url_status(static_cast<USHORT>(c.status));
    }
    ASSERT_TRUE(request.run_completion());
    EXPECT_FALSE(mirrored("t1"));
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(request.count_of(call_kind::done_with_session), 1u);
  }
}

TEST_F(ExtensionMode, RefusedRequestIsAnswered) {
  fake_extension_request request;
  extension_put(request, server_file());
  request.set_method("MOVE");
  request.set_variable("HTTP_DESTINATION", "/other/b.txt");
  // A refused request is answered directly with ERROR, and the host is never asked to execute it.
  EXPECT_EQ(module().HttpExtensionProc(request.ecb()), DWORD{HSE_STATUS_ERROR});
  ravlin_test::expect_refusal(request, true);
  EXPECT_EQ(request.count_of(call_kind::exec_url), 0u);
  EXPECT_EQ(rows(), std::vector<std::string>{move_refused_row});
  EXPECT_EQ(log_lines(request), move_refused_line);
}

TEST_F(ExtensionMode, RefusalsAnswer403WhenTheSettingsSaySo) {
  module().TerminateFilter(0);
  start(true, forbidding_settings().c_str());
  fake_extension_request request;
  extension_put(request, server_file());
  request.set_method("MOVE");
  request.set_variable("HTTP_DESTINATION", "/other/b.txt");
  EXPECT_EQ(module().HttpExtensionProc(request.ecb()), DWORD{HSE_STATUS_ERROR});
  EXPECT_EQ(request.response(), forbidden_response("docs: MOVE beyond its rule refused"));
  const auto sent = request.calls_of(call_kind::send_response_header);
  ASSERT_EQ(sent.size(), 1u);
  // Extension mode closes the connection after a refusal, whatever the answer's status.
  EXPECT_FALSE(sent[0].keep_alive);
  EXPECT_EQ(rows(), std::vector<std::string>{move_refused_row});
}

TEST_F(ExtensionMode, ExecutionRefusedByTheHostIsAnsweredNotLeftPending) {
  fake_extension_request request;
  extension_put(request, server_file());
  request.set_exec_url_fails();
  // When the host refuses to execute the request, the module answers 500 itself and returns ERROR
  // instead of PENDING, with no row.
  EXPECT_EQ(module().HttpExtensionProc(request.ecb()), DWORD{HSE_STATUS_ERROR});
  ravlin_test::expect_refusal(request, true);
  EXPECT_TRUE(rows().empty());
}

// A start-up after terminate reads the settings afresh: each target is
// still there once, so a move is repeated once in each, as before.
TEST_F(ExtensionMode, RestartAfterTerminateKeepsEachTargetOnce) {
  // Terminate and start again in the same instance, so the same folder and log are kept.
  ASSERT_TRUE(module().TerminateExtension(0));
  ASSERT_TRUE(module().start_extension());
  // A move acts on files already in the targets, so both hold b.txt before the request.
  dir().write("t1/a/b.txt", "published");
  dir().write("t2/a/b.txt", "published");
  fake_extension_request request;
  extension_put(request, server_file());
  request.set_method("MOVE");
  request.set_variable("HTTP_DESTINATION", "/docs/a/c.txt");
  ASSERT_EQ(module().HttpExtensionProc(request.ecb()), DWORD{HSE_STATUS_PENDING});
  request.set_exec_url_status(201);
  ASSERT_TRUE(request.run_completion());
  // A single row with code 0 shows the move succeeded in every target with no failure.
  EXPECT_EQ(rows(), std::vector<std::string>{"MOVE /docs/a/b.txt 201 0 "});
  EXPECT_EQ(dir().read("t1/a/c.txt"), "published");
  EXPECT_EQ(dir().read("t2/a/c.txt"), "published");
}

}  // namespace
