// Where a module lies: the file of a loaded library and its directory.
//
// On POSIX a module handle is any address inside the library; dladdr names
// the file that maps it.
#include <dlfcn.h>

#include <cstring>

#include "platform/winapi.h"

extern "C" DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  Dl_info info;
  if (module == nullptr || dladdr(module, &info) == 0 || info.dli_fname == nullptr) {
    buffer[0] = '\0';
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // As on Windows: a name that does not fit is truncated and terminated.
  std::size_t length = std::strlen(info.dli_fname);
  if (length >= size) {
    std::memcpy(buffer, info.dli_fname, size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, info.dli_fname, length + 1);
  return static_cast<DWORD>(length);
}

// Drops the last path component and the separator before it; both '\' and
// '/' separate. A path that is only a root keeps it.
extern "C" BOOL PathRemoveFileSpecA(LPSTR path) {
  if (path == nullptr) return FALSE;
  char* last = nullptr;
  for (char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') last = p;
  }
  if (last == nullptr) {
    if (path[0] == '\0') return FALSE;
    path[0] = '\0';
    return TRUE;
  }
  if (last == path) {  // "/name": keep the root
    if (last[1] == '\0') return FALSE;
    last[1] = '\0';
    return TRUE;
  }
  *last = '\0';
  return TRUE;
}
