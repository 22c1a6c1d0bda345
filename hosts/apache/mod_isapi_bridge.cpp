// mod_isapi_bridge: Apache httpd plays the web server for an ISAPI filter or
// extension library.
//
//   IsapiFilter /path/lib.so      the library guards and follows every request
//                                 of the location (filter notifications)
//   IsapiExtension /path/lib.so   the library receives every request of the
//                                 location and has httpd execute it (wildcard
//                                 extension)
//   IsapiKeepCapabilities On      workers keep CAP_SETUID/CAP_SETGID so that a
//                                 library can act as the authenticated user
//
// The parent loads each named library once; every child calls its version
// export in child_init and its terminate export when the child's pool goes.
// A library that cannot be loaded or does not start makes its locations
// answer 500 instead of serving them unguarded. Hooks are registered at the
// end of this file; the parts that need no httpd live in bridge_util.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "bridge_util.h"
#include "platform/isapi.h"

// httpd.h first: the other httpd headers build on its types.
#include "httpd.h"
// clang-format off
#include "ap_config.h"
#include "apr_strings.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "mpm_common.h"
#include "util_filter.h"
// clang-format on

extern "C" module AP_MODULE_DECLARE_DATA isapi_bridge_module;
APLOG_USE_MODULE(isapi_bridge);

#ifndef ERROR_NOT_SUPPORTED
#define ERROR_NOT_SUPPORTED 50
#endif
#ifndef ERROR_NONE_MAPPED
#define ERROR_NONE_MAPPED 1332
#endif
// The older send-header request: status text as buffer, headers as data type.
#define HSE_REQ_SEND_RESPONSE_HEADER_LEGACY 3

namespace {

using isapi_bridge::response_head;

// ---- Libraries --------------------------------------------------------------

enum class library_mode { filter, extension };

const char* mode_directive(library_mode mode) {
  return mode == library_mode::filter ? "IsapiFilter" : "IsapiExtension";
}

// One library file, loaded once per process whichever locations name it.
struct library {
  const char* path;
  library_mode mode;
  void* handle;
  PFN_GETFILTERVERSION get_filter_version;
  PFN_HTTPFILTERPROC filter_proc;
  PFN_TERMINATEFILTER terminate_filter;
  PFN_GETEXTENSIONVERSION get_extension_version;
  PFN_HTTPEXTENSIONPROC extension_proc;
  PFN_TERMINATEEXTENSION terminate_extension;
  bool started;  // the version export returned TRUE in this process
  library* next;
};

// Libraries named by the configuration being read; rebuilt on every read.
library* libraries = nullptr;
bool keep_capabilities = false;

struct dir_config {
  library* lib;
  bool set;
};

library* find_library(const char* path) {
  for (library* lib = libraries; lib; lib = lib->next) {
    if (strcmp(lib->path, path) == 0) return lib;
  }
  return nullptr;
}

// The configured library file by its real path, so two spellings of one
// file are one library.
const char* library_path(apr_pool_t* pool, const char* arg) {
  const char* path = ap_server_root_relative(pool, arg);
  if (path == nullptr) return nullptr;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) != nullptr) return apr_pstrdup(pool, resolved);
  return path;
}

const char* set_library(cmd_parms* cmd, void* dconf, const char* arg) {
  const library_mode mode = cmd->info ? library_mode::extension : library_mode::filter;
  const char* path = library_path(cmd->pool, arg);
  if (path == nullptr) return apr_psprintf(cmd->pool, "%s: invalid path %s", cmd->cmd->name, arg);
  library* lib = find_library(path);
  if (lib != nullptr && lib->mode != mode) {
    return apr_psprintf(cmd->pool,
                        "%s %s: this library is already named by %s; a library starts once per "
                        "process, as filter or as extension",
                        cmd->cmd->name, path, mode_directive(lib->mode));
  }
  if (lib == nullptr) {
    lib = static_cast<library*>(apr_pcalloc(cmd->pool, sizeof(library)));
    lib->path = path;
    lib->mode = mode;
    lib->next = libraries;
    libraries = lib;
  }
  dir_config* dc = static_cast<dir_config*>(dconf);
  dc->lib = lib;
  dc->set = true;
  return nullptr;
}

const char* set_keep_capabilities(cmd_parms* cmd, void*, int on) {
  const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY);
  if (error != nullptr) return error;
  keep_capabilities = on != 0;
  return nullptr;
}

