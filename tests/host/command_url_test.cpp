/*
 * Tests the command URL, a request whose SCRIPT_NAME equals the logger's checkpath and whose query
 * names a command, which the module answers itself. ask_filter sends it to HttpFilterProc at the
 * auth-complete notification and ask_extension sends it to HttpExtensionProc; both gather the fake
 * host's response-header and client-write calls into a command_answer. Filter mode puts the
 * status, headers and body into one response-header call. Extension mode sends the status alone
 * and writes the headers and the body as two client writes. Each test loads a module from settings
 * XML, starts it, and compares exact bytes or required fragments.
 */
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace {

using ravlin_test::call_kind;
using ravlin_test::fake_extension_request;
using ravlin_test::fake_filter_request;
using ravlin_test::host_call;
using ravlin_test::loaded_module;

const std::string clientip_body = "<?xml version=\"1.0\" ?><clientip>10.0.0.5</clientip>";

// A command request in either mode, answered by the module.
struct command_answer {
  // The entry point's return value: an SF_STATUS_* code in filter mode, an HSE_STATUS_* code in
  // extension mode.
  DWORD result = 0;
  std::vector<host_call> sent;  // response headers
  // Data of each client write, in call order; filter answers are expected to leave this empty.
  std::vector<std::string> written;
};

// The default script_name equals the checkpath in most settings here, so the request is a command
// request unless a test passes another path.
command_answer ask_filter(loaded_module& module, const std::string& query,
                          const std::string& script_name = "/ravlin") {
  fake_filter_request request;
  request.set_variable("SCRIPT_NAME", script_name);
  request.set_variable("QUERY_STRING", query);
  request.set_variable("REMOTE_ADDR", "10.0.0.5");
  command_answer answer;
  answer.result =
      module.HttpFilterProc(request.pfc(), SF_NOTIFY_AUTH_COMPLETE, request.auth_complete());
  answer.sent = request.calls_of(call_kind::send_response_header);
  for (const host_call& call : request.calls_of(call_kind::write_client)) {
    answer.written.push_back(call.data);
  }
  return answer;
}

// Path info is /ravlin with no way to change it, so every extension request here targets the
// command URL.
command_answer ask_extension(loaded_module& module, const std::string& query) {
  fake_extension_request request;
  request.set_method("GET");
  request.set_path_info("/ravlin");
  request.set_variable("QUERY_STRING", query);
  request.set_variable("REMOTE_ADDR", "10.0.0.5");
  command_answer answer;
  answer.result = module.HttpExtensionProc(request.ecb());
  answer.sent = request.calls_of(call_kind::send_response_header);
  for (const host_call& call : request.calls_of(call_kind::write_client)) {
    answer.written.push_back(call.data);
  }
  return answer;
}

// The body of a filter answer: what follows the blank line of its header.
std::string filter_body(const command_answer& answer) {
  // Any count other than one gives a marker string instead of indexing, so a body comparison fails
  // with a readable value.
  if (answer.sent.size() != 1) return "<no single answer>";
  const std::string& text = answer.sent[0].header;
  const std::string::size_type end = text.find("\r\n\r\n");
  // The +4 skips the CRLF CRLF itself; a header with no blank line gives a marker instead.
  return end == std::string::npos ? "<no header end>" : text.substr(end + 4);
}

// Without a logger src the log is closed, and every command gets a 404 in both modes rather than
// an answer.
TEST(CommandUrl, NotFoundWhileTheLogIsClosed) {
  loaded_module module("<setting><logger checkpath=\"/ravlin\"/></setting>");
  ASSERT_TRUE(module.start_filter());
  for (const char* query : {"command=clientip", "command=dirs", "command=log"}) {
    const command_answer filter = ask_filter(module, query);
    EXPECT_EQ(filter.result, DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
    ASSERT_EQ(filter.sent.size(), 1u);
    EXPECT_EQ(filter.sent[0].status, "404 Not Found");
    EXPECT_EQ(filter.sent[0].header,
              "Content-Type: text/plain\r\nContent-Length: 13\r\n\r\n404 Not Found");
    EXPECT_TRUE(filter.written.empty());

    const command_answer extension = ask_extension(module, query);
    EXPECT_EQ(extension.result, DWORD{HSE_STATUS_ERROR});
    ASSERT_EQ(extension.sent.size(), 1u);
    EXPECT_EQ(extension.sent[0].status, "404 Not Found");
    // status_length 13 is the length of "404 Not Found"; header_length is 0 because headers go out
    // as a client write.
    EXPECT_EQ(extension.sent[0].status_length, 13u);
    EXPECT_EQ(extension.sent[0].header_length, 0u);
    // Unlike a successful answer, the extension 404 does not keep the connection alive and returns
    // HSE_STATUS_ERROR.
    EXPECT_FALSE(extension.sent[0].keep_alive);
    EXPECT_EQ(extension.written,
              (std::vector<std::string>{"Content-Type: text/plain\r\nContent-Length: 14\r\n\r\n",
                                        "404 Not Found\n"}));
  }
}

// An empty checkenc gives bare text/xml; a value is appended as ;charset= exactly as written.
TEST(CommandUrl, FramesTheAnswerInBothModes) {
  const struct {
    const char* check_enc;
    const char* content_type;
  } cases[] = {{"", "Content-Type: text/xml\r\n"},
               {"utf-8", "Content-Type: text/xml;charset=utf-8\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check_enc);
    // $DIR names the module's test folder, the same folder that module.dir.file reads in the
    // sqlite test below.
    loaded_module module((std::string("<setting><logger src=\"$DIR/log.db\" checkpath=\"/ravlin\" "
                                      "checkenc=\"") +
                          c.check_enc + "\"/></setting>")
                             .c_str());
    ASSERT_TRUE(module.start_filter());
    for (const auto& query_body : {std::make_pair(std::string("command=clientip"), clientip_body),
                                   std::make_pair(std::string("command=nothing"), std::string())}) {
      const std::string& body = query_body.second;
      // For clientip this gives "Content-Length: 51"; for the unknown command, "Content-Length:
      // 0".
      const std::string headers = std::string(c.content_type) +
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";

      const command_answer filter = ask_filter(module, query_body.first);
      EXPECT_EQ(filter.result, DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
      ASSERT_EQ(filter.sent.size(), 1u);
      EXPECT_EQ(filter.sent[0].status, "200 OK");
      EXPECT_EQ(filter.sent[0].header, headers + body);
      EXPECT_TRUE(filter.written.empty());

      const command_answer extension = ask_extension(module, query_body.first);
      EXPECT_EQ(extension.result, DWORD{HSE_STATUS_SUCCESS});
      ASSERT_EQ(extension.sent.size(), 1u);
      EXPECT_EQ(extension.sent[0].status, "200 OK");
      // status_length 6 is the length of "200 OK".
      EXPECT_EQ(extension.sent[0].status_length, 6u);
      EXPECT_EQ(extension.sent[0].header_length, 0u);
      EXPECT_TRUE(extension.sent[0].keep_alive);
      EXPECT_EQ(extension.written, (std::vector<std::string>{headers, body}));
    }
  }
}

// The loaded rules as requests use them (the target list expanded), in both
// modes; the page as HTML, with its own labelling.
TEST(CommandUrl, AnswersTheRulesAndThePageInBothModes) {
  // The targetlist joins prefix "" with each path in pathlist m and the suffix "/docs", so the
  // expected rules list /t, /m1/docs and /m2/docs in that order.
  loaded_module module(
      "<setting><logger src=\"$DIR/log.db\" checkpath=\"/ravlin\" checkenc=\"UTF-8\" "
      "expires=\"48\"/><pathlist name=\"m\"><path>/m1</path><path>/m2</path></pathlist>"
      "<destination name=\"docs\" continue_on_fail=\"true\"><target path=\"/t\"/>"
      "<targetlist prefix=\"\" pathlist=\"m\" suffix=\"/docs\"/>"
      "<permission mkcol=\"true\" copy=\"false\" move=\"true\" put=\"true\" "
      "delete=\"false\"/></destination></setting>");
  ASSERT_TRUE(module.start_filter());
  const std::string rules =
      "<?xml version=\"1.0\" ?><rules><rule><name>docs</name>"
      "<continue_on_fail>true</continue_on_fail><permission><mkcol>true</mkcol><copy>false</copy>"
      "<move>true</move><put>true</put><delete>false</delete></permission><targets>"
      "<target>/t</target><target>/m1/docs</target><target>/m2/docs</target></targets></rule>"
      "<logger><checkpath>/ravlin</checkpath><checkenc>UTF-8</checkenc><expires>48</expires>"
      "</logger><mode>filter</mode></rules>";
  const std::string xml_headers =
      "Content-Type: text/xml;charset=UTF-8\r\nContent-Length: " + std::to_string(rules.size()) +
      "\r\n\r\n";
  EXPECT_EQ(ask_filter(module, "command=rules").sent.at(0).header, xml_headers + rules);
  // The entry point that answers tells the mode.
  std::string extension_rules = rules;
  // "filter" occurs once in rules, inside <mode>, and 6 is its length; the longer extension text
  // changes the Content-Length, so it is recomputed.
  extension_rules.replace(extension_rules.find("filter"), 6, "extension");
  EXPECT_EQ(ask_extension(module, "command=rules").written,
            (std::vector<std::string>{"Content-Type: text/xml;charset=UTF-8\r\nContent-Length: " +
                                          std::to_string(extension_rules.size()) + "\r\n\r\n",
                                      extension_rules}));

  // The view page is taken from the extension writes, and the filter header must equal those two
  // writes joined.
  const command_answer filter = ask_filter(module, "command=view&dn=docs");
  const command_answer extension = ask_extension(module, "command=view&dn=docs");
  ASSERT_EQ(extension.written.size(), 2u);
  const std::string& page = extension.written[1];
  const std::string& headers = extension.written[0];
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  // The HTML page is labelled with a lowercase utf-8 charset even though checkenc here is "UTF-8".
  EXPECT_EQ(headers.rfind("Content-Type: text/html;charset=utf-8\r\n", 0), 0u) << headers;
  EXPECT_NE(headers.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n"),
            std::string::npos)
      << headers;
  EXPECT_EQ(filter.sent.at(0).status, "200 OK");
  EXPECT_EQ(filter.sent.at(0).header, headers + page);
}

// Matching is exact and case-sensitive: a different case, a trailing slash and a shorter prefix
// all fall through with NEXT_NOTIFICATION and no answer.
TEST(CommandUrl, OnlyTheExactPathIsTheCommandUrl) {
  loaded_module module("<setting><logger src=\"$DIR/log.db\" checkpath=\"/ravlin\"/></setting>");
  ASSERT_TRUE(module.start_filter());
  for (const char* path : {"/Ravlin", "/ravlin/", "/ravli"}) {
    const command_answer answer = ask_filter(module, "command=clientip", path);
    EXPECT_EQ(answer.result, DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION}) << path;
    EXPECT_TRUE(answer.sent.empty()) << path;
  }
  // At the send-response notification a command request is let through.
  fake_filter_request request;
  request.set_variable("SCRIPT_NAME", "/ravlin");
  // A status of 200 at send-response for the command path passes on unchanged.
  EXPECT_EQ(
      module.HttpFilterProc(request.pfc(), SF_NOTIFY_SEND_RESPONSE, request.send_response(200)),
      DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
  EXPECT_EQ(request.calls().size(), 1u);  // the match alone
}

TEST(CommandUrl, NoCommandUrlWithoutACheckPath) {
  // With no checkpath, nothing is a command URL.
  loaded_module module("<setting><logger src=\"$DIR/log.db\"/></setting>");
  ASSERT_TRUE(module.start_filter());
  fake_filter_request request;
  request.set_variable("SCRIPT_NAME", "");
  // The module makes no host call at all here, so the notification's null data is never read.
  EXPECT_EQ(module.HttpFilterProc(request.pfc(), 0x00004000, nullptr),
            DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION});
  EXPECT_TRUE(request.calls().empty());
}

TEST(CommandUrl, AnswersDirsAndTheLogOfRealRequests) {
  loaded_module module(ravlin_test::site_settings);
  ASSERT_TRUE(module.start_filter());
  // The folder name a&b checks that the dirs answer escapes it as a&amp;b.
  module.dir.write("www/a&b/x", "x");
  // Two refusals from two clients.
  for (const char* client : {"10.0.0.5", "10.0.0.9"}) {
    fake_filter_request request;
    request.set_variable("REQUEST_METHOD", "DELETE");
    request.set_variable("SCRIPT_NAME", "/docs");
    request.set_variable("REMOTE_ADDR", client);
    ravlin_test::user_token token;
    request.set_user_token(token.get());
    // Each refused DELETE is answered at once and writes one log entry; the two clients give ids 1
    // and 2.
    ASSERT_EQ(
        module.HttpFilterProc(request.pfc(), SF_NOTIFY_AUTH_COMPLETE, request.auth_complete()),
        DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
  }

  fake_filter_request dirs;
  dirs.set_variable("SCRIPT_NAME", "/ravlin");
  dirs.set_variable("QUERY_STRING", "command=dirs");
  // The dirs command lists the folders under APPL_PHYSICAL_PATH.
  dirs.set_variable("APPL_PHYSICAL_PATH", module.dir.file("www"));
  module.HttpFilterProc(dirs.pfc(), SF_NOTIFY_AUTH_COMPLETE, dirs.auth_complete());
  // 53 bytes: the 22-byte XML declaration, 6 for <dirs>, 5 for <dir>, 7 for a&amp;b, 6 for </dir>
  // and 7 for </dirs>.
  EXPECT_EQ(dirs.calls_of(call_kind::send_response_header).at(0).header,
            "Content-Type: text/xml\r\nContent-Length: 53\r\n\r\n"
            "<?xml version=\"1.0\" ?><dirs><dir>a&amp;b</dir></dirs>");

  const std::string entry =
      "<log><id>1</id><date>D</date><clientip>10.0.0.5</clientip><method>DELETE</method>"
      "<uri>//</uri><httpstatus>0</httpstatus><statuscode>11001</statuscode>"
      "<message>Attempted to edit root directory</message></log>";
  const struct {
    const char* query;
    std::vector<int> ids;
  } cases[] = {
      {"command=log&ps=10", {1}},                // only the requester's own
      {"command=log&ps=10&se=1", {2, 1}},        // every client
      {"command=log&ps=1&se=1", {2}},            // newest first
      {"command=log&ps=%31%30&se=%31", {2, 1}},  // values are decoded
      {"command=log&dn=docs&ps=10&se=1", {}},
      {"command=log&command=dirs&ps=10", {1}},  // the first occurrence wins
      {"comm%61nd=log&ps=10", {}},              // keys are never decoded
  };
  for (const auto& c : cases) {
    const std::string body = filter_body(ask_filter(module, c.query));
    std::vector<int> ids;
    // Each <id> is found in order, and stoi reads the digits and stops at the following '<'.
    for (std::string::size_type at = body.find("<id>"); at != std::string::npos;
         at = body.find("<id>", at + 1)) {
      ids.push_back(std::stoi(body.substr(at + 4)));
    }
    EXPECT_EQ(ids, c.ids) << c.query << ": " << body;
  }
  // One whole entry, its date aside.
  std::string body = filter_body(ask_filter(module, "command=log&ps=10"));
  // The date varies from run to run, so it is replaced by "D", which the expected entry also uses.
  const std::string::size_type date = body.find("<date>") + 6;
  body.replace(date, body.find("</date>") - date, "D");
  EXPECT_EQ(body, "<?xml version=\"1.0\" ?><logs>" + entry + "</logs>");
}

TEST(CommandUrl, SendsTheExportsAsFilesInBothModes) {
  loaded_module module("<setting><logger src=\"$DIR/log.db\" checkpath=\"/ravlin\"/></setting>");
  ASSERT_TRUE(module.start_filter());
  // An empty log still exports the CSV header row, ended by CRLF, and Content-Length counts that
  // row alone.
  const std::string csv =
      "id,date,clientip,method,uri,httpstatus,statuscode,message,user,destination,server,"
      "detail\r\n";
  const std::string csv_headers =
      "Content-Type: text/csv;charset=utf-8;header=present\r\n"
      "Content-Disposition: attachment; filename=\"operation-log.csv\"\r\n"
      "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
      "Content-Length: " +
      std::to_string(csv.size()) + "\r\n\r\n";
  // Filter and extension must carry the same download headers and the same bytes.
  EXPECT_EQ(ask_filter(module, "command=log&format=csv&rules=all&ps=5").sent.at(0).header,
            csv_headers + csv);
  EXPECT_EQ(ask_extension(module, "command=log&format=csv&rules=all&ps=5").written,
            (std::vector<std::string>{csv_headers, csv}));
  const command_answer json = ask_filter(module, "command=log&format=json&rules=all&ps=5");
  EXPECT_EQ(json.sent.at(0).header.rfind("Content-Type: application/json\r\n", 0), 0u);
  // An empty JSON export is an empty array followed by a newline.
  EXPECT_EQ(filter_body(json), "[]\n");
}

TEST(CommandUrl, AFailingCommandIsRefusedNotAnsweredEmpty) {
  loaded_module module("<setting><logger src=\"$DIR/log.db\" checkpath=\"/ravlin\"/></setting>");
  ASSERT_TRUE(module.start_filter());
  // The log query cannot be prepared once its table is gone.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(module.dir.file("log.db").c_str(), &db), SQLITE_OK);
  // Dropping DistributionLog through a separate connection makes the module's log query fail.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE DistributionLog;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // The module's connection learns of the change when a statement first
  // runs into it; from then on the query cannot be prepared.
  ask_filter(module, "command=log&ps=5");

  const command_answer filter = ask_filter(module, "command=log&ps=5");
  EXPECT_EQ(filter.result, DWORD{SF_STATUS_REQ_FINISHED_KEEP_CONN});
  ASSERT_EQ(filter.sent.size(), 1u);
  EXPECT_EQ(filter.sent[0].status, "500 Internal Server Error");
  // The filter answers 500 with an empty body and no Content-Type, never a 200 with an empty log.
  EXPECT_EQ(filter.sent[0].header, "Content-Length: 0\r\n\r\n");

  const command_answer extension = ask_extension(module, "command=log&ps=5");
  EXPECT_EQ(extension.result, DWORD{HSE_STATUS_ERROR});
  ASSERT_EQ(extension.sent.size(), 1u);
  EXPECT_EQ(extension.sent[0].status, "500 Internal Server Error");
  // In extension mode the 500 is sent as a status alone, with no client writes, and
  // HSE_STATUS_ERROR is returned.
  EXPECT_TRUE(extension.written.empty());
  // The other commands still answer.
  EXPECT_EQ(filter_body(ask_filter(module, "command=clientip")), clientip_body);
}

}  // namespace

// ---- command=health ----------------------------------------------------------

// The names in a folder.
std::vector<std::string> names_in(const std::string& folder) {
  // The listing is not recursive, and callers compare against one name, so the iterator's order
  // does not matter.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The JSON of a health answer in filter mode, and its status.
std::string health_body(loaded_module& module, std::string* status) {
  // status is set only for a single answer; otherwise it stays as the caller left it, an empty
  // string here, so the status check fails as well.
  const command_answer answer = ask_filter(module, "command=health");
  if (answer.sent.size() != 1) return "<no single answer>";
  *status = answer.sent[0].status;
  return filter_body(answer);
}

// 200 when every target can be written now and the log is open; 503, and
// what is wrong, otherwise. The probe leaves nothing behind in a target.
TEST(CommandUrl, HealthTellsTargetsAndTheLog) {
  const struct {
    const char* label;
    const char* settings;
    const char* status;
    // Fragments that the body must contain; paths under $DIR vary, so whole-body matches are
    // avoided.
    std::vector<std::string> parts;  // of the JSON
  } cases[] = {
      {"all well",
       "<setting><destination name='docs'><target path='$DIR/t'/></destination>"
       "<logger src='$DIR/log.db' checkpath='/ravlin'/></setting>",
       "200 OK",
       {"{\"rules\":[{\"name\":\"docs\",\"refuses_every_change\":false,\"targets\":[{\"path\":\"",
        "/t\",\"present\":true,\"writable\":true,\"last_failure\":null}]}],\"log\":{\"configured\":"
        "true,\"open\":true,\"store\":\"sqlite\",\"kept_in_memory\":0,\"spooled\":0,\"lost\":0,"
        "\"durable\":true,\"last_error\":\"\",\"last_error_time\":null},\"status\":\"ok\"}\n"}},
      {"a target that is missing",
       "<setting><destination name='docs'><target path='$DIR/gone'/></destination>"
       "<logger src='$DIR/log.db' checkpath='/ravlin'/></setting>",
       "503 Service Unavailable",
       {"\"present\":false,\"writable\":false,\"problem\":\"cannot be opened: ",
        "\"status\":\"failing\""}},
      {"a rule with a mistake",
       "<setting><destination name='docs'><target path='$DIR/t'/><permision/></destination>"
       "<logger src='$DIR/log.db' checkpath='/ravlin'/></setting>",
       "503 Service Unavailable",
       {"\"refuses_every_change\":true,\"settings_mistake\":\"", "unknown element <permision>"}},
      {"no log: answered all the same, naming it",
       "<setting><logger checkpath='/ravlin'/></setting>",
       "503 Service Unavailable",
       {"\"log\":{\"configured\":false,\"open\":false,",
        "\"problem\":\"no operation log is configured (<logger src>)\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    loaded_module module(c.settings);
    // t/.keep is written in every case, even where no target points at t, so the final check
    // always finds the folder.
    module.dir.write("t/.keep", "");
    ASSERT_TRUE(module.start_filter());
    std::string status;
    const std::string body = health_body(module, &status);
    EXPECT_EQ(status, c.status);
    for (const std::string& part : c.parts) EXPECT_NE(body.find(part), std::string::npos) << body;
    // After the health probe, t must hold only .keep, whatever the case.
    EXPECT_EQ(names_in(module.dir.file("t")), std::vector<std::string>{".keep"});
  }
}

TEST(CommandUrl, HealthInExtensionModeAndTheLastFailedMirror) {
  loaded_module module(ravlin_test::site_settings);
  ASSERT_TRUE(module.start_extension());
  // Each target folder exists but holds only .keep, so no target has the a folder that the PUT
  // needs.
  for (const char* t : {"t1", "t2", "t3"}) module.dir.write(std::string(t) + "/.keep", "");
  // A PUT whose folder is missing in t1 fails there.
  fake_extension_request put;
  put.set_method("PUT");
  put.set_path_info("/docs/a/b.txt");
  put.set_path_translated(module.dir.write("www/docs/a/b.txt", "x"));
  // The PUT is left pending in extension mode; it goes on once the fake completion runs with
  // exec-url status 201.
  ASSERT_EQ(module.HttpExtensionProc(put.ecb()), DWORD{HSE_STATUS_PENDING});
  put.set_exec_url_status(201);
  ASSERT_TRUE(put.run_completion());

  const command_answer answer = ask_extension(module, "command=health");
  EXPECT_EQ(answer.result, DWORD{HSE_STATUS_SUCCESS});
  ASSERT_EQ(answer.sent.size(), 1u);
  // Despite the failed mirror, health is still 200 because t1 is present and writable now; the
  // failure shows up only as last_failure.
  EXPECT_EQ(answer.sent[0].status, "200 OK");
  ASSERT_EQ(answer.written.size(), 2u);
  // The extension health answer adds Cache-Control: no-store before Content-Length.
  EXPECT_EQ(answer.written[0].rfind("Content-Type: application/json\r\nCache-Control: no-store\r\n"
                                    "Content-Length: ",
                                    0),
            0u);
  const std::string& body = answer.written[1];
  EXPECT_NE(body.find("/t1\",\"present\":true,\"writable\":true,\"last_failure\":{\"time\":\""),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"text\":\"Could not create a file('"), std::string::npos) << body;
  // t2 has no recorded failure, so its last_failure is null.
  EXPECT_NE(body.find("/t2\",\"present\":true,\"writable\":true,\"last_failure\":null"),
            std::string::npos)
      << body;
}
