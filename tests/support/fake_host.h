// A recording web server for tests: it plays the host towards the module's
// filter and extension entry points, answers their callbacks from a table of
// server variables, and records every call in order.
//
// It depends only on the ISAPI records ("platform/isapi.h"), so the same code
// drives the module's classes in-process, the built library through its
// exports, and the Windows build. One fake object stands for one request and
// is used from one thread at a time; it must not move, since the records it
// owns point back at it.
#ifndef RAVLIN_TESTS_SUPPORT_FAKE_HOST_H
#define RAVLIN_TESTS_SUPPORT_FAKE_HOST_H

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/isapi.h"

namespace ravlin_test {

// What the module asked of the host.
enum class call_kind {
  get_server_variable,   // filter or extension GetServerVariable
  add_response_headers,  // filter AddResponseHeaders
  write_client,          // filter or extension WriteClient
  read_client,           // extension ReadClient (always refused)
  alloc_mem,             // filter AllocMem
  get_user_token,        // GetUserToken of the auth-complete record
  get_header,            // GetHeader / SetHeader / AddHeader of a notification
  set_header,            //   record (always refused)
  add_header,
  send_response_header,  // SF_REQ_SEND_RESPONSE_HEADER / HSE_REQ_SEND_RESPONSE_HEADER_EX
  normalize_url,         // SF_REQ_NORMALIZE_URL / HSE_REQ_NORMALIZE_URL
  io_completion,         // HSE_REQ_IO_COMPLETION
  exec_url,              // HSE_REQ_EXEC_URL
  get_exec_url_status,   // HSE_REQ_GET_EXEC_URL_STATUS
  done_with_session,     // HSE_REQ_DONE_WITH_SESSION
  other_support_function,
};

const char* call_kind_name(call_kind kind);

// The fields of an HSE_EXEC_URL_INFO as the module passed them.
struct exec_url_record {
  bool url_null = true;
  bool method_null = true;
  bool child_headers_null = true;
  bool user_info_null = true;
  bool entity_null = true;
  std::string url;
  std::string method;
  std::string child_headers;
  DWORD flags = 0;
};

// One call into the host. Fields a kind does not use stay empty or zero.
struct host_call {
  call_kind kind = call_kind::other_support_function;
  std::string name;  // server variable, or GetHeader/SetHeader/AddHeader name
  bool buffer_given = false;
  DWORD size_in = 0;  // *size on entry (GetServerVariable), length (WriteClient), cbSize (AllocMem)
  DWORD size_out = 0;  // *size on return
  std::string value;   // variable value delivered; URL after normalisation
  std::string data;    // WriteClient bytes; URL handed to normalisation; AddResponseHeaders text
  std::string status;  // status text of a response header (up to its NUL)
  std::string header;  // header text of a response header (up to its NUL)
  DWORD status_length = 0;  // cchStatus / cchHeader of HSE_SEND_HEADER_EX_INFO
  DWORD header_length = 0;
  bool keep_alive = false;  // fKeepConn of HSE_SEND_HEADER_EX_INFO
  DWORD request = 0;        // ServerSupportFunction request code
  ULONG_PTR arg1 = 0;       // the request's further arguments, as numbers
  ULONG_PTR arg2 = 0;
  DWORD reserved = 0;  // dwReserved of WriteClient, AllocMem, AddResponseHeaders
  exec_url_record exec_url;
  BOOL returned = FALSE;  // what the host answered
  DWORD last_error = 0;   // what it set with SetLastError (0: untouched)
};

// What the filter and the extension fakes share: the server variables, the
// call record and the views of what reached the client.
class fake_request {
 public:
  // When set_variable_refused applies to a variable.
  enum class refuse_when { always, with_buffer };

  fake_request();
  virtual ~fake_request();
  fake_request(const fake_request&) = delete;
  fake_request& operator=(const fake_request&) = delete;

