// Libraries loaded at run time (dlopen) and waiting on their sockets (poll).
#include "platform/loadable.h"

#include <dlfcn.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace ravlin_platform {

void* load_library(const char* name, std::string& reason) {
  void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    reason = why != nullptr ? why : "unknown reason";
  }
  return library;
}

library_function library_symbol(void* library, const char* name) {
  return reinterpret_cast<library_function>(::dlsym(library, name));
}

int wait_for_socket(std::intptr_t socket, bool for_write, int timeout_ms, std::string& reason) {
  pollfd watched{};
  watched.fd = static_cast<int>(socket);
  watched.events = for_write ? POLLOUT : POLLIN;
  const int result = ::poll(&watched, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (result < 0) {
    // A signal only shortens the wait: the caller looks at its clock.
    if (errno == EINTR) return 0;
    reason = std::string("poll: ") + std::strerror(errno);
    return -1;
  }
  // An error or hang-up on the socket is for the library to read.
  return result > 0 ? 1 : 0;
}

}  // namespace ravlin_platform
