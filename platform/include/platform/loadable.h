// loadable: a library the module uses only when the settings ask for it,
// loaded at run time so that the module does not depend on it otherwise,
// and waiting on a socket such a library hands out.
#ifndef RAVLIN_PLATFORM_LOADABLE_H
#define RAVLIN_PLATFORM_LOADABLE_H

#include <cstdint>
#include <string>

namespace ravlin_platform {

// Any function of a loaded library, to be cast to its real type.
using library_function = void (*)();

// Loads the library name from the system's search path and keeps it for
// the process's lifetime; null with the system's reason when it cannot.
void* load_library(const char* name, std::string& reason);
// The function name of library; null when it has none.
library_function library_symbol(void* library, const char* name);

// Waits until socket can be read (or, with for_write, written), at most
// timeout_ms milliseconds. 1: it can; 0: the time ran out; -1: the wait
// failed, with the system's reason.
int wait_for_socket(std::intptr_t socket, bool for_write, int timeout_ms, std::string& reason);

}  // namespace ravlin_platform

#endif
