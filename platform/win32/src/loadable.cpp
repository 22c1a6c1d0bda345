// Libraries loaded at run time (LoadLibrary) and waiting on their sockets.
// WSAPoll is taken from ws2_32.dll at run time too: a library with sockets
// has loaded it, and the module's own imports stay as they are.
// winsock2.h before anything that brings windows.h.
#include <winsock2.h>
// (apart: an include sorter must not put windows.h first)
#include <windows.h>

#include "platform/loadable.h"

namespace ravlin_platform {
namespace {

std::string system_text(DWORD code) {
  char text[512] = {};
  DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                              code, 0, text, sizeof text, nullptr);
  while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r' || text[size - 1] == '.')) {
    --size;
  }
  std::string reason(text, size);
  return (reason.empty() ? std::string("error") : reason) + " (" + std::to_string(code) + ")";
}

using wsa_poll = int(WSAAPI*)(LPWSAPOLLFD, ULONG, INT);

}  // namespace

void* load_library(const char* name, std::string& reason) {
  HMODULE library = LoadLibraryA(name);
  if (library == nullptr) reason = system_text(GetLastError());
  return reinterpret_cast<void*>(library);
}

library_function library_symbol(void* library, const char* name) {
  return reinterpret_cast<library_function>(
      reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name)));
}

int wait_for_socket(std::intptr_t socket, bool for_write, int timeout_ms, std::string& reason) {
  static const wsa_poll poll = [] {
    HMODULE sockets = GetModuleHandleA("ws2_32.dll");
    return sockets == nullptr ? nullptr
                              : reinterpret_cast<wsa_poll>(
                                    reinterpret_cast<void*>(GetProcAddress(sockets, "WSAPoll")));
  }();
  if (poll == nullptr) {
    reason = "ws2_32.dll is not loaded";
    return -1;
  }
  WSAPOLLFD watched{};
  watched.fd = static_cast<SOCKET>(socket);
  watched.events = for_write ? POLLWRNORM : POLLRDNORM;
  const int result = poll(&watched, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (result == SOCKET_ERROR) {
    // WSAGetLastError reads the same value.
    reason = "WSAPoll: " + system_text(GetLastError());
    return -1;
  }
  return result > 0 ? 1 : 0;
}

}  // namespace ravlin_platform