  // Server variables. A name that is not set is refused with
  // ERROR_INVALID_INDEX; a value is delivered with its NUL, or refused with
  // ERROR_INSUFFICIENT_BUFFER and the needed size when the buffer is missing
  // or too small.
  void set_variable(const std::string& name, const std::string& value);
  void remove_variable(const std::string& name);
  // Makes lookups of name fail with error (every lookup, or only the ones
  // that pass a buffer: a size query still reports the value's size).
  void set_variable_refused(const std::string& name, DWORD error,
                            refuse_when when = refuse_when::always);

  // Runs action on the module's thread at every lookup of name, before it
  // is answered: a fault injected while the module is in the middle of its
  // work.
  void set_on_lookup(const std::string& name, std::function<void()> action);

  const std::vector<host_call>& calls() const { return calls_; }
  std::vector<host_call> calls_of(call_kind kind) const;
  std::size_t count_of(call_kind kind) const;
  // How many times the module looked up the server variable name.
  std::size_t lookups(const std::string& name) const;
  void clear_calls() { calls_.clear(); }

  // The bytes of every WriteClient call, in order.
  std::string written() const;
  // Everything sent to the client, as a client would read it: for each
  // response-header call "HTTP/1.1 " + status + "\r\n" + header text, and the
  // bytes of every WriteClient call, in call order.
  std::string response() const;

 protected:
  BOOL get_variable(const char* name, void* buffer, DWORD* size);
  BOOL write_client(const void* buffer, DWORD* bytes, DWORD reserved);
  BOOL normalize_url(char* url);
  host_call& record(call_kind kind);
  host_call& last_call() { return calls_.back(); }

 private:
  struct refusal {
    DWORD error;
    refuse_when when;
  };
  std::map<std::string, std::string> variables_;
  std::map<std::string, refusal> refusals_;
  std::map<std::string, std::function<void()>> on_lookup_;
  std::vector<host_call> calls_;
};

// One request in filter mode: owns the HTTP_FILTER_CONTEXT handed to
// HttpFilterProc and the notification records.
class fake_filter_request final : public fake_request {
 public:
  fake_filter_request();
  ~fake_filter_request() override;

  HTTP_FILTER_CONTEXT* pfc() { return &pfc_; }

  // The SF_NOTIFY_AUTH_COMPLETE record. GetUserToken writes token and
  // succeeds, or fails with error after set_user_token_fails.
  HTTP_FILTER_AUTH_COMPLETE_INFO* auth_complete() { return &auth_complete_; }
  void set_user_token(HANDLE token) {
    token_ = token;
    token_fails_ = false;
  }
  void set_user_token_fails(DWORD error = ERROR_ACCESS_DENIED) {
    token_fails_ = true;
    token_error_ = error;
  }

  // The SF_NOTIFY_SEND_RESPONSE record with the given status.
  HTTP_FILTER_SEND_RESPONSE* send_response(DWORD http_status);

  // AllocMem hands out zeroed memory that lives as long as this object, or
  // null once set_alloc_fails(true).
  void set_alloc_fails(bool fails) { alloc_fails_ = fails; }

