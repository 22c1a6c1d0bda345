// The request entry points of both modes and the framing of the answers the
// module gives itself (command answer, "404 Not Found", the refusal).
#include <exception>
#include <sstream>
#include <string>

#include "commands/commands.h"
#include "commands/health.h"
#include "commands/status_codes.h"
#include "engine/engine.h"
#include "host/module.h"
#include "host/refusal.h"
#include "oplog/distribution_log.h"
#include "request/context.h"
#include "request/server_api.h"

namespace ravlin {

namespace {

const char status_ok[] = "200 OK";
const char status_not_found[] = "404 Not Found";
// The host frees the token slot at the end of the request.
const DWORD token_slot_size = 8;
static_assert(sizeof(HANDLE) <= token_slot_size, "a token must fit its slot");

// A command request is one for exactly settings.check_path (byte for byte,
// letter case significant). Without a check_path the host is not asked.
bool is_command_request(server_api& api) {
  const std::string& check_path = module_settings.check_path;
  return !check_path.empty() && api.script_name() == check_path;
}

// run_command's whole output; it is complete before anything is sent, so a
// failing command never leaves half an answer behind.
std::string command_body(server_api& api, host_mode mode, answer_type& type) {
  std::ostringstream out;
  type = run_command(out, api, module_settings, mode);
  return out.str();
}

std::string command_headers(answer_type type, std::size_t body_length) {
  return answer_headers(type, module_settings.check_enc) +
         "Content-Length: " + std::to_string(body_length) + "\r\n\r\n";
}

// command=health answers also while the log is not open: a monitor must
// learn that the log is down. 200 when all is well, 503 otherwise.
bool is_health_request(server_api& api) { return query_param(api, "command") == "health"; }

module_answer health_of_module() {
  const health_answer answer = command_health(module_settings);
  return module_answer{answer.healthy ? "200 OK" : "503 Service Unavailable",
                       "Content-Type: application/json\r\nCache-Control: no-store\r\n"
                       "Content-Length: " +
                           std::to_string(answer.body.size()) + "\r\n\r\n",
                       answer.body};
}

// ---- Lines for the host's error log ------------------------------------------

#if defined(SF_REQ_LOG_LINE)
// A refusal or a failed mirror in one line: rule, method, URL, code, message.
// The operation log has the same row; this line is for the administrator
// reading the server's error log.
std::string outcome_line(context& ctx, const outcome& result, bool refusal) {
  std::string line = refusal ? "refused" : "mirror failed";
  line += ": rule " + ctx.url_parts().first + ", " + ctx.method() + " " + ctx.url();
  if (!refusal) line += ", status " + std::to_string(ctx.status());
  if (!result.row) return line + ", no row (not a request the rule can mirror)";
  line += ", code " + std::to_string(result.row->status_code);
  for (const status_code_meaning& m : status_code_meanings()) {
    if (m.code == result.row->status_code) line += std::string(" (") + m.words + ")";
  }
  if (!result.row->message.empty()) line += ": " + result.row->message;
  // Why, when the row knows: the system's reason, the settings mistake of a
  // rule that refuses everything, the user without an account.
  if (!result.row->detail.empty()) line += " [" + result.row->detail + "]";
  return line;
}

// Hands the host a line for its error log.
void tell(HTTP_FILTER_CONTEXT* pfc, const std::string& line) {
  pfc->ServerSupportFunction(pfc, SF_REQ_LOG_LINE, const_cast<char*>(line.c_str()), 0, 0);
}

void tell(EXTENSION_CONTROL_BLOCK* ecb, const std::string& line) {
  DWORD length = static_cast<DWORD>(line.size());
  ecb->ServerSupportFunction(ecb->ConnID, HSE_APPEND_LOG_PARAMETER, const_cast<char*>(line.c_str()),
                             &length, nullptr);
}
#endif

// The guard's or the mirror's outcome, settled (its row written), and a
// line for the host (the filter's or the extension's request) when it is not
// ok. Hosts on Windows have no request for such a line; there the operation
// log alone tells.
template <typename Host>
bool settle_and_tell(Host* host, context& ctx, const outcome& result, bool refusal) {
  const bool ok = settle(ctx, result);
#if defined(SF_REQ_LOG_LINE)
  if (!ok) {
    try {
      tell(host, outcome_line(ctx, result, refusal));
    } catch (...) {
      // The line is a courtesy: the answer and the row stand without it.
    }
  }
#else
  (void)host;
  (void)refusal;
#endif
  return ok;
}

// ---- Filter mode -----------------------------------------------------------

void filter_send(HTTP_FILTER_CONTEXT* pfc, const char* status, const std::string& headers) {
  pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status),
                             reinterpret_cast<ULONG_PTR>(headers.c_str()), 0);
}

