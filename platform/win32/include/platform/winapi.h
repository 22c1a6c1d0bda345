// On Windows the file, event-log, impersonation and module-path calls are the
// system's own.
#ifndef RAVLIN_PLATFORM_WINAPI_H
#define RAVLIN_PLATFORM_WINAPI_H
// windows.h first: shlwapi.h builds on its types.
#include <windows.h>

#include <shlwapi.h>
#endif
