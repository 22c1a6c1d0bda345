// The Win32-shaped operating-system calls the module makes, for POSIX builds.
//
// On Windows these are the system's own functions (see the win32 variant of
// this header). Here platform/posix implements each with the behaviour the
// module relies on, failures told through SetLastError as Windows codes.
#ifndef RAVLIN_PLATFORM_WINAPI_H
#define RAVLIN_PLATFORM_WINAPI_H

#include "platform/win_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// File operations are not among them: the module's file layer is
// platform/directory.h, on both platforms.

// ---- Event log -------------------------------------------------------------

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user,
                  WORD string_count, DWORD data_size, LPCSTR* strings, LPVOID data);
BOOL DeregisterEventSource(HANDLE source);

// ---- Impersonation -----------------------------------------------------------

BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf(void);

// ---- This machine -----------------------------------------------------------

typedef enum _COMPUTER_NAME_FORMAT { ComputerNameDnsHostname = 1 } COMPUTER_NAME_FORMAT;

// The machine's host name (gethostname here). size is the buffer's size on
// the way in and the name's length on the way out; a name that does not fit
// fails with ERROR_MORE_DATA and the size it needs.
BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT format, LPSTR buffer, LPDWORD size);

// ---- Module location -------------------------------------------------------

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
BOOL PathRemoveFileSpecA(LPSTR path);

#ifdef __cplusplus
}
#endif

#endif