void* create_dir_config(apr_pool_t* pool, char*) { return apr_pcalloc(pool, sizeof(dir_config)); }

void* merge_dir_config(apr_pool_t* pool, void* base_conf, void* add_conf) {
  dir_config* merged = static_cast<dir_config*>(apr_palloc(pool, sizeof(dir_config)));
  const dir_config* add = static_cast<dir_config*>(add_conf);
  *merged = add->set ? *add : *static_cast<dir_config*>(base_conf);
  return merged;
}

library* library_of(request_rec* r, library_mode mode) {
  const dir_config* dc =
      static_cast<dir_config*>(ap_get_module_config(r->per_dir_config, &isapi_bridge_module));
  if (dc == nullptr || dc->lib == nullptr || dc->lib->mode != mode) return nullptr;
  return dc->lib;
}

template <typename T>
bool resolve(library* lib, const char* name, T* slot, server_rec* s) {
  *slot = reinterpret_cast<T>(dlsym(lib->handle, name));
  if (*slot == nullptr) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "%s %s: the library does not export %s",
                 mode_directive(lib->mode), lib->path, name);
    return false;
  }
  return true;
}

apr_status_t unload_library(void* data) {
  library* lib = static_cast<library*>(data);
  if (lib->handle != nullptr) dlclose(lib->handle);
  lib->handle = nullptr;
  return APR_SUCCESS;
}

// In the parent: load and check, so that a wrong path shows at start-up.
// Nothing of the library runs here besides its load-time initialisation.
void load_library(library* lib, apr_pool_t* pconf, server_rec* s) {
  lib->handle = dlopen(lib->path, RTLD_NOW | RTLD_LOCAL);
  if (lib->handle == nullptr) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "%s %s: cannot load: %s; its locations answer 500",
                 mode_directive(lib->mode), lib->path, dlerror());
    return;
  }
  apr_pool_cleanup_register(pconf, lib, unload_library, apr_pool_cleanup_null);
  bool ok;
  if (lib->mode == library_mode::filter) {
    ok = resolve(lib, "GetFilterVersion", &lib->get_filter_version, s) &&
         resolve(lib, "HttpFilterProc", &lib->filter_proc, s) &&
         resolve(lib, "TerminateFilter", &lib->terminate_filter, s);
  } else {
    ok = resolve(lib, "GetExtensionVersion", &lib->get_extension_version, s) &&
         resolve(lib, "HttpExtensionProc", &lib->extension_proc, s) &&
         resolve(lib, "TerminateExtension", &lib->terminate_extension, s);
  }
  if (!ok) {
    dlclose(lib->handle);
    lib->handle = nullptr;
  }
}

apr_status_t terminate_library(void* data) {
  library* lib = static_cast<library*>(data);
  try {
    if (lib->mode == library_mode::filter) {
      lib->terminate_filter(0);
    } else {
      lib->terminate_extension(0);
    }
  } catch (...) {
  }
  lib->started = false;
  return APR_SUCCESS;
}

// In each child: the library's start-up, which may open files and
// connections that must not cross a fork.
void start_library(library* lib, apr_pool_t* pchild, server_rec* s) {
  if (lib->handle == nullptr) return;
  BOOL ok = FALSE;
  try {
    if (lib->mode == library_mode::filter) {
      HTTP_FILTER_VERSION version{};
      version.dwServerFilterVersion = 0x00070005;
      ok = lib->get_filter_version(&version);
    } else {
      HSE_VERSION_INFO version{};
      ok = lib->get_extension_version(&version);
    }
  } catch (...) {
    ok = FALSE;
  }
  lib->started = ok != FALSE;
  if (!lib->started) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, s,
                 "%s %s: the library's version export refused to start; its locations answer 500",
                 mode_directive(lib->mode), lib->path);
    return;
  }
  apr_pool_cleanup_register(pchild, lib, terminate_library, apr_pool_cleanup_null);
}

// ---- One request --------------------------------------------------------------

// Where the answer a library sends goes: straight to the client before the
// request runs, or, at the send-response notification, into a replacement
// of the response that httpd is sending.
enum class answer_phase { direct, replacement };

struct request_state {
  request_rec* r = nullptr;
  library* lib = nullptr;
  HTTP_FILTER_CONTEXT fc{};
  EXTENSION_CONTROL_BLOCK ecb{};
  RAVLIN_ACCESS_TOKEN token{};
  answer_phase phase = answer_phase::direct;

