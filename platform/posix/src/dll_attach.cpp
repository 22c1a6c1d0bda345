// The process-attach hook of the shared library on POSIX.
//
// Windows calls a library's DllMain when it maps the library. Here a
// constructor does it, with this library's handle. Prioritised constructors
// run before unprioritised ones, so the module's own module-wide objects must
// carry an init_priority below 1000 to exist when this one runs.
#include "platform/winapi.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {

// Any address inside the library serves as its module handle.
char module_anchor;

__attribute__((constructor(1000))) void process_attach() {
  DllMain(&module_anchor, DLL_PROCESS_ATTACH, nullptr);
}

}  // namespace
