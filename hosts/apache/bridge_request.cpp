// One request as a library sees it: its state, its server variables, and the
// answer the library sends itself, straight to the client or in place of the
// response httpd is sending.
#include "bridge_request.h"

#include <string.h>
#include <strings.h>

#include <atomic>
#include <new>
#include <string>

APLOG_USE_MODULE(isapi_bridge);

namespace isapi_bridge {

namespace {

// Counts the request_state objects alive in this process: raised in new_state, lowered by the pool
// cleanup that destroys each one.
std::atomic<int> in_flight{0};

apr_status_t destroy_state(void* data) {
  // The state was built with placement new in pool memory, and the pool frees that memory without
  // running destructors; this call releases the strings, head and mutex it holds.
  static_cast<request_state*>(data)->~request_state();
  in_flight.fetch_sub(1);
  return APR_SUCCESS;
}

}  // namespace

int requests_in_flight() { return in_flight.load(); }

request_state* state_of(request_rec* r) {
  return static_cast<request_state*>(ap_get_module_config(r->request_config, &isapi_bridge_module));
}

// The state lives in the request pool, and its cleanup is registered at once, so the destructor
// and the count decrement happen whenever the pool is destroyed. Storing it in the module's config
// slot is what lets state_of find it later.
request_state* new_state(request_rec* r, library* lib) {
  void* memory = apr_palloc(r->pool, sizeof(request_state));
  request_state* st = new (memory) request_state();
  in_flight.fetch_add(1);
  apr_pool_cleanup_register(r->pool, st, destroy_state, apr_pool_cleanup_null);
  st->r = r;
  st->lib = lib;
  ap_set_module_config(r->request_config, &isapi_bridge_module, st);
  return st;
}

// ---- Server variables ------------------------------------------------------------

const char* translated_path(request_rec* r) {
  // "/srv/app.dll" with path info "/x" gives "/srv/app.dll/x".
  if (r->filename == nullptr) return "";
  return apr_pstrcat(r->pool, r->filename, r->path_info ? r->path_info : "", nullptr);
}

namespace {

// Prefers the context's document root and falls back to the server's, adding a trailing slash:
// "/srv/www" becomes "/srv/www/".
const char* physical_root(request_rec* r) {
  const char* root = ap_context_document_root(r);
  if (root == nullptr || *root == '\0') root = ap_document_root(r);
  const size_t length = strlen(root);
  if (length > 0 && root[length - 1] == '/') return root;
  return apr_pstrcat(r->pool, root, "/", nullptr);
}

// The value of a server variable; null for one the server does not know or
// a request header that is absent.
const char* variable_value(request_rec* r, const char* name) {
  if (name == nullptr) return nullptr;
  if (strcmp(name, "REQUEST_METHOD") == 0) return r->method;
  if (strcmp(name, "REMOTE_ADDR") == 0) return r->useragent_ip;
  if (strcmp(name, "REMOTE_HOST") == 0) return r->useragent_ip;
  if (strcmp(name, "SCRIPT_NAME") == 0 || strcmp(name, "URL") == 0 ||
      strcmp(name, "PATH_INFO") == 0) {
    return r->uri;
  }
  if (strcmp(name, "SCRIPT_TRANSLATED") == 0 || strcmp(name, "PATH_TRANSLATED") == 0) {
    return translated_path(r);
  }
  if (strcmp(name, "APPL_PHYSICAL_PATH") == 0) return physical_root(r);
  // Variables the server knows but which have no value give "" rather than null, so the library
  // sees an empty string, not an unknown variable; an absent Content-Length gives "0".
  if (strcmp(name, "QUERY_STRING") == 0) return r->args ? r->args : "";
  if (strcmp(name, "REMOTE_USER") == 0 || strcmp(name, "AUTH_USER") == 0 ||
      strcmp(name, "LOGON_USER") == 0) {
    return r->user ? r->user : "";
  }
  if (strcmp(name, "AUTH_TYPE") == 0) return r->ap_auth_type ? r->ap_auth_type : "";
  if (strcmp(name, "SERVER_NAME") == 0) return ap_get_server_name(r);
  if (strcmp(name, "SERVER_PORT") == 0) {
    return apr_psprintf(r->pool, "%u", static_cast<unsigned>(ap_get_server_port(r)));
  }
  if (strcmp(name, "SERVER_PROTOCOL") == 0) return r->protocol;
  if (strcmp(name, "HTTPS") == 0) return strcmp(ap_http_scheme(r), "https") == 0 ? "on" : "off";
  if (strcmp(name, "CONTENT_TYPE") == 0) {
    const char* type = apr_table_get(r->headers_in, "Content-Type");
    return type ? type : "";
  }
  if (strcmp(name, "CONTENT_LENGTH") == 0) {
    const char* length = apr_table_get(r->headers_in, "Content-Length");
    return length ? length : "0";
  }
  // Any other HTTP_ name is read as a request header, and a missing header gives null. All other
  // names give "" here and then null.
  const std::string header = isapi_bridge::header_of_variable(name);
  if (!header.empty()) return apr_table_get(r->headers_in, header.c_str());
  return nullptr;
}

}  // namespace

BOOL server_variable(request_state* st, const char* name, void* buffer, DWORD* size) {
  const char* value;
  // Building a std::string can throw, and no exception may cross back into the library's C call,
  // so a failure becomes ERROR_NOT_ENOUGH_MEMORY.
  try {
    value = variable_value(st->r, name);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return isapi_bridge::answer_variable(value, buffer, size);
}

// ---- Answers the library sends itself -----------------------------------------

namespace {

// Content-Type goes through ap_set_content_type so httpd tracks it. Content-Length replaces any
// earlier value, and other names are added, so repeated headers such as Set-Cookie each remain.
// Pool copies last as long as the request.
void apply_headers(request_rec* r, const isapi_bridge::header_list& headers) {
  for (const auto& header : headers) {
    const char* name = apr_pstrdup(r->pool, header.first.c_str());
    const char* value = apr_pstrdup(r->pool, header.second.c_str());
    if (strcasecmp(name, "Content-Type") == 0) {
      ap_set_content_type(r, value);
    } else if (strcasecmp(name, "Content-Length") == 0) {
      apr_table_set(r->headers_out, name, value);
    } else {
      apr_table_add(r->headers_out, name, value);
    }
  }
}

void send_body(request_state* st, const std::string& body) {
  if (body.empty()) return;
  // In a replacement, httpd's own response is still passing through the filter, so the body is
  // collected in replacement_body instead of being written with ap_rwrite.
  if (st->phase == answer_phase::replacement) {
    st->replacement_body += body;
  } else {
    ap_rwrite(body.data(), static_cast<int>(body.size()), st->r);
  }
}

void feed_answer(request_state* st, const char* data, size_t size) {
  const bool was_complete = st->head.complete();
  std::string body = st->head.feed(data, size);
  // The headers are applied once, on the very call that completes the head, before any body bytes
  // from that call are sent.
  if (!was_complete && st->head.complete()) apply_headers(st->r, st->head.headers());
  send_body(st, body);
}

}  // namespace

BOOL begin_answer(request_state* st, const char* status, const char* header, size_t header_size,
                  bool keep_conn) {
  request_rec* r = st->r;
  // Once the library has asked httpd to run the request, httpd produces the response, so the
  // library's own answer is refused.
  if (st->executing || st->final_status != 0) {  // httpd answers the executed request
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The second head is not parsed as a head: its bytes go to the parser, which has usually
  // finished by now and passes them through as body.
  if (st->answered) {  // a second head: the first one stands, the rest is body
    feed_answer(st, header ? header : "", header ? header_size : 0);
    return TRUE;
  }
  if (status == nullptr || *status == '\0') status = "200 OK";
  int code = isapi_bridge::status_code_of(status);
  if (code == 0) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s %s: invalid status text \"%s\"",
                  mode_directive(st->lib->mode), st->lib->path, status);
    code = HTTP_INTERNAL_SERVER_ERROR;
    status = "500 Internal Server Error";
  }
  st->answered = true;
  if (st->phase == answer_phase::replacement) {
    // Everything httpd prepared for its own response is dropped, so only the library's headers and
    // type go out.
    r->headers_out = apr_table_make(r->pool, 4);
    apr_table_clear(r->err_headers_out);
    r->content_type = nullptr;
    r->content_encoding = nullptr;
    r->content_languages = nullptr;
  }
  r->status = code;
  // A reason phrase is kept only when the text is longer than four characters: "404 Not Found" is
  // stored as the status line, while "404" leaves it null.
  r->status_line = strlen(status) > 4 ? apr_pstrdup(r->pool, status) : nullptr;
  if (!keep_conn) r->connection->keepalive = AP_CONN_CLOSE;
  // Once the status is not 200, discarding the body sends no "100 Continue".
  if (st->phase == answer_phase::direct && !st->exec_requested) ap_discard_request_body(r);
  feed_answer(st, header ? header : "", header ? header_size : 0);
  return TRUE;
}

BOOL write_client(request_state* st, const void* data, DWORD* size) {
  if (size == nullptr || (data == nullptr && *size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (st->executing || st->final_status != 0) {  // httpd answers the executed request
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Without a head, a 200 OK with an empty header block is begun first.
  if (!st->answered) begin_answer(st, "200 OK", "", 0, true);
  feed_answer(st, static_cast<const char*>(data), *size);
  return TRUE;
}

void finish_answer(request_state* st) {
  // Does nothing when there is no answer or its head already ended. Otherwise every pending byte
  // is parsed as header lines and applied.
  if (!st->answered || st->head.complete()) return;
  st->head.finish();
  apply_headers(st->r, st->head.headers());
}

BOOL normalize(void* buffer) {
  // Rewrites the NUL-terminated URL in place; a null buffer or a failed normalisation gives
  // ERROR_INVALID_PARAMETER.
  if (buffer == nullptr || !isapi_bridge::normalize_url(static_cast<char*>(buffer))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

}  // namespace isapi_bridge
