// The one place that turns POSIX errno values into the Win32 error codes the
// module and its callers expect from GetLastError.
#ifndef RAVLIN_PLATFORM_POSIX_WIN_ERRORS_H
#define RAVLIN_PLATFORM_POSIX_WIN_ERRORS_H

#include <string>

#include "platform/win_types.h"

// Codes only this layer reports; the public header lists the ones callers use.
#ifndef ERROR_TOO_MANY_OPEN_FILES
#define ERROR_TOO_MANY_OPEN_FILES 4
#endif
#ifndef ERROR_WRITE_FAULT
#define ERROR_WRITE_FAULT 29
#endif
#ifndef ERROR_READ_FAULT
#define ERROR_READ_FAULT 30
#endif
#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31
#endif
#ifndef ERROR_BUSY
#define ERROR_BUSY 170
#endif
#ifndef ERROR_CANT_RESOLVE_FILENAME
#define ERROR_CANT_RESOLVE_FILENAME 1921
#endif

namespace ravlin_platform {

// The Win32 code for errno value error.
DWORD win_error(int error);

}  // namespace ravlin_platform

#endif
