// A small ISAPI library that exercises its host: the end-to-end tests run
// the Apache bridge with it to see every host operation from the library's
// side. It writes one line per call to the file named by STUB_ISAPI_LOG and
// acts on the URL path:
//   /answer...      answers itself: 200 and a body of "name=value" lines
//                   (server variables, size protocol, normalisation, token)
//   /refuse/...     refuses before the request runs (500)
//   /fail-after/... lets the request run, then replaces a 2xx by 500
//   /keep-user/...  lets the request run, then leaves the thread's
//                   file-system user switched to nobody, as a library whose
//                   revert failed would (the worker needs its capabilities)
// Anything else runs normally. STUB_ISAPI_FAIL_START=1 makes the version
// exports return FALSE.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/isapi.h"

// extern "C" keeps the entry-point names unmangled, and default visibility keeps them exported
// even under hidden-symbol builds, so the host can look them up.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The log is opened, appended and closed for each line, so entries from several worker processes
// each go to the file's current end. An unset or unopenable path writes nothing.
void log_line(const std::string& line) {
  const char* path = std::getenv("STUB_ISAPI_LOG");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) {
    // nothing to do: the log is a test aid
  }
  ::close(fd);
}

// Switches the calling thread's file-system user to nobody and leaves it
// so, raising CAP_SETUID just for the switch.
void keep_user_switched() {
  // Version-3 capability data spans two 32-bit words, and pid 0 means the calling thread.
  // CAP_SETUID's bit falls in the first word, so only data[0] is changed.
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  // The effective set is saved and put back afterwards, so only the file-system user stays
  // changed.
  const unsigned before = data[0].effective;
  // CAP_SETUID is raised only if it is already permitted. Without it, the effective set is
  // unchanged and the switch may not happen.
  data[0].effective |= data[0].permitted & (1u << CAP_SETUID);
  syscall(SYS_capset, &header, data);
  // The raw syscall moves only this thread's file-system user to 65534.
  syscall(SYS_setfsuid, 65534);
  data[0].effective = before;
  syscall(SYS_capset, &header, data);
}

bool starts_with(const std::string& text, const char* prefix) {
  // When text is shorter than the prefix, the compared part differs, so short URLs never match.
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A server variable, read the way each mode's library reads it.
struct variables {
  // Filters and extensions read variables and normalise URLs through different callbacks. describe
  // and normalized work through this base so both modes give one body format.
  virtual ~variables() = default;
  // Returns the value or "!<error code>".
  virtual std::string get(const char* name) = 0;
  virtual BOOL normalize(char* buffer) = 0;
};

struct filter_variables : variables {
  HTTP_FILTER_CONTEXT* pfc;
  explicit filter_variables(HTTP_FILTER_CONTEXT* p) : pfc(p) {}
  std::string get(const char* name) override {
    // One fixed 2048-byte buffer, so a longer value comes back as an error code instead of text.
    char buffer[2048];
    DWORD size = sizeof(buffer);
    if (!pfc->GetServerVariable(pfc, const_cast<char*>(name), buffer, &size)) {
      return "!" + std::to_string(GetLastError());
    }
    return buffer;
  }
  BOOL normalize(char* buffer) override {
    return pfc->ServerSupportFunction(pfc, SF_REQ_NORMALIZE_URL, buffer, 0, 0);
  }
};

struct extension_variables : variables {
  EXTENSION_CONTROL_BLOCK* ecb;
  explicit extension_variables(EXTENSION_CONTROL_BLOCK* e) : ecb(e) {}
  std::string get(const char* name) override {
    // First call with a null buffer to learn the size, then a second call with a buffer of exactly
    // that size.
    DWORD size = 0;
    // Success on a null buffer would break the protocol, so it is shown as "?".
    if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), nullptr, &size)) return "?";
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return "!" + std::to_string(GetLastError());
    std::string buffer(size, 'x');
    if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), &buffer[0], &size)) {
      return "!" + std::to_string(GetLastError());
    }
    // c_str cuts at the value's NUL, dropping the terminator that size counted.
    return std::string(buffer.c_str());
  }
  BOOL normalize(char* buffer) override {
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_NORMALIZE_URL, buffer, nullptr, nullptr);
  }
};