 private:
  static fake_filter_request& self(HTTP_FILTER_CONTEXT* pfc);
  static BOOL WINAPI get_server_variable_cb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                            LPDWORD size);
  static BOOL WINAPI add_response_headers_cb(HTTP_FILTER_CONTEXT* pfc, LPSTR headers,
                                             DWORD reserved);
  static BOOL WINAPI write_client_cb(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes,
                                     DWORD reserved);
  static VOID* WINAPI alloc_mem_cb(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD reserved);
  static BOOL WINAPI server_support_function_cb(HTTP_FILTER_CONTEXT* pfc, enum SF_REQ_TYPE request,
                                                PVOID data, ULONG_PTR arg1, ULONG_PTR arg2);
  static BOOL WINAPI get_user_token_cb(HTTP_FILTER_CONTEXT* pfc, HANDLE* token);
  static BOOL WINAPI get_header_cb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                   LPDWORD size);
  static BOOL refuse_header_change(HTTP_FILTER_CONTEXT* pfc, call_kind kind, LPSTR name,
                                   LPSTR value);
  static BOOL WINAPI set_header_cb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value);
  static BOOL WINAPI add_header_cb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value);

  HTTP_FILTER_CONTEXT pfc_;
  HTTP_FILTER_AUTH_COMPLETE_INFO auth_complete_;
  HTTP_FILTER_SEND_RESPONSE send_response_;
  HANDLE token_ = nullptr;
  bool token_fails_ = false;
  DWORD token_error_ = 0;
  bool alloc_fails_ = false;
  std::vector<std::unique_ptr<unsigned char[]>> allocations_;
};

// One request in extension mode: owns the EXTENSION_CONTROL_BLOCK handed to
// HttpExtensionProc, its texts, and the completion callback the module
// registers.
class fake_extension_request final : public fake_request {
 public:
  fake_extension_request();
  ~fake_extension_request() override;

  EXTENSION_CONTROL_BLOCK* ecb() { return &ecb_; }

  // lpszMethod, lpszPathInfo, lpszPathTranslated (all "" at first).
  void set_method(const std::string& method);
  void set_path_info(const std::string& path_info);
  void set_path_translated(const std::string& path_translated);

  // HSE_REQ_EXEC_URL succeeds, or fails with error after set_exec_url_fails.
  void set_exec_url_fails(DWORD error = ERROR_INVALID_PARAMETER) {
    exec_url_fails_ = true;
    exec_url_error_ = error;
  }
  // HSE_REQ_GET_EXEC_URL_STATUS writes this status (200 at first), or fails
  // without writing after set_exec_url_status_fails.
  void set_exec_url_status(USHORT http_status, USHORT sub_status = 0, DWORD win32_error = 0);
  void set_exec_url_status_fails(DWORD error = ERROR_INVALID_PARAMETER) {
    exec_status_fails_ = true;
    exec_status_error_ = error;
  }

  // The callback registered with HSE_REQ_IO_COMPLETION, if any.
  bool has_completion() const { return completion_ != nullptr; }
  PFN_HSE_IO_COMPLETION completion() const { return completion_; }
  PVOID completion_context() const { return completion_context_; }
  // Calls the registered callback as the host does once the child execution
  // has finished. Returns false when none is registered.
  bool run_completion(DWORD bytes = 0, DWORD error = 0);

 private:
  static fake_extension_request& self(HCONN conn);
  static BOOL WINAPI get_server_variable_cb(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL WINAPI write_client_cb(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD reserved);
  static BOOL WINAPI read_client_cb(HCONN conn, LPVOID buffer, LPDWORD size);
  static BOOL WINAPI server_support_function_cb(HCONN conn, DWORD request, LPVOID buffer,
                                                LPDWORD size, LPDWORD data_type);
  BOOL support_function(DWORD request, LPVOID buffer, LPDWORD size, LPDWORD data_type);
  void point_texts();

  EXTENSION_CONTROL_BLOCK ecb_;
  std::string method_;
  std::string path_info_;
  std::string path_translated_;
  std::string query_string_;
  std::string content_type_;
  PFN_HSE_IO_COMPLETION completion_ = nullptr;
  PVOID completion_context_ = nullptr;
  bool exec_url_fails_ = false;
  DWORD exec_url_error_ = 0;
  bool exec_status_fails_ = false;
  DWORD exec_status_error_ = 0;
  HSE_EXEC_URL_STATUS exec_status_{};
};

// Decodes %XX escapes (either case of hex digit) in place, as the hosts'
// URL normalisation does; other bytes, and '%' not followed by two hex
// digits, stay as they are.
void decode_percent_escapes(char* url);

}  // namespace ravlin_test

#endif