  // The library's own answer.
  bool answered = false;
  response_head head;
  std::string replacement_body;

  // Filter mode.
  bool watch_response = false;  // the send-response notification is due
  bool notified = false;
  bool replaced = false;

  // Extension mode.
  bool exec_requested = false;
  bool executing = false;
  PFN_HSE_IO_COMPLETION completion = nullptr;
  void* completion_context = nullptr;
  int final_status = 0;
  std::mutex mutex;
  std::condition_variable session_done;
  bool done_with_session = false;
};

apr_status_t destroy_state(void* data) {
  static_cast<request_state*>(data)->~request_state();
  return APR_SUCCESS;
}

request_state* state_of(request_rec* r) {
  return static_cast<request_state*>(ap_get_module_config(r->request_config, &isapi_bridge_module));
}

request_state* new_state(request_rec* r, library* lib) {
  void* memory = apr_palloc(r->pool, sizeof(request_state));
  request_state* st = new (memory) request_state();
  apr_pool_cleanup_register(r->pool, st, destroy_state, apr_pool_cleanup_null);
  st->r = r;
  st->lib = lib;
  ap_set_module_config(r->request_config, &isapi_bridge_module, st);
  return st;
}

// ---- Server variables ------------------------------------------------------------

const char* translated_path(request_rec* r) {
  if (r->filename == nullptr) return "";
  return apr_pstrcat(r->pool, r->filename, r->path_info ? r->path_info : "", nullptr);
}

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
  const std::string header = isapi_bridge::header_of_variable(name);
  if (!header.empty()) return apr_table_get(r->headers_in, header.c_str());
  return nullptr;
}

BOOL server_variable(request_state* st, const char* name, void* buffer, DWORD* size) {
  const char* value;
  try {
    value = variable_value(st->r, name);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return isapi_bridge::answer_variable(value, buffer, size);
}

// ---- Answers the library sends itself -----------------------------------------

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
  if (st->phase == answer_phase::replacement) {
    st->replacement_body += body;
  } else {
    ap_rwrite(body.data(), static_cast<int>(body.size()), st->r);
  }
}

void feed_answer(request_state* st, const char* data, size_t size) {
  const bool was_complete = st->head.complete();
  std::string body = st->head.feed(data, size);
  if (!was_complete && st->head.complete()) apply_headers(st->r, st->head.headers());
  send_body(st, body);
}

// The status line and header block of the library's own answer. In a
// replacement, everything httpd prepared for its own response goes.
BOOL begin_answer(request_state* st, const char* status, const char* header, size_t header_size,
                  bool keep_conn) {
  request_rec* r = st->r;
  if (st->executing || st->final_status != 0) {  // httpd answers the executed request
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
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
    r->headers_out = apr_table_make(r->pool, 4);
    apr_table_clear(r->err_headers_out);
    r->content_type = nullptr;
    r->content_encoding = nullptr;
    r->content_languages = nullptr;
  }
  r->status = code;
  r->status_line = strlen(status) > 4 ? apr_pstrdup(r->pool, status) : nullptr;
  if (!keep_conn) r->connection->keepalive = AP_CONN_CLOSE;
  // Once the status is not 200, discarding the body sends no "100 Continue".
  if (st->phase == answer_phase::direct && !st->exec_requested) ap_discard_request_body(r);
  feed_answer(st, header ? header : "", header ? header_size : 0);
  return TRUE;
}

// Bytes the library writes to the client after (or instead of) a head.
BOOL write_client(request_state* st, const void* data, DWORD* size) {
  if (size == nullptr || (data == nullptr && *size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (st->executing || st->final_status != 0) {  // httpd answers the executed request
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!st->answered) begin_answer(st, "200 OK", "", 0, true);
  feed_answer(st, static_cast<const char*>(data), *size);
  return TRUE;
}

// An answer whose header block never ended: what came is the header block.
void finish_answer(request_state* st) {
  if (!st->answered || st->head.complete()) return;
  st->head.finish();
  apply_headers(st->r, st->head.headers());
}

BOOL normalize(void* buffer) {
  if (buffer == nullptr || !isapi_bridge::normalize_url(static_cast<char*>(buffer))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

// ---- Identity ------------------------------------------------------------------

// The token of the request's user: its local account when authenticated,
// else the server's own identity. An authenticated name without a local
// account gets no token, so the library refuses rather than act as the
// server on that user's behalf; so does root, whom no web login should
// become.
BOOL user_token(request_state* st, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  request_rec* r = st->r;
  if (r->user == nullptr) {
    isapi_bridge::token_for_process(&st->token);
  } else if (!isapi_bridge::token_for_account(r->user, &st->token)) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "user %s has no local account; no token for it",
                  r->user);
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  } else if (st->token.uid == 0) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "user %s is root; no token for it", r->user);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *token = &st->token;
  return TRUE;
}

// ---- Filter callbacks --------------------------------------------------------------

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
  return apr_pcalloc(st->r->pool, size ? size : 1);
}

