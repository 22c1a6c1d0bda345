// The recording test host: see fake_host.h.
#include "fake_host.h"

#include <cstring>
#include <string>
#include <utility>

namespace ravlin_test {
namespace {

// Turns a null C string into an empty string, so recorded names and values never hold a null
// pointer.
std::string text_or_empty(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

// Returns -1 for any character that is not a hex digit. decode_percent_escapes relies on that to
// leave a bad escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The trailing "?" covers a value outside the listed enumerators, which the switch does not match.
const char* call_kind_name(call_kind kind) {
  switch (kind) {
    case call_kind::get_server_variable:
      return "get_server_variable";
    case call_kind::add_response_headers:
      return "add_response_headers";
    case call_kind::write_client:
      return "write_client";
    case call_kind::read_client:
      return "read_client";
    case call_kind::alloc_mem:
      return "alloc_mem";
    case call_kind::get_user_token:
      return "get_user_token";
    case call_kind::get_header:
      return "get_header";
    case call_kind::set_header:
      return "set_header";
    case call_kind::add_header:
      return "add_header";
    case call_kind::send_response_header:
      return "send_response_header";
    case call_kind::normalize_url:
      return "normalize_url";
    case call_kind::io_completion:
      return "io_completion";
    case call_kind::exec_url:
      return "exec_url";
    case call_kind::get_exec_url_status:
      return "get_exec_url_status";
    case call_kind::done_with_session:
      return "done_with_session";
    case call_kind::other_support_function:
      return "other_support_function";
  }
  return "?";
}

// Decodes in place. Each "%hh" becomes one byte, so the output never outgrows the input: "a%20b"
// shrinks to "a" plus 0x20 plus "b". A '%' not followed by two hex digits is copied as is. The
// in[1] check stops in[2] from being read past the terminator.
void decode_percent_escapes(char* url) {
  char* out = url;
  for (const char* in = url; *in != '\0';) {
    if (in[0] == '%' && in[1] != '\0' && hex_value(in[1]) >= 0 && hex_value(in[2]) >= 0) {
      *out++ = static_cast<char>(hex_value(in[1]) * 16 + hex_value(in[2]));
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// ---- fake_request ---------------------------------------------------------

fake_request::fake_request() = default;
fake_request::~fake_request() = default;

void fake_request::set_variable(const std::string& name, const std::string& value) {
  variables_[name] = value;
}

void fake_request::remove_variable(const std::string& name) { variables_.erase(name); }

// With refuse_when::always, every lookup of the name fails with error. Otherwise only lookups that
// pass a buffer fail, so a size probe with a null buffer still reports the needed size.
void fake_request::set_variable_refused(const std::string& name, DWORD error, refuse_when when) {
  refusals_[name] = refusal{error, when};
}

// Copies of the matching records, in the order the calls were made.
std::vector<host_call> fake_request::calls_of(call_kind kind) const {
  std::vector<host_call> found;
  for (const host_call& call : calls_) {
    if (call.kind == kind) found.push_back(call);
  }
  return found;
}

std::size_t fake_request::count_of(call_kind kind) const {
  std::size_t count = 0;
  for (const host_call& call : calls_) count += call.kind == kind ? 1 : 0;
  return count;
}

// Counts every lookup of the name, whether or not it succeeded.
std::size_t fake_request::lookups(const std::string& name) const {
  std::size_t count = 0;
  for (const host_call& call : calls_) {
    count += call.kind == call_kind::get_server_variable && call.name == name ? 1 : 0;
  }
  return count;
}

// Concatenates the bytes of every write_client call in call order, ignoring response headers.
std::string fake_request::written() const {
  std::string bytes;
  for (const host_call& call : calls_) {
    if (call.kind == call_kind::write_client) bytes += call.data;
  }
  return bytes;
}

// Rebuilds the byte stream a client would see, in call order. Each header call becomes a status
// line, and its header text is appended as recorded, so that text must carry its own line endings.
std::string fake_request::response() const {
  std::string bytes;
  for (const host_call& call : calls_) {
    if (call.kind == call_kind::send_response_header) {
      bytes += "HTTP/1.1 " + call.status + "\r\n" + call.header;
    } else if (call.kind == call_kind::write_client) {
      bytes += call.data;
    }
  }
  return bytes;
}

// Appends a record with only its kind set; the caller fills in the rest.
host_call& fake_request::record(call_kind kind) {
  calls_.emplace_back();
  calls_.back().kind = kind;
  return calls_.back();
}

// The last-error code is set as the very last step of every callback, so
// that nothing the fake does afterwards can overwrite it.
void fake_request::set_on_lookup(const std::string& name, std::function<void()> action) {
  on_lookup_[name] = std::move(action);
}

BOOL fake_request::get_variable(const char* name, void* buffer, DWORD* size) {
  host_call& call = record(call_kind::get_server_variable);
  call.name = text_or_empty(name);
  call.buffer_given = buffer != nullptr;
  call.size_in = size != nullptr ? *size : 0;

  // The action runs before the variable is looked up, so it can add, change or remove this very
  // variable and affect this call's result.
  const auto action = on_lookup_.find(call.name);
  if (action != on_lookup_.end()) action->second();
  DWORD error = 0;
  const auto refused = refusals_.find(call.name);
  const auto found = variables_.find(call.name);
  // Failures are checked in order: a null size pointer, then a refusal, then an unknown name, then
  // a buffer that is missing or too small.
  if (size == nullptr) {
    error = ERROR_INVALID_PARAMETER;
  } else if (refused != refusals_.end() &&
             (refused->second.when == refuse_when::always || buffer != nullptr)) {
    error = refused->second.error;
  } else if (found == variables_.end()) {
    error = ERROR_INVALID_INDEX;
  } else {
    // Counts the terminating null: a value of "web" needs 4 bytes.
    const DWORD needed = static_cast<DWORD>(found->second.size() + 1);
    // Both the null-buffer probe and a short buffer report the needed size through *size, so the
    // caller can retry with a large enough buffer.
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      error = ERROR_INSUFFICIENT_BUFFER;
    } else {
      std::memcpy(buffer, found->second.c_str(), needed);
      *size = needed;
      call.value = found->second;
    }
  }
  call.size_out = size != nullptr ? *size : 0;
  call.returned = error == 0 ? TRUE : FALSE;
  call.last_error = error;
  // On success the thread's last-error code is left untouched.
  if (error != 0) SetLastError(error);
  return call.returned;
}

BOOL fake_request::write_client(const void* buffer, DWORD* bytes, DWORD reserved) {
  host_call& call = record(call_kind::write_client);
  call.reserved = reserved;
  call.buffer_given = buffer != nullptr;
  call.size_in = bytes != nullptr ? *bytes : 0;
  if (buffer == nullptr || bytes == nullptr) {
    call.last_error = ERROR_INVALID_PARAMETER;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The exact byte count is kept, so embedded null bytes are recorded too.
  call.data.assign(static_cast<const char*>(buffer), *bytes);
  call.size_out = *bytes;
  call.returned = TRUE;
  return TRUE;
}

BOOL fake_request::normalize_url(char* url) {
  host_call& call = record(call_kind::normalize_url);
  call.buffer_given = url != nullptr;
  if (url == nullptr) {
    call.last_error = ERROR_INVALID_PARAMETER;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // data keeps the URL as it was passed in, and value keeps it after decoding, so a test can check
  // both.
  call.data = url;
  decode_percent_escapes(url);
  call.value = url;
  call.returned = TRUE;
  return TRUE;
}

// ---- fake_filter_request --------------------------------------------------

fake_filter_request::fake_filter_request() {
  // Zeroing first leaves every callback not set below as a null pointer.
  std::memset(&pfc_, 0, sizeof pfc_);
  pfc_.cbSize = sizeof pfc_;
  pfc_.Revision = 0x00070005;  // the filter version the module registers with
  // ServerContext carries the fake's own address. This is how the static callbacks find their
  // object through self.
  pfc_.ServerContext = this;
  pfc_.GetServerVariable = &get_server_variable_cb;
  pfc_.AddResponseHeaders = &add_response_headers_cb;
  pfc_.WriteClient = &write_client_cb;
  pfc_.AllocMem = &alloc_mem_cb;
  pfc_.ServerSupportFunction = &server_support_function_cb;

  // Both notification structures share the header callbacks. Only the authentication one can hand
  // out a user token.
  std::memset(&auth_complete_, 0, sizeof auth_complete_);
  auth_complete_.GetHeader = &get_header_cb;
  auth_complete_.SetHeader = &set_header_cb;
  auth_complete_.AddHeader = &add_header_cb;
  auth_complete_.GetUserToken = &get_user_token_cb;

  std::memset(&send_response_, 0, sizeof send_response_);
  send_response_.GetHeader = &get_header_cb;
  send_response_.SetHeader = &set_header_cb;
  send_response_.AddHeader = &add_header_cb;
}

fake_filter_request::~fake_filter_request() = default;

// Always returns the same member structure, so a pointer obtained earlier sees the newer status.
HTTP_FILTER_SEND_RESPONSE* fake_filter_request::send_response(DWORD http_status) {
  send_response_.HttpStatus = http_status;
  return &send_response_;
}

fake_filter_request& fake_filter_request::self(HTTP_FILTER_CONTEXT* pfc) {
  return *static_cast<fake_filter_request*>(pfc->ServerContext);
}

BOOL WINAPI fake_filter_request::get_server_variable_cb(HTTP_FILTER_CONTEXT* pfc, LPSTR name,
                                                        LPVOID buffer, LPDWORD size) {
  return self(pfc).get_variable(name, buffer, size);
}

BOOL WINAPI fake_filter_request::add_response_headers_cb(HTTP_FILTER_CONTEXT* pfc, LPSTR headers,
                                                         DWORD reserved) {
  host_call& call = self(pfc).record(call_kind::add_response_headers);
  call.data = text_or_empty(headers);
  call.reserved = reserved;
  call.returned = TRUE;
  return TRUE;
}

BOOL WINAPI fake_filter_request::write_client_cb(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer,
                                                 LPDWORD bytes, DWORD reserved) {
  return self(pfc).write_client(buffer, bytes, reserved);
}

VOID* WINAPI fake_filter_request::alloc_mem_cb(HTTP_FILTER_CONTEXT* pfc, DWORD size,
                                               DWORD reserved) {
  fake_filter_request& fake = self(pfc);
  host_call& call = fake.record(call_kind::alloc_mem);
  call.size_in = size;
  call.reserved = reserved;
  // With alloc_fails_ set, the call is still recorded before it fails.
  if (fake.alloc_fails_) {
    call.last_error = ERROR_NOT_ENOUGH_MEMORY;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // At least one byte, so that every allocation has its own address.
  fake.allocations_.emplace_back(new unsigned char[size != 0 ? size : 1]());
  call.returned = TRUE;
  return fake.allocations_.back().get();
}

BOOL WINAPI fake_filter_request::server_support_function_cb(HTTP_FILTER_CONTEXT* pfc,
                                                            enum SF_REQ_TYPE request, PVOID data,
                                                            ULONG_PTR arg1, ULONG_PTR arg2) {
  fake_filter_request& fake = self(pfc);
  // URL normalization reuses normalize_url's record, then adds the request type and both arguments
  // to it.
  if (request == SF_REQ_NORMALIZE_URL) {
    const BOOL result = fake.normalize_url(static_cast<char*>(data));
    host_call& call = fake.last_call();
    call.request = request;
    call.arg1 = arg1;
    call.arg2 = arg2;
    return result;
  }
  host_call& call =
      fake.record(request == SF_REQ_SEND_RESPONSE_HEADER ? call_kind::send_response_header
                                                         : call_kind::other_support_function);
  call.request = request;
  call.arg1 = arg1;
  call.arg2 = arg2;
  // For this request, data points to the status text and arg1 to the header text.
  if (request == SF_REQ_SEND_RESPONSE_HEADER) {
    // A null status means "200 OK"; a null header, none.
    call.status = data != nullptr ? std::string(static_cast<const char*>(data)) : "200 OK";
    call.header = arg1 != 0 ? std::string(reinterpret_cast<const char*>(arg1)) : std::string();
    call.status_length = static_cast<DWORD>(call.status.size());
    call.header_length = static_cast<DWORD>(call.header.size());
    call.returned = TRUE;
    return TRUE;
  }
#if defined(SF_REQ_LOG_LINE)
  if (request == SF_REQ_LOG_LINE && data != nullptr) {  // the line is kept as data
    call.data = static_cast<const char*>(data);
    call.returned = TRUE;
    return TRUE;
  }
#endif
  // Any request not handled above is recorded and refused.
  call.last_error = ERROR_INVALID_PARAMETER;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL WINAPI fake_filter_request::get_user_token_cb(HTTP_FILTER_CONTEXT* pfc, HANDLE* token) {
  fake_filter_request& fake = self(pfc);
  host_call& call = fake.record(call_kind::get_user_token);
  call.buffer_given = token != nullptr;
  // A configured failure takes precedence over a null output pointer and reports token_error_.
  if (fake.token_fails_ || token == nullptr) {
    call.last_error = fake.token_fails_ ? fake.token_error_ : ERROR_INVALID_PARAMETER;
    SetLastError(call.last_error);
    return FALSE;
  }
  *token = fake.token_;
  call.returned = TRUE;
  return TRUE;
}

BOOL WINAPI fake_filter_request::get_header_cb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                               LPDWORD size) {
  // No headers exist in this fake, so every lookup is recorded and fails with ERROR_INVALID_INDEX.
  host_call& call = self(pfc).record(call_kind::get_header);
  call.name = text_or_empty(name);
  call.buffer_given = buffer != nullptr;
  call.size_in = size != nullptr ? *size : 0;
  call.last_error = ERROR_INVALID_INDEX;
  SetLastError(ERROR_INVALID_INDEX);
  return FALSE;
}

// The request's headers are not for a filter to change here: recorded and
// refused.
BOOL fake_filter_request::refuse_header_change(HTTP_FILTER_CONTEXT* pfc, call_kind kind, LPSTR name,
                                               LPSTR value) {
  host_call& call = self(pfc).record(kind);
  call.name = text_or_empty(name);
  call.data = text_or_empty(value);
  call.last_error = ERROR_INVALID_PARAMETER;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL WINAPI fake_filter_request::set_header_cb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  return refuse_header_change(pfc, call_kind::set_header, name, value);
}

BOOL WINAPI fake_filter_request::add_header_cb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  return refuse_header_change(pfc, call_kind::add_header, name, value);
}

// ---- fake_extension_request -----------------------------------------------

fake_extension_request::fake_extension_request() {
  std::memset(&ecb_, 0, sizeof ecb_);
  ecb_.cbSize = sizeof ecb_;
  ecb_.dwVersion = 0x00080000;
  ecb_.ConnID = this;
  ecb_.GetServerVariable = &get_server_variable_cb;
  ecb_.WriteClient = &write_client_cb;
  ecb_.ReadClient = &read_client_cb;
  ecb_.ServerSupportFunction = &server_support_function_cb;
  exec_status_.uHttpStatusCode = 200;
  // The pointers into the member strings are set only once the strings exist. &s[0] on an empty
  // string yields its terminator, so every field starts as "".
  point_texts();
}

fake_extension_request::~fake_extension_request() = default;

// Assigning to a member string may move its characters. Each setter therefore calls this again, so
// the ecb_ pointers always point at the current text.
void fake_extension_request::point_texts() {
  ecb_.lpszMethod = &method_[0];
  ecb_.lpszQueryString = &query_string_[0];
  ecb_.lpszPathInfo = &path_info_[0];
  ecb_.lpszPathTranslated = &path_translated_[0];
  ecb_.lpszContentType = &content_type_[0];
}

void fake_extension_request::set_method(const std::string& method) {
  method_ = method;
  point_texts();
}

void fake_extension_request::set_path_info(const std::string& path_info) {
  path_info_ = path_info;
  point_texts();
}

void fake_extension_request::set_path_translated(const std::string& path_translated) {
  path_translated_ = path_translated;
  point_texts();
}

void fake_extension_request::set_exec_url_status(USHORT http_status, USHORT sub_status,
                                                 DWORD win32_error) {
  // Setting a status also clears any configured failure, so the next status request succeeds.
  exec_status_fails_ = false;
  exec_status_.uHttpStatusCode = http_status;
  exec_status_.uHttpSubStatus = sub_status;
  exec_status_.dwWin32Error = win32_error;
}

// Calls back through the callback and context stored by the last HSE_REQ_IO_COMPLETION. It returns
// false, calling nothing, if none has been registered.
bool fake_extension_request::run_completion(DWORD bytes, DWORD error) {
  if (completion_ == nullptr) return false;
  completion_(&ecb_, completion_context_, bytes, error);
  return true;
}

fake_extension_request& fake_extension_request::self(HCONN conn) {
  return *static_cast<fake_extension_request*>(conn);
}

BOOL WINAPI fake_extension_request::get_server_variable_cb(HCONN conn, LPSTR name, LPVOID buffer,
                                                           LPDWORD size) {
  return self(conn).get_variable(name, buffer, size);
}

BOOL WINAPI fake_extension_request::write_client_cb(HCONN conn, LPVOID buffer, LPDWORD bytes,
                                                    DWORD reserved) {
  return self(conn).write_client(buffer, bytes, reserved);
}

BOOL WINAPI fake_extension_request::read_client_cb(HCONN conn, LPVOID buffer, LPDWORD size) {
  host_call& call = self(conn).record(call_kind::read_client);
  call.buffer_given = buffer != nullptr;
  call.size_in = size != nullptr ? *size : 0;
  call.last_error = ERROR_INVALID_PARAMETER;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL WINAPI fake_extension_request::server_support_function_cb(HCONN conn, DWORD request,
                                                               LPVOID buffer, LPDWORD size,
                                                               LPDWORD data_type) {
  return self(conn).support_function(request, buffer, size, data_type);
}

BOOL fake_extension_request::support_function(DWORD request, LPVOID buffer, LPDWORD size,
                                              LPDWORD data_type) {
  // Like the filter path, normalization reuses normalize_url's record. Here arg1 and arg2 carry
  // the size and data-type pointers.
  if (request == HSE_REQ_NORMALIZE_URL) {
    const BOOL result = normalize_url(static_cast<char*>(buffer));
    host_call& call = last_call();
    call.request = request;
    call.arg1 = reinterpret_cast<ULONG_PTR>(size);
    call.arg2 = reinterpret_cast<ULONG_PTR>(data_type);
    return result;
  }
  call_kind kind = call_kind::other_support_function;
  switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER_EX:
      kind = call_kind::send_response_header;
      break;
    case HSE_REQ_IO_COMPLETION:
      kind = call_kind::io_completion;
      break;
    case HSE_REQ_EXEC_URL:
      kind = call_kind::exec_url;
      break;
    case HSE_REQ_GET_EXEC_URL_STATUS:
      kind = call_kind::get_exec_url_status;
      break;
    case HSE_REQ_DONE_WITH_SESSION:
      kind = call_kind::done_with_session;
      break;
    default:
      break;
  }
  host_call& call = record(kind);
  call.request = request;
  call.buffer_given = buffer != nullptr;
  call.arg1 = reinterpret_cast<ULONG_PTR>(size);
  call.arg2 = reinterpret_cast<ULONG_PTR>(data_type);

  DWORD error = 0;
  switch (kind) {
    case call_kind::send_response_header: {
      const auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
      if (info == nullptr) {
        error = ERROR_INVALID_PARAMETER;
        break;
      }
      // The host sends cchStatus and cchHeader bytes; the texts are kept as
      // sent, and the lengths apart, so a wrong length shows.
      call.status_length = info->cchStatus;
      call.header_length = info->cchHeader;
      // assign copies exactly the stated count, so a length that is too short or too long shows up
      // in the recorded text.
      if (info->pszStatus != nullptr) call.status.assign(info->pszStatus, info->cchStatus);
      if (info->pszHeader != nullptr) call.header.assign(info->pszHeader, info->cchHeader);
      call.keep_alive = info->fKeepConn != FALSE;
      break;
    }
    case call_kind::io_completion:
      // The callback travels in the buffer argument, its context value in
      // the data-type argument.
      completion_ = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
      completion_context_ = data_type;
      break;
    case call_kind::exec_url: {
      const auto* info = static_cast<const HSE_EXEC_URL_INFO*>(buffer);
      if (info == nullptr) {
        error = ERROR_INVALID_PARAMETER;
        break;
      }
      exec_url_record& r = call.exec_url;
      // The null flags are kept apart from the texts, because text_or_empty turns a null into ""
      // and would otherwise hide the difference.
      r.url_null = info->pszUrl == nullptr;
      r.method_null = info->pszMethod == nullptr;
      r.child_headers_null = info->pszChildHeaders == nullptr;
      r.user_info_null = info->pUserInfo == nullptr;
      r.entity_null = info->pEntity == nullptr;
      r.url = text_or_empty(info->pszUrl);
      r.method = text_or_empty(info->pszMethod);
      r.child_headers = text_or_empty(info->pszChildHeaders);
      r.flags = info->dwExecUrlFlags;
      // A configured failure is reported only after the request's details have been recorded.
      if (exec_url_fails_) error = exec_url_error_;
      break;
    }
    case call_kind::get_exec_url_status:
      if (buffer == nullptr) {
        error = ERROR_INVALID_PARAMETER;
      } else if (exec_status_fails_) {
        error = exec_status_error_;
      } else {
        // The whole structure is copied, so the caller's buffer must be at least that size. value
        // keeps the status code as text, such as "200".
        std::memcpy(buffer, &exec_status_, sizeof exec_status_);
        call.value = std::to_string(exec_status_.uHttpStatusCode);
      }
      break;
    case call_kind::done_with_session:
      break;
    default:
#if defined(SF_REQ_LOG_LINE)
      if (request == HSE_APPEND_LOG_PARAMETER && buffer != nullptr) {  // the line is kept as data
        call.data = static_cast<const char*>(buffer);
        break;
      }
#endif
      error = ERROR_INVALID_PARAMETER;
      break;
  }
  // As in get_variable, the last-error code is set only on failure.
  call.returned = error == 0 ? TRUE : FALSE;
  call.last_error = error;
  if (error != 0) SetLastError(error);
  return call.returned;
}

}  // namespace ravlin_test