// Decodes the query string's "n" parameter through the host.
std::string normalized(variables& vars) {
  std::string query = vars.get("QUERY_STRING");
  const std::size_t at = query.find("n=");
  if (at == std::string::npos) return "";
  // Adding 2 skips "n=". When no '&' follows, find returns npos and substr keeps the rest, still
  // percent-encoded.
  std::string value = query.substr(at + 2);
  value = value.substr(0, value.find('&'));
  // The host decodes in place. A refusal is shown as "!" and its error code.
  if (!vars.normalize(&value[0])) return "!" + std::to_string(GetLastError());
  // The decoded text may be shorter, so it is cut at the new NUL.
  return value.c_str();
}

std::string describe(variables& vars, const std::string& token) {
  std::string body;
  // NO_SUCH_VARIABLE shows how the host reports an unknown name.
  for (const char* name : {"REQUEST_METHOD", "SCRIPT_NAME", "SCRIPT_TRANSLATED", "PATH_TRANSLATED",
                           "APPL_PHYSICAL_PATH", "QUERY_STRING", "REMOTE_ADDR", "HTTP_DESTINATION",
                           "HTTP_X_STUB_PROBE", "NO_SUCH_VARIABLE"}) {
    body += std::string(name) + "=" + vars.get(name) + "\n";
  }
  body += "normalized=" + normalized(vars) + "\n";
  body += "token=" + token + "\n";
  return body;
}

std::string token_text(const RAVLIN_ACCESS_TOKEN* token) {
  if (token == nullptr) return "none";
  return std::to_string(token->uid) + ":" + std::to_string(token->gid);
}

// The refusal has an empty body, so its block holds only a zero length and the blank line.
const char refusal_header[] = "Content-Length: 0\r\n\r\n";

// The length counts the body's bytes so the client can tell where the answer ends on a kept
// connection.
std::string answer_header(const std::string& body) {
  return "Content-Type: text/plain\r\nX-Stub: yes\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n";
}

bool refuse_start() {
  const char* flag = std::getenv("STUB_ISAPI_FAIL_START");
  // Only the exact text "1" refuses startup. Unset or any other value lets it succeed.
  return flag != nullptr && std::strcmp(flag, "1") == 0;
}

// ---- Filter ----------------------------------------------------------------------

DWORD filter_refuse(HTTP_FILTER_CONTEXT* pfc) {
  // The status and header block go out together. FINISHED_KEEP_CONN tells the host the request is
  // answered without running it.
  pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER,
                             const_cast<char*>("500 Internal Server Error"),
                             reinterpret_cast<ULONG_PTR>(refusal_header), 0);
  return SF_STATUS_REQ_FINISHED_KEEP_CONN;
}

DWORD filter_auth_complete(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_AUTH_COMPLETE_INFO* info) {
  filter_variables vars(pfc);
  const std::string url = vars.get("SCRIPT_NAME");
  // The slot comes from the host's per-request memory and hangs on pFilterContext. That lets the
  // send-response notification for the same request read the token again.
  HANDLE* slot = static_cast<HANDLE*>(pfc->AllocMem(pfc, sizeof(HANDLE), 0));
  pfc->pFilterContext = slot;
  const BOOL have_token = info->GetUserToken(pfc, slot);
  const std::string token =
      have_token ? token_text(static_cast<RAVLIN_ACCESS_TOKEN*>(*slot)) : "none";
  log_line("auth " + vars.get("REQUEST_METHOD") + " " + url + " token=" + token);
  if (starts_with(url, "/answer")) {
    const std::string body = describe(vars, token);
    // The body rides in the header argument after the blank line, so nothing more is written.
    const std::string header = answer_header(body) + body;
    pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER,
                               const_cast<char*>("200 Stub Answer"),
                               reinterpret_cast<ULONG_PTR>(header.c_str()), 0);
    return SF_STATUS_REQ_FINISHED_KEEP_CONN;
  }
  // A failed GetUserToken is refused as well, which shows a missing token to the tests as a 500.
  if (starts_with(url, "/refuse/") || !have_token) return filter_refuse(pfc);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