BOOL WINAPI filter_support_function(HTTP_FILTER_CONTEXT* pfc, enum SF_REQ_TYPE request, PVOID data,
                                    ULONG_PTR arg1, ULONG_PTR) {
  request_state* st = filter_state(pfc);
  if (st == nullptr) return FALSE;
  try {
    switch (request) {
      case SF_REQ_SEND_RESPONSE_HEADER: {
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
  if (length > 0 && header[length - 1] == ':') header[length - 1] = '\0';
  return header;
}

BOOL WINAPI filter_get_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  request_state* st = filter_state(pfc);
  if (st == nullptr || name == nullptr) return FALSE;
  apr_table_t* table = st->notified ? st->r->headers_out : st->r->headers_in;
  return isapi_bridge::answer_variable(apr_table_get(table, header_name(st->r, name)), buffer,
                                       size);
}

BOOL set_header(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value, bool add) {
  request_state* st = filter_state(pfc);
  if (st == nullptr || name == nullptr) return FALSE;
  apr_table_t* table = st->notified ? st->r->headers_out : st->r->headers_in;
  const char* key = header_name(st->r, name);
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

DWORD call_filter(request_state* st, DWORD notification, void* record) {
  try {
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
  fc.fIsSecurePort = strcmp(ap_http_scheme(st->r), "https") == 0;
  fc.pFilterContext = nullptr;  // per request: a slot never outlives its request
  fc.GetServerVariable = filter_get_server_variable;
  fc.AddResponseHeaders = filter_add_response_headers;
  fc.WriteClient = filter_write_client;
  fc.AllocMem = filter_alloc_mem;
  fc.ServerSupportFunction = filter_support_function;
}

// A location whose library did not start is never served unguarded.
int not_running(request_rec* r, const library* lib) {
  ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s %s is not running; answering 500",
                mode_directive(lib->mode), lib->path);
  return HTTP_INTERNAL_SERVER_ERROR;
}

// Authentication complete: the library may answer the request itself,
// refuse it, or let httpd run it and see its response.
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
  if (st->answered) {
    finish_answer(st);
    return DONE;
  }
  switch (result) {
    case SF_STATUS_REQ_NEXT_NOTIFICATION:
    case SF_STATUS_REQ_HANDLED_NOTIFICATION:
      st->watch_response = true;
      return DECLINED;
    default:  // finished or failed without an answer of its own
      return HTTP_INTERNAL_SERVER_ERROR;
  }
}

// The send-response notification, on the response's first pass through the
// filter chain: the status is final, the request's work is done and no
// header has gone out. The library may replace the response.
apr_status_t send_response_filter(ap_filter_t* f, apr_bucket_brigade* bb) {
  request_state* st = static_cast<request_state*>(f->ctx);
  request_rec* r = f->r;
  if (!st->notified) {
    st->notified = true;
    try {
      HTTP_FILTER_SEND_RESPONSE info{};
      info.GetHeader = filter_get_header;
      info.SetHeader = filter_set_header;
      info.AddHeader = filter_add_header;
      info.HttpStatus = static_cast<DWORD>(r->status);
      st->phase = answer_phase::replacement;
      const DWORD result = call_filter(st, SF_NOTIFY_SEND_RESPONSE, &info);
      if (!st->answered && result != SF_STATUS_REQ_NEXT_NOTIFICATION &&
          result != SF_STATUS_REQ_HANDLED_NOTIFICATION) {
        begin_answer(st, "500 Internal Server Error", "Content-Length: 0\r\n\r\n", 21, false);
      }
      finish_answer(st);
    } catch (...) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "send-response notification failed");
      if (!st->answered) {
        st->answered = true;
        r->status = HTTP_INTERNAL_SERVER_ERROR;
        r->status_line = nullptr;
        r->headers_out = apr_table_make(r->pool, 2);
        apr_table_set(r->headers_out, "Content-Length", "0");
      }
    }
    st->replaced = st->answered;
  }
  if (!st->replaced) {
    ap_remove_output_filter(f);
    return ap_pass_brigade(f->next, bb);
  }
  // Replaced: httpd's own body goes nowhere; the library's body and the end
  // of the stream go out once.
  const bool end = !APR_BRIGADE_EMPTY(bb) && APR_BUCKET_IS_EOS(APR_BRIGADE_LAST(bb));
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

ap_filter_rec_t* send_response_filter_handle = nullptr;

void add_send_response_filter(request_rec* r) {
  request_state* st = state_of(r);
  if (st == nullptr || !st->watch_response || st->notified || r->main != nullptr) return;
  ap_add_output_filter_handle(send_response_filter_handle, st, r, r->connection);
}

// ---- Extension callbacks --------------------------------------------------------

request_state* connection_state(HCONN conn) { return static_cast<request_state*>(conn); }

BOOL WINAPI extension_get_server_variable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
  request_state* st = connection_state(conn);
  if (st == nullptr) return FALSE;
  return server_variable(st, name, buffer, size);
}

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
  if (size != nullptr) *size = 0;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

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
        std::string status = info->pszStatus ? std::string(info->pszStatus, info->cchStatus) : "";
        return begin_answer(st, status.c_str(), info->pszHeader,
                            info->pszHeader ? info->cchHeader : 0, info->fKeepConn != FALSE);
      }
      case HSE_REQ_SEND_RESPONSE_HEADER_LEGACY: {
        const char* header = reinterpret_cast<const char*>(data_type);
        return begin_answer(st, static_cast<const char*>(buffer), header,
                            header ? strlen(header) : 0, true);
      }
      case HSE_REQ_NORMALIZE_URL:
        return normalize(buffer);
      case HSE_REQ_IO_COMPLETION:
        st->completion = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
        st->completion_context = size;
        return TRUE;
      case HSE_REQ_EXEC_URL:
        return exec_url(st, static_cast<HSE_EXEC_URL_INFO*>(buffer));
      case HSE_REQ_GET_EXEC_URL_STATUS: {
        HSE_EXEC_URL_STATUS* status = static_cast<HSE_EXEC_URL_STATUS*>(buffer);
        if (status == nullptr || st->final_status == 0) break;
        status->uHttpStatusCode = static_cast<USHORT>(st->final_status);
        status->uHttpSubStatus = 0;
        status->dwWin32Error = 0;
        return TRUE;
      }
      case HSE_REQ_DONE_WITH_SESSION: {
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
  st->executing = true;
  int result = ap_run_handler(r);
  st->executing = false;
  if (result == DECLINED) result = HTTP_INTERNAL_SERVER_ERROR;
  st->final_status = (result == OK || result == DONE) ? r->status : result;
  if (st->completion != nullptr) {
    try {
      st->completion(&st->ecb, st->completion_context, 0, 0);
    } catch (...) {
      ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                    "IsapiExtension %s: an exception left the completion callback", st->lib->path);
    }
  }
  if (pending) wait_for_session_end(st);
  return result;
}

