// Filter mode: the library hears the authentication-complete notification
// from the fixups hook and the send-response notification from an output
// filter, and may answer, refuse or replace the response.
#include "bridge_filter.h"

#include <string.h>

#include "bridge_check.h"
#include "bridge_exit.h"
#include "bridge_identity.h"

// Ties this file's log calls to the module's own LogLevel.
APLOG_USE_MODULE(isapi_bridge);

namespace isapi_bridge {

// add_send_response_filter inserts the output filter through this handle, so it must be set before
// any request reaches that point.
ap_filter_rec_t* send_response_filter_handle = nullptr;

namespace {

// ServerContext holds the request state set by init_filter_context. A null context pointer yields
// null, and each callback then returns failure.
request_state* filter_state(HTTP_FILTER_CONTEXT* pfc) {
  return pfc ? static_cast<request_state*>(pfc->ServerContext) : nullptr;
}

BOOL WINAPI filter_get_server_variable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                       LPDWORD size) {
  request_state* st = filter_state(pfc);
  if (st == nullptr) return FALSE;
  return server_variable(st, name, buffer, size);
}

BOOL WINAPI filter_add_response_headers(HTTP_FILTER_CONTEXT* pfc, LPSTR headers, DWORD) {
  request_state* st = filter_state(pfc);
  if (st == nullptr || headers == nullptr) return FALSE;
  try {
    // The block is parsed as a response head, and each header is added, so duplicates are kept.
    // Names and values are copied into the request pool to outlive the parsed strings.
    response_head head;
    head.feed(headers, strlen(headers));
    head.finish();
    for (const auto& header : head.headers()) {
      apr_table_add(st->r->headers_out, apr_pstrdup(st->r->pool, header.first.c_str()),
                    apr_pstrdup(st->r->pool, header.second.c_str()));
    }
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

BOOL WINAPI filter_write_client(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD size, DWORD) {
  request_state* st = filter_state(pfc);
  if (st == nullptr) return FALSE;
  try {
    return write_client(st, buffer, size);
  } catch (...) {
    return FALSE;
  }
}

// Memory that lives as long as the request.
VOID* WINAPI filter_alloc_mem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
  request_state* st = filter_state(pfc);
  if (st == nullptr) return nullptr;
  // A zero size still gets one byte, so success always returns a non-null pointer. The memory is
  // zeroed and freed with the request's pool.
  return apr_pcalloc(st->r->pool, size ? size : 1);
}

BOOL WINAPI filter_support_function(HTTP_FILTER_CONTEXT* pfc, enum SF_REQ_TYPE request, PVOID data,
                                    ULONG_PTR arg1, ULONG_PTR) {
  request_state* st = filter_state(pfc);
  if (st == nullptr) return FALSE;
  try {
    // Log lines are handled before the switch.
    if (request == SF_REQ_LOG_LINE)
      return log_for_request(st->r, st->lib, static_cast<char*>(data));
    switch (request) {
      case SF_REQ_SEND_RESPONSE_HEADER: {
        // The header text arrives through arg1 as a pointer. Keep-alive is assumed.
        const char* header = reinterpret_cast<const char*>(arg1);
        return begin_answer(st, static_cast<const char*>(data), header, header ? strlen(header) : 0,
                            true);
      }
      case SF_REQ_NORMALIZE_URL:
        return normalize(data);
      default:
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// GetHeader of the notification records: request headers before the
// request runs, response headers when it is answered. IIS names carry a ':'.
const char* header_name(request_rec* r, const char* name) {
  char* header = apr_pstrdup(r->pool, name);
  const size_t length = strlen(header);
  // Example: "Content-Type:" becomes "Content-Type". Only one trailing colon is removed, and ""
  // stays "".
  if (length > 0 && header[length - 1] == ':') header[length - 1] = '\0';
  return header;
}

BOOL WINAPI filter_get_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  request_state* st = filter_state(pfc);
  if (st == nullptr || name == nullptr) return FALSE;
  // Once the send-response notification has begun, reads go to the response headers; before that,
  // to the request headers.
  apr_table_t* table = st->notified ? st->r->headers_out : st->r->headers_in;
  return isapi_bridge::answer_variable(apr_table_get(table, header_name(st->r, name)), buffer,
                                       size);
}

BOOL set_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value, bool add) {
  request_state* st = filter_state(pfc);
  if (st == nullptr || name == nullptr) return FALSE;
  apr_table_t* table = st->notified ? st->r->headers_out : st->r->headers_in;
  const char* key = header_name(st->r, name);
  // A null or empty value removes the header. Add keeps existing values; set replaces them.
  if (value == nullptr || *value == '\0') {
    apr_table_unset(table, key);
  } else if (add) {
    apr_table_add(table, key, apr_pstrdup(st->r->pool, value));
  } else {
    apr_table_set(table, key, apr_pstrdup(st->r->pool, value));
  }
  return TRUE;
}

BOOL WINAPI filter_set_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  return set_header(pfc, name, value, false);
}

BOOL WINAPI filter_add_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  return set_header(pfc, name, value, true);
}

BOOL WINAPI filter_get_user_token(HTTP_FILTER_CONTEXT* pfc, HANDLE* token) {
  request_state* st = filter_state(pfc);
  if (st == nullptr) return FALSE;
  try {
    return user_token(st, token);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// The exit signals wait for the call. An exception becomes SF_STATUS_REQ_ERROR, which both callers
// treat as failure.
DWORD call_filter(request_state* st, DWORD notification, void* record) {
  try {
    library_call call;
    return st->lib->filter_proc(&st->fc, notification, record);
  } catch (...) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, st->r, "IsapiFilter %s: an exception left the library",
                  st->lib->path);
    return SF_STATUS_REQ_ERROR;
  }
}

void init_filter_context(request_state* st) {
  HTTP_FILTER_CONTEXT& fc = st->fc;
  fc.cbSize = sizeof(fc);
  fc.Revision = 0x00070000;
  fc.ServerContext = st;
  // The secure-port flag comes from the request's scheme.
  fc.fIsSecurePort = strcmp(ap_http_scheme(st->r), "https") == 0;
  fc.pFilterContext = nullptr;  // per request: a slot never outlives its request
  fc.GetServerVariable = filter_get_server_variable;
  fc.AddResponseHeaders = filter_add_response_headers;
  fc.WriteClient = filter_write_client;
  fc.AllocMem = filter_alloc_mem;
  fc.ServerSupportFunction = filter_support_function;
}

}  // namespace

