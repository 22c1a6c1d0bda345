// The state of one request that a library handles, the server variables it
// reads, and the answer it may send itself.
#ifndef RAVLIN_HOSTS_APACHE_BRIDGE_REQUEST_H
#define RAVLIN_HOSTS_APACHE_BRIDGE_REQUEST_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "bridge_config.h"

namespace isapi_bridge {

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
  // Set when a token was handed out: the thread's identity before the
  // library could act as anyone, which it must have back after every call.
  bool identity_watched = false;
  thread_identity identity_before;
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

// The request's state; null before a library took the request.
request_state* state_of(request_rec* r);
// A fresh state for r, owned by the request's pool.
request_state* new_state(request_rec* r, library* lib);
// How many requests of this process a library handles right now.
int requests_in_flight();

// The file the request names, path info included; "" when it names none.
const char* translated_path(request_rec* r);

BOOL server_variable(request_state* st, const char* name, void* buffer, DWORD* size);

// The status line and header block of the library's own answer. In a
// replacement, everything httpd prepared for its own response goes.
BOOL begin_answer(request_state* st, const char* status, const char* header, size_t header_size,
                  bool keep_conn);
// Bytes the library writes to the client after (or instead of) a head.
BOOL write_client(request_state* st, const void* data, DWORD* size);
// An answer whose header block never ended: what came is the header block.
void finish_answer(request_state* st);

// The URL normalisation a library asks for, in place in buffer.
BOOL normalize(void* buffer);

}  // namespace isapi_bridge

#endif