DWORD filter_send_response(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_SEND_RESPONSE* info) {
  filter_variables vars(pfc);
  const std::string url = vars.get("SCRIPT_NAME");
  // The pointer is null when no auth notification stored a slot for this request, and the token is
  // then logged as "none".
  HANDLE* slot = static_cast<HANDLE*>(pfc->pFilterContext);
  const std::string token =
      slot ? token_text(static_cast<RAVLIN_ACCESS_TOKEN*>(*slot)) : std::string("none");
  log_line("send " + std::to_string(info->HttpStatus) + " " + vars.get("REQUEST_METHOD") + " " +
           url + " token=" + token);
  // Only a 2xx is replaced, so an error the request made on its own passes through unchanged.
  if (starts_with(url, "/fail-after/") && info->HttpStatus >= 200 && info->HttpStatus < 300) {
    return filter_refuse(pfc);
  }
  if (starts_with(url, "/keep-user/")) {
    keep_user_switched();
    // setfsuid(-1) changes nothing and returns the current fsuid, so the log shows the user the
    // thread is left with.
    log_line("kept user pid=" + std::to_string(getpid()) +
             " fsuid=" + std::to_string(syscall(SYS_setfsuid, -1)));
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// ---- Extension -----------------------------------------------------------------

void WINAPI completion(EXTENSION_CONTROL_BLOCK* ecb, PVOID, DWORD, DWORD) {
  HSE_EXEC_URL_STATUS status{};
  // This runs once the executed child request ends, and the status call yields that request's HTTP
  // code.
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_EXEC_URL_STATUS, &status, nullptr, nullptr);
  extension_variables vars(ecb);
  log_line("done " + std::to_string(status.uHttpStatusCode) + " " + ecb->lpszMethod + " " +
           ecb->lpszPathInfo + " dest=" + vars.get("HTTP_DESTINATION"));
  // Sent last, because it ends the request that this control block belongs to.
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
}

DWORD extension_send(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const std::string& header,
                     const std::string& body, BOOL keep) {
  HSE_SEND_HEADER_EX_INFO info{};
  info.pszStatus = status;
  info.cchStatus = static_cast<DWORD>(std::strlen(status));
  // Only the status goes through the header call. The header block follows as client data.
  info.pszHeader = "";
  info.cchHeader = 0;
  info.fKeepConn = keep;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
  // The header block travels as client data, as some libraries send it.
  DWORD size = static_cast<DWORD>(header.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(header.data()), &size, 0);
  size = static_cast<DWORD>(body.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(body.data()), &size, 0);
  // SUCCESS for a kept connection, ERROR for the refusal, which is not kept.
  return keep ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

}  // namespace

STUB_EXPORT BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* version) {
  version->dwFilterVersion = 0x00070005;
  // Registers only the two notifications HttpFilterProc acts on. The version line is logged even
  // before a refused start.
  version->dwFlags = SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_SEND_RESPONSE;
  std::strcpy(version->lpszFilterDesc, "stub");
  log_line("version filter pid=" + std::to_string(getpid()));
  return refuse_start() ? FALSE : TRUE;
}

STUB_EXPORT DWORD WINAPI HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID record) {
  if (type == SF_NOTIFY_AUTH_COMPLETE) {
    return filter_auth_complete(pfc, static_cast<HTTP_FILTER_AUTH_COMPLETE_INFO*>(record));
  }
  if (type == SF_NOTIFY_SEND_RESPONSE) {
    return filter_send_response(pfc, static_cast<HTTP_FILTER_SEND_RESPONSE*>(record));
  }
  // Any other notification passes on untouched.
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

STUB_EXPORT BOOL WINAPI TerminateFilter(DWORD) {
  // The pid pairs this line with the version line of the same process.
  log_line("terminate pid=" + std::to_string(getpid()));
  return TRUE;
}

STUB_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = 0x00070005;
  std::strcpy(version->lpszExtensionDesc, "stub");
  log_line("version extension pid=" + std::to_string(getpid()));
  return refuse_start() ? FALSE : TRUE;
}

// /answer and /refuse/ are answered directly. Any other path is run by the host as a child
// request, and PENDING keeps the session open until completion ends it.
STUB_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string url = ecb->lpszPathInfo;
  log_line(std::string("ext ") + ecb->lpszMethod + " " + url);
  if (starts_with(url, "/answer")) {
    extension_variables vars(ecb);
    const std::string body = describe(vars, "none");
    return extension_send(ecb, "200 Stub Answer", answer_header(body), body, TRUE);
  }
  if (starts_with(url, "/refuse/")) {
    return extension_send(ecb, "500 Internal Server Error", refusal_header, "", FALSE);
  }
  // The completion callback is registered before EXEC_URL, so it is in place when the child
  // finishes.
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION,
                             reinterpret_cast<LPVOID>(&completion), nullptr, nullptr);
  HSE_EXEC_URL_INFO exec{};
  // This flag keeps the child request from being routed back into this extension.
  exec.dwExecUrlFlags = HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_EXEC_URL, &exec, nullptr, nullptr);
  return HSE_STATUS_PENDING;
}

STUB_EXPORT BOOL WINAPI TerminateExtension(DWORD) {
  log_line("terminate pid=" + std::to_string(getpid()));
  return TRUE;
}