int run_extension(request_rec* r, library* lib) {
  if (!lib->started) return not_running(r, lib);
  request_state* st = new_state(r, lib);
  init_control_block(st);
  DWORD result;
  try {
    result = lib->extension_proc(&st->ecb);
  } catch (...) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "IsapiExtension %s: an exception left the library",
                  lib->path);
    result = HSE_STATUS_ERROR;
  }
  if (st->exec_requested) return execute_request(st, result == HSE_STATUS_PENDING);
  if (result == HSE_STATUS_PENDING) wait_for_session_end(st);
  if (st->answered) {
    finish_answer(st);
    return OK;
  }
  return result == HSE_STATUS_ERROR ? HTTP_INTERNAL_SERVER_ERROR : OK;
}

// ---- Hooks -----------------------------------------------------------------------

int pre_config(apr_pool_t*, apr_pool_t*, apr_pool_t*) {
  libraries = nullptr;
  keep_capabilities = false;
  return OK;
}

int post_config(apr_pool_t* pconf, apr_pool_t*, apr_pool_t*, server_rec* s) {
  try {
    for (library* lib = libraries; lib; lib = lib->next) load_library(lib, pconf, s);
  } catch (...) {
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  return OK;
}

void child_init(apr_pool_t* pchild, server_rec* s) {
  try {
    for (library* lib = libraries; lib; lib = lib->next) start_library(lib, pchild, s);
  } catch (...) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "starting the ISAPI libraries failed");
  }
}

