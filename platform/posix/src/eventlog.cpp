// The event log on POSIX.
//
// Each report goes to the system log (the datagram socket /dev/log) with
// the event source's name as its ident, priority LOG_ERR for error events,
// LOG_WARNING for warnings and LOG_INFO otherwise, and the event ID beside
// the report's text. The message is written to the socket directly rather
// than through openlog()/syslog(): those keep one ident for the whole
// process, which belongs to the host that loaded us.
//
// When the environment variable RAVLIN_EVENT_LOG names a file, every report
// is also appended to it as one line
//     <source> TAB <event type> TAB <event ID> TAB <string 1> [TAB <string 2>...] LF
// (type and ID in decimal; in the system log the strings are joined by
// ": "), written with O_APPEND in a single write so that
// lines of concurrent writers never interleave. Hosts and tests read the
// events from there; a missing system log loses nothing in that file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/winapi.h"

namespace {

struct event_source {
  std::string name;
};

int priority_of(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

// The report's text: its insertion strings, joined by separator; line ends
// and tabs inside a string become blanks so that a report stays one line.
std::string report_text(WORD count, LPCSTR* strings, const char* separator) {
  std::string text;
  for (WORD i = 0; strings != nullptr && i < count; ++i) {
    if (i > 0) text += separator;
    std::string one = strings[i] != nullptr ? strings[i] : "";
    for (char& c : one) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    text += one;
  }
  return text;
}

void send_to_system_log(const std::string& source, WORD type, DWORD id, const std::string& text) {
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  const std::string message = "<" + std::to_string(LOG_USER | priority_of(type)) + ">" + stamp +
                              " " + source + "[" + std::to_string(getpid()) + "]: event " +
                              std::to_string(id) + ": " + text;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
  sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
         reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
  close(fd);
}

void append_to_event_file(const std::string& source, WORD type, DWORD id, const std::string& text) {
  const char* path = std::getenv("RAVLIN_EVENT_LOG");
  if (path == nullptr || path[0] == '\0') return;
  const std::string line =
      source + "\t" + std::to_string(type) + "\t" + std::to_string(id) + "\t" + text + "\n";
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

}  // namespace

extern "C" HANDLE RegisterEventSourceA(LPCSTR, LPCSTR source) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  event_source* handle = new (std::nothrow) event_source;
  if (handle == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    handle->name = source;
  } catch (...) {
    delete handle;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return handle;
}

extern "C" BOOL ReportEventA(HANDLE source, WORD type, WORD, DWORD event_id, PSID,
                             WORD string_count, DWORD, LPCSTR* strings, LPVOID) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  try {
    const std::string& name = static_cast<event_source*>(source)->name;
    send_to_system_log(name, type, event_id, report_text(string_count, strings, ": "));
    append_to_event_file(name, type, event_id, report_text(string_count, strings, "\t"));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL DeregisterEventSource(HANDLE source) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete static_cast<event_source*>(source);
  return TRUE;
}