// Returns DONE when the library answered itself. DECLINED lets httpd go on and marks the request
// for the send-response notification. Any other result means the library neither answered nor let
// the request through, and gives 500.
int run_auth_complete(request_rec* r, library* lib) {
  if (!lib->started) return not_running(r, lib);
  request_state* st = new_state(r, lib);
  init_filter_context(st);
  HTTP_FILTER_AUTH_COMPLETE_INFO info{};
  info.GetHeader = filter_get_header;
  info.SetHeader = filter_set_header;
  info.AddHeader = filter_add_header;
  info.GetUserToken = filter_get_user_token;
  info.HttpStatus = HTTP_OK;
  const DWORD result = call_filter(st, SF_NOTIFY_AUTH_COMPLETE, &info);
  check_thread_identity(st);
  if (st->answered) {
    finish_answer(st);
    return DONE;
  }
  switch (result) {
    case SF_STATUS_REQ_NEXT_NOTIFICATION:
    case SF_STATUS_REQ_HANDLED_NOTIFICATION:
      // Read by add_send_response_filter to decide whether to add the output filter.
      st->watch_response = true;
      return DECLINED;
    default:  // finished or failed without an answer of its own
      return HTTP_INTERNAL_SERVER_ERROR;
  }
}

apr_status_t send_response_filter(ap_filter_t* f, apr_bucket_brigade* bb) {
  request_state* st = static_cast<request_state*>(f->ctx);
  request_rec* r = f->r;
  // Set before the call, so header access during it uses the response headers and later brigades
  // do not notify again.
  if (!st->notified) {
    st->notified = true;
    try {
      HTTP_FILTER_SEND_RESPONSE info{};
      info.GetHeader = filter_get_header;
      info.SetHeader = filter_set_header;
      info.AddHeader = filter_add_header;
      info.HttpStatus = static_cast<DWORD>(r->status);
      // An answer begun during this notification replaces httpd's response.
      st->phase = answer_phase::replacement;
      const DWORD result = call_filter(st, SF_NOTIFY_SEND_RESPONSE, &info);
      check_thread_identity(st);
      if (!st->answered && result != SF_STATUS_REQ_NEXT_NOTIFICATION &&
          result != SF_STATUS_REQ_HANDLED_NOTIFICATION) {
        // 21 is the length of "Content-Length: 0\r\n\r\n" (17 characters plus two CRLFs).
        begin_answer(st, "500 Internal Server Error", "Content-Length: 0\r\n\r\n", 21, false);
      }
      finish_answer(st);
    } catch (...) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "send-response notification failed");
      if (!st->answered) {
        // When answering itself threw, an empty 500 is built directly, unless an answer had
        // already begun.
        st->answered = true;
        r->status = HTTP_INTERNAL_SERVER_ERROR;
        r->status_line = nullptr;
        r->headers_out = apr_table_make(r->pool, 2);
        apr_table_set(r->headers_out, "Content-Length", "0");
      }
    }
    // Fixed at the first brigade and used for every later one.
    st->replaced = st->answered;
  }
  if (!st->replaced) {
    // Not replaced: the filter leaves the chain and passes this brigade through unchanged.
    ap_remove_output_filter(f);
    return ap_pass_brigade(f->next, bb);
  }
  // Replaced: httpd's own body goes nowhere; the library's body and the end
  // of the stream go out once.
  const bool end = !APR_BRIGADE_EMPTY(bb) && APR_BUCKET_IS_EOS(APR_BRIGADE_LAST(bb));
  // httpd's body is dropped brigade by brigade. Until the end-of-stream bucket arrives, nothing is
  // sent.
  apr_brigade_cleanup(bb);
  if (!end) return APR_SUCCESS;
  if (!st->replacement_body.empty()) {
    apr_brigade_write(bb, nullptr, nullptr, st->replacement_body.data(),
                      st->replacement_body.size());
  }
  APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(f->c->bucket_alloc));
  ap_remove_output_filter(f);
  return ap_pass_brigade(f->next, bb);
}

void add_send_response_filter(request_rec* r) {
  request_state* st = state_of(r);
  // Added only to requests the auth-complete step left watching, not yet notified, and never to
  // subrequests (r->main set). The request state becomes the filter's context.
  if (st == nullptr || !st->watch_response || st->notified || r->main != nullptr) return;
  ap_add_output_filter_handle(send_response_filter_handle, st, r, r->connection);
}

}  // namespace isapi_bridge