// Before httpd's own privilege drop: ask to keep capabilities across it.
int keep_capabilities_before_drop(apr_pool_t*, server_rec* s) {
  if (!keep_capabilities) return DECLINED;
  try {
    std::string error;
    if (!isapi_bridge::keep_capabilities_across_setuid(&error)) {
      ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "IsapiKeepCapabilities: %s", error.c_str());
    }
  } catch (...) {
  }
  return DECLINED;
}

// After it: only CAP_SETUID and CAP_SETGID stay.
int limit_capabilities_after_drop(apr_pool_t*, server_rec* s) {
  if (!keep_capabilities) return DECLINED;
  try {
    std::string error;
    if (!isapi_bridge::limit_to_identity_capabilities(&error)) {
      ap_log_error(APLOG_MARK, APLOG_ERR, 0, s,
                   "IsapiKeepCapabilities: %s; requests cannot act as their users", error.c_str());
    }
  } catch (...) {
  }
  return DECLINED;
}

// Filter mode: authentication is complete once fixups run (r->user is set).
// Sub-requests and internal redirects belong to a request already seen.
int fixups(request_rec* r) {
  if (r->main != nullptr || r->prev != nullptr) return DECLINED;
  library* lib = library_of(r, library_mode::filter);
  if (lib == nullptr) return DECLINED;
  try {
    return run_auth_complete(r, lib);
  } catch (...) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "IsapiFilter %s: request failed", lib->path);
    return HTTP_INTERNAL_SERVER_ERROR;
  }
}

void insert_filter(request_rec* r) { add_send_response_filter(r); }

void insert_error_filter(request_rec* r) { add_send_response_filter(r); }

// Extension mode: every request of the location goes to the library first.
int handler(request_rec* r) {
  if (r->main != nullptr) return DECLINED;
  request_state* running = state_of(r);
  if (running != nullptr && running->executing) return DECLINED;
  library* lib = library_of(r, library_mode::extension);
  if (lib == nullptr || running != nullptr) return DECLINED;
  try {
    return run_extension(r, lib);
  } catch (...) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "IsapiExtension %s: request failed", lib->path);
    return HTTP_INTERNAL_SERVER_ERROR;
  }
}

// httpd declares directive functions without parameters in C++; going
// through void (*)() makes the conversion explicit.
template <typename F>
cmd_func directive_function(F function) {
  return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(function));
}

const command_rec directives[] = {
    AP_INIT_TAKE1("IsapiFilter", directive_function(set_library), nullptr, RSRC_CONF | ACCESS_CONF,
                  "path of an ISAPI library to run as filter"),
    AP_INIT_TAKE1("IsapiExtension", directive_function(set_library), reinterpret_cast<void*>(1),
                  RSRC_CONF | ACCESS_CONF, "path of an ISAPI library to run as wildcard extension"),
    AP_INIT_FLAG("IsapiKeepCapabilities", directive_function(set_keep_capabilities), nullptr,
                 RSRC_CONF, "On: workers keep CAP_SETUID/CAP_SETGID to act as a request's user"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr}};

void register_hooks(apr_pool_t*) {
  ap_hook_pre_config(pre_config, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_post_config(post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_child_init(child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_drop_privileges(keep_capabilities_before_drop, nullptr, nullptr, APR_HOOK_FIRST);
  ap_hook_drop_privileges(limit_capabilities_after_drop, nullptr, nullptr, APR_HOOK_LAST);
  ap_hook_fixups(fixups, nullptr, nullptr, APR_HOOK_FIRST);
  ap_hook_insert_filter(insert_filter, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_insert_error_filter(insert_error_filter, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_handler(handler, nullptr, nullptr, APR_HOOK_FIRST);
  send_response_filter_handle = ap_register_output_filter(
      "ISAPI_SEND_RESPONSE", send_response_filter, nullptr, AP_FTYPE_CONTENT_SET);
}

}  // namespace

extern "C" {
module AP_MODULE_DECLARE_DATA isapi_bridge_module = {
    STANDARD20_MODULE_STUFF, create_dir_config,  merge_dir_config, nullptr, nullptr, directives,
    register_hooks,          AP_MODULE_FLAG_NONE};
}