// The whole answer travels in the header argument.
DWORD filter_refuse(HTTP_FILTER_CONTEXT* pfc, const module_answer& answer = failure_answer()) {
  filter_send(pfc, answer.status.c_str(), answer.headers + answer.body);
  return SF_STATUS_REQ_FINISHED_KEEP_CONN;
}

// Once a thread could not get its own identity back, nothing of this
// process runs as the server it claims to be: every request is refused, and
// a response already under way is replaced unless it is a failure anyway.
DWORD filter_refuse_lost(HTTP_FILTER_CONTEXT* pfc, DWORD notification, void* record) {
  pfc->pFilterContext = nullptr;
  if (notification == SF_NOTIFY_SEND_RESPONSE) {
    const auto* info = static_cast<HTTP_FILTER_SEND_RESPONSE*>(record);
    if (info == nullptr || info->HttpStatus < 200 || info->HttpStatus >= 300) {
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
  } else if (notification != SF_NOTIFY_AUTH_COMPLETE) {
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  return filter_refuse(pfc);
}

// The whole answer travels in the header argument.
DWORD filter_command(HTTP_FILTER_CONTEXT* pfc, server_api& api) {
  if (is_health_request(api)) {
    const module_answer health = health_of_module();
    filter_send(pfc, health.status.c_str(), health.headers + health.body);
  } else if (!distribution_log::is_open()) {
    filter_send(pfc, status_not_found,
                "Content-Type: text/plain\r\nContent-Length: 13\r\n\r\n404 Not Found");
  } else {
    answer_type type;
    const std::string body = command_body(api, host_mode::filter, type);
    filter_send(pfc, status_ok, command_headers(type, body.size()) + body);
  }
  return SF_STATUS_REQ_FINISHED_KEEP_CONN;
}

// The filter keeps the user's token in pFilterContext from authentication
// to send-response. IIS keeps that slot for the whole connection, so it is
// cleared at both ends of a request: a response never finds the token of an
// earlier request on the same connection.
class token_slot {
 public:
  explicit token_slot(HTTP_FILTER_CONTEXT* pfc) : pfc_(pfc) {}
  token_slot(const token_slot&) = delete;
  token_slot& operator=(const token_slot&) = delete;

  // The token this request's authentication stored, or null; the slot is
  // empty afterwards.
  HANDLE take() {
    void* slot = pfc_->pFilterContext;
    pfc_->pFilterContext = nullptr;
    return slot != nullptr ? *static_cast<HANDLE*>(slot) : nullptr;
  }
  // Asks the host for the user's token and keeps it: ERROR_SUCCESS, or why
  // there is none to keep.
  DWORD store(HTTP_FILTER_AUTH_COMPLETE_INFO* info) {
    void* slot = pfc_->AllocMem(pfc_, token_slot_size, 0);
    if (slot == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    HANDLE* token = static_cast<HANDLE*>(slot);
    *token = nullptr;
    if (!info->GetUserToken(pfc_, token)) {
      const DWORD error = GetLastError();
      return error != ERROR_SUCCESS ? error : ERROR_INVALID_PARAMETER;
    }
    pfc_->pFilterContext = slot;
    return ERROR_SUCCESS;
  }

 private:
  HTTP_FILTER_CONTEXT* pfc_;
};

// Before the request executes: hold it against its rule, then keep the
// user's token for a request that will be mirrored. Any other request needs
// no identity: no account is looked up for it. A request that would be
// mirrored without a user to mirror it as is refused with a row of its own,
// before it runs.
DWORD filter_auth_complete(HTTP_FILTER_CONTEXT* pfc, server_api& api,
                           HTTP_FILTER_AUTH_COMPLETE_INFO* info) {
  token_slot slot(pfc);
  slot.take();
  if (info == nullptr) return filter_refuse(pfc);
  isapi_context ctx(api, 0);
  const outcome verdict = guard(module_settings, ctx);
  if (!settle_and_tell(pfc, ctx, verdict, true)) {
    return filter_refuse(pfc, refusal_for(module_settings, ctx, verdict));
  }
  if (!acts_in_targets(module_settings, ctx)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const DWORD error = slot.store(info);
  if (error == ERROR_SUCCESS) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const outcome refused = no_identity(ctx, api, error);
  settle_and_tell(pfc, ctx, refused, true);
  return filter_refuse(pfc, refusal_for(module_settings, ctx, refused));
}

// The calling thread takes the user's identity for the object's lifetime;
// an exception passing through still leaves the thread reverted. A thread
// that cannot be reverted is reported and stops the module for the rest of
// the process.
class impersonation {
 public:
  impersonation(HANDLE token, server_api& api)
      : api_(api), active_(ImpersonateLoggedOnUser(token) != FALSE) {}
  ~impersonation() {
    if (active_) revert();
  }
  impersonation(const impersonation&) = delete;
  impersonation& operator=(const impersonation&) = delete;

  bool active() const { return active_; }
  // Back to the thread's own identity; false when it could not get back.
  bool revert() {
    if (!active_) return true;
    active_ = false;
    if (RevertToSelf()) return true;
    identity_lost.store(true);
    report_lost_identity(api_);
    return false;
  }

 private:
  server_api& api_;
  bool active_;
};

// After a successful execution: mirror it with the user's rights. A failed
// replication replaces the response about to be sent.
DWORD filter_send_response(HTTP_FILTER_CONTEXT* pfc, server_api& api,
                           HTTP_FILTER_SEND_RESPONSE* info) {
  const HANDLE token = token_slot(pfc).take();
  if (info == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const DWORD status = info->HttpStatus;
  if (status < 200 || status >= 300) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  isapi_context ctx(api, static_cast<int32_t>(status));
  // mirror decides any other request without touching a file: no identity.
  if (!acts_in_targets(module_settings, ctx)) {
    const bool ok = settle_and_tell(pfc, ctx, mirror(module_settings, ctx), false);
    return ok ? DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION} : filter_refuse(pfc);
  }
  // Without the token this request's authentication kept there is no
  // identity to replicate under, and the server's own must never stand in
  // for it.
  if (token == nullptr) return filter_refuse(pfc);
  outcome mirrored;
  {
    impersonation as_user(token, api);
    if (!as_user.active()) return filter_refuse(pfc);
    mirrored = mirror(module_settings, ctx);
    // Whatever the thread would write now could belong to the user: no
    // row, and the report names the request whose row is missing.
    if (!as_user.revert()) return filter_refuse(pfc);
  }
  // The row is written as the server: files the log creates (its journal)
  // must never belong to a request's user.
  const bool ok = settle_and_tell(pfc, ctx, mirrored, false);
  return ok ? DWORD{SF_STATUS_REQ_NEXT_NOTIFICATION} : filter_refuse(pfc);
}

// ---- Extension mode --------------------------------------------------------

void extension_send_header(EXTENSION_CONTROL_BLOCK* ecb, const std::string& status,
                           const std::string& headers, bool keep_connection) {
  HSE_SEND_HEADER_EX_INFO info = {};
  info.pszStatus = status.c_str();
  info.cchStatus = static_cast<DWORD>(status.size());
  info.pszHeader = headers.c_str();
  info.cchHeader = static_cast<DWORD>(headers.size());
  info.fKeepConn = keep_connection ? TRUE : FALSE;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
}

// Synchronous, with the text's own length.
void extension_write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
  DWORD length = static_cast<DWORD>(text.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &length, 0);
}

DWORD extension_refuse(EXTENSION_CONTROL_BLOCK* ecb,
                       const module_answer& answer = failure_answer()) {
  extension_send_header(ecb, answer.status, answer.headers, false);
  if (!answer.body.empty()) extension_write(ecb, answer.body);
  return HSE_STATUS_ERROR;
}

DWORD extension_command(EXTENSION_CONTROL_BLOCK* ecb, server_api& api) {
  if (is_health_request(api)) {
    const module_answer health = health_of_module();
    extension_send_header(ecb, health.status, "", true);
    extension_write(ecb, health.headers);
    extension_write(ecb, health.body);
    return HSE_STATUS_SUCCESS;
  }
  if (!distribution_log::is_open()) {
    extension_send_header(ecb, status_not_found, "", false);
    extension_write(ecb, "Content-Type: text/plain\r\nContent-Length: 14\r\n\r\n");
    extension_write(ecb, "404 Not Found\n");
    return HSE_STATUS_ERROR;
  }
  answer_type type;
  const std::string body = command_body(api, host_mode::extension, type);
  extension_send_header(ecb, status_ok, "", true);
  extension_write(ecb, command_headers(type, body.size()));
  extension_write(ecb, body);
  return HSE_STATUS_SUCCESS;
}

// A permitted request is handed back to the host to execute with its
// ordinary handler; exec_url_completion replicates it afterwards.
DWORD extension_execute(EXTENSION_CONTROL_BLOCK* ecb) {
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION,
                             reinterpret_cast<LPVOID>(&exec_url_completion), nullptr, nullptr);
  HSE_EXEC_URL_INFO info = {};  // null fields: the current request's own
  info.dwExecUrlFlags = HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR;
  // Refused, the completion would never come and the request would stay
  // pending for good: answer it here instead.
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_EXEC_URL, &info, nullptr, nullptr)) {
    return extension_refuse(ecb);
  }
  return HSE_STATUS_PENDING;
}

}  // namespace

