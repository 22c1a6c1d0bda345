// Extension mode: the library receives the request first and may answer it
// itself or have httpd execute it, then hears the final status; a request it
// keeps pending ends with DONE_WITH_SESSION.
#include "bridge_extension.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <string>

#include "bridge_check.h"
#include "bridge_exit.h"

// Ties this file's log calls to the module's own LogLevel.
APLOG_USE_MODULE(isapi_bridge);

// The older send-header request: status text as buffer, headers as data type.
#define HSE_REQ_SEND_RESPONSE_HEADER_LEGACY 3

namespace isapi_bridge {

namespace {

// ConnID is set to the request state in init_control_block, so the HCONN the library passes back
// is that state.
request_state* connection_state(HCONN conn) { return static_cast<request_state*>(conn); }

BOOL WINAPI extension_get_server_variable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
  request_state* st = connection_state(conn);
  if (st == nullptr) return FALSE;
  return server_variable(st, name, buffer, size);
}

// No exception from write_client may cross back into the library's call; it becomes FALSE.
BOOL WINAPI extension_write_client(HCONN conn, LPVOID buffer, LPDWORD size, DWORD) {
  request_state* st = connection_state(conn);
  if (st == nullptr) return FALSE;
  try {
    return write_client(st, buffer, size);
  } catch (...) {
    return FALSE;
  }
}

// The body is left to the request that httpd executes.
BOOL WINAPI extension_read_client(HCONN, LPVOID, LPDWORD size) {
  // Reports zero bytes and fails, because the request body is never preloaded (cbAvailable is 0).
  if (size != nullptr) *size = 0;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// A request may be executed once, unchanged, and only before an answer has begun. The first test
// comes first, so a second call fails with NOT_SUPPORTED even after an answer.
BOOL exec_url(request_state* st, const HSE_EXEC_URL_INFO* info) {
  if (st->exec_requested) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Only the current request, unchanged, can be executed again.
  if (info != nullptr && (info->pszUrl != nullptr || info->pszMethod != nullptr ||
                          info->pszChildHeaders != nullptr || info->pEntity != nullptr)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (st->answered) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only marks the request. httpd runs it in execute_request after HttpExtensionProc returns.
  st->exec_requested = true;
  return TRUE;
}

BOOL WINAPI extension_support_function(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                       LPDWORD data_type) {
  request_state* st = connection_state(conn);
  if (st == nullptr) return FALSE;
  try {
    switch (request) {
      case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
        const HSE_SEND_HEADER_EX_INFO* info = static_cast<HSE_SEND_HEADER_EX_INFO*>(buffer);
        if (info == nullptr) break;
        // The status is copied by cchStatus because pszStatus need not end in a NUL. A null status
        // becomes "".
        std::string status = info->pszStatus ? std::string(info->pszStatus, info->cchStatus) : "";
        return begin_answer(st, status.c_str(), info->pszHeader,
                            info->pszHeader ? info->cchHeader : 0, info->fKeepConn != FALSE);
      }
      case HSE_REQ_SEND_RESPONSE_HEADER_LEGACY: {
        // In this older form the header text arrives through the data_type pointer, and keep-alive
        // is assumed.
        const char* header = reinterpret_cast<const char*>(data_type);
        return begin_answer(st, static_cast<const char*>(buffer), header,
                            header ? strlen(header) : 0, true);
      }
      case HSE_REQ_NORMALIZE_URL:
        return normalize(buffer);
      case HSE_APPEND_LOG_PARAMETER:
        return log_for_request(st->r, st->lib, static_cast<char*>(buffer));
      case HSE_REQ_IO_COMPLETION:
        // The context is kept as the pointer passed in size. execute_request calls the callback
        // once, after httpd has run the request.
        st->completion = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
        st->completion_context = size;
        return TRUE;
      case HSE_REQ_EXEC_URL:
        return exec_url(st, static_cast<HSE_EXEC_URL_INFO*>(buffer));
      case HSE_REQ_GET_EXEC_URL_STATUS: {
        HSE_EXEC_URL_STATUS* status = static_cast<HSE_EXEC_URL_STATUS*>(buffer);
        // The status exists only once execute_request has set final_status; before that this
        // breaks to INVALID_PARAMETER.
        if (status == nullptr || st->final_status == 0) break;
        status->uHttpStatusCode = static_cast<USHORT>(st->final_status);
        status->uHttpSubStatus = 0;
        status->dwWin32Error = 0;
        return TRUE;
      }
      case HSE_REQ_DONE_WITH_SESSION: {
        // Setting the flag under the mutex pairs with the wait in wait_for_session_end, so a
        // notice from another thread cannot slip between its test and its sleep.
        std::lock_guard<std::mutex> lock(st->mutex);
        st->done_with_session = true;
        st->session_done.notify_all();
        return TRUE;
      }
      default:
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Reached through the breaks: a null info or status block, or no final status yet.
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

void init_control_block(request_state* st) {
  request_rec* r = st->r;
  EXTENSION_CONTROL_BLOCK& ecb = st->ecb;
  ecb.cbSize = sizeof(ecb);
  ecb.dwVersion = 0x00070005;
  ecb.ConnID = st;
  ecb.dwHttpStatusCode = HTTP_OK;
  ecb.lpszMethod = const_cast<char*>(r->method);
  ecb.lpszQueryString = r->args ? r->args : const_cast<char*>("");
  ecb.lpszPathInfo = r->uri;
  ecb.lpszPathTranslated = const_cast<char*>(translated_path(r));
  const char* length = apr_table_get(r->headers_in, "Content-Length");
  // strtoul yields 0 for a non-numeric header. The body itself is left unread for the executed
  // request.
  ecb.cbTotalBytes = length ? static_cast<DWORD>(strtoul(length, nullptr, 10)) : 0;
  ecb.cbAvailable = 0;
  ecb.lpbData = nullptr;
  const char* type = apr_table_get(r->headers_in, "Content-Type");
  ecb.lpszContentType = const_cast<char*>(type ? type : "");
  ecb.GetServerVariable = extension_get_server_variable;
  ecb.WriteClient = extension_write_client;
  ecb.ReadClient = extension_read_client;
  ecb.ServerSupportFunction = extension_support_function;
}

// A library that keeps a request pending ends it with DONE_WITH_SESSION,
// possibly from another thread; it gets a generous while, not forever.
void wait_for_session_end(request_state* st) {
  std::unique_lock<std::mutex> lock(st->mutex);
  // The predicate returns at once if DONE_WITH_SESSION came before the wait, and guards against
  // spurious wake-ups. After 120 seconds the request ends anyway, with only a log line.
  if (!st->session_done.wait_for(lock, std::chrono::seconds(120),
                                 [st] { return st->done_with_session; })) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, st->r,
                  "IsapiExtension %s: request still pending after 120 s; ending it", st->lib->path);
  }
}

// httpd executes the request past the extension (the handler declines while
// executing is set); then the library hears the final status and, when it
// left the request pending, ends it.
int execute_request(request_state* st, bool pending) {
  request_rec* r = st->r;
  // While this is set, the module's handler declines, so ap_run_handler reaches httpd's other
  // handlers instead of this extension.
  st->executing = true;
  int result = ap_run_handler(r);
  st->executing = false;
  // No handler took the request.
  if (result == DECLINED) result = HTTP_INTERNAL_SERVER_ERROR;
  // Example: a handler returning OK with r->status 200 records 200; a handler returning 404
  // records 404.
  st->final_status = (result == OK || result == DONE) ? r->status : result;
  if (st->completion != nullptr) {
    try {
      // Exit signals wait until the callback returns.
      library_call call;
      st->completion(&st->ecb, st->completion_context, 0, 0);
    } catch (...) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                    "IsapiExtension %s: an exception left the completion callback", st->lib->path);
    }
  }
  if (pending) wait_for_session_end(st);
  return result;
}

}  // namespace

int run_extension(request_rec* r, library* lib) {
  if (!lib->started) return not_running(r, lib);
  request_state* st = new_state(r, lib);
  init_control_block(st);
  DWORD result;
  try {
    // call's destructor runs as the exception leaves the try block, so signals are unblocked
    // before the catch logs.
    library_call call;
    result = lib->extension_proc(&st->ecb);
  } catch (...) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "IsapiExtension %s: an exception left the library",
                  lib->path);
    result = HSE_STATUS_ERROR;
  }
  // Executing takes precedence over the library's own answer. A pending result waits only after
  // the completion callback has run.
  if (st->exec_requested) return execute_request(st, result == HSE_STATUS_PENDING);
  // The answer is finished only after the session ends, so writes from another thread before
  // DONE_WITH_SESSION are part of it.
  if (result == HSE_STATUS_PENDING) wait_for_session_end(st);
  if (st->answered) {
    finish_answer(st);
    return OK;
  }
  // With no answer of its own, only HSE_STATUS_ERROR becomes 500; any other result returns OK.
  return result == HSE_STATUS_ERROR ? HTTP_INTERNAL_SERVER_ERROR : OK;
}

}  // namespace isapi_bridge