// No exception reaches the host: one escaping the permission check, the
// replication or a command is answered with the refusal (after the thread
// has been reverted), never with an empty success.
DWORD http_filter_proc(HTTP_FILTER_CONTEXT* pfc, DWORD notification, LPVOID record) {
  try {
    if (identity_lost.load()) return filter_refuse_lost(pfc, notification, record);
    filter_server_api api(pfc);
    if (is_command_request(api)) {
      // Answered before execution; never checked or replicated.
      if (notification != SF_NOTIFY_AUTH_COMPLETE) return SF_STATUS_REQ_NEXT_NOTIFICATION;
      return filter_command(pfc, api);
    }
    switch (notification) {
      case SF_NOTIFY_AUTH_COMPLETE:
        return filter_auth_complete(pfc, api, static_cast<HTTP_FILTER_AUTH_COMPLETE_INFO*>(record));
      case SF_NOTIFY_SEND_RESPONSE:
        return filter_send_response(pfc, api, static_cast<HTTP_FILTER_SEND_RESPONSE*>(record));
      default:
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
  } catch (...) {
    return filter_refuse(pfc);
  }
}

DWORD http_extension_proc(EXTENSION_CONTROL_BLOCK* ecb) {
  try {
    if (identity_lost.load()) return extension_refuse(ecb);
    extension_server_api api(ecb);
    if (is_command_request(api)) return extension_command(ecb, api);
    module_answer refused;
    {
      isapi_context ctx(api, 0);
      const outcome verdict = guard(module_settings, ctx);
      if (settle_and_tell(ecb, ctx, verdict, true)) return extension_execute(ecb);
      refused = refusal_for(module_settings, ctx, verdict);
    }
    return extension_refuse(ecb, refused);
  } catch (...) {
    return extension_refuse(ecb);
  }
}

// The client already has the child execution's answer: replication runs
// under the calling thread's identity and its result changes nothing. The
// request is ended whatever happens.
VOID WINAPI exec_url_completion(EXTENSION_CONTROL_BLOCK* ecb, PVOID, DWORD, DWORD) {
  try {
    HSE_EXEC_URL_STATUS status = {};
    // A status the host cannot tell reads as 0: nothing is replicated.
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_EXEC_URL_STATUS, &status, nullptr,
                                    nullptr)) {
      status.uHttpStatusCode = 0;
    }
    const USHORT code = status.uHttpStatusCode;
    if (code >= 200 && code <= 299 && !identity_lost.load()) {
      extension_server_api api(ecb);
      isapi_context ctx(api, code);
      settle_and_tell(ecb, ctx, mirror(module_settings, ctx), false);
    }
  } catch (...) {
  }
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
}

}  // namespace ravlin
