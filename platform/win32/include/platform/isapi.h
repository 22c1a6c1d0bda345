// On Windows the filter and extension records are the toolchain's own.
#ifndef RAVLIN_PLATFORM_ISAPI_H
#define RAVLIN_PLATFORM_ISAPI_H
// windows.h first: the ISAPI headers build on its types.
#include <windows.h>

#include <httpext.h>
#include <httpfilt.h>

#ifdef __cplusplus
extern "C" {
#endif

// httpext.h declares the extension entry points' types but httpfilt.h has
// none for the filter's; hosts that load a filter use these.
typedef BOOL(WINAPI* PFN_GETFILTERVERSION)(HTTP_FILTER_VERSION* pVer);
typedef DWORD(WINAPI* PFN_HTTPFILTERPROC)(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                          LPVOID pvNotification);
typedef BOOL(WINAPI* PFN_TERMINATEFILTER)(DWORD dwFlags);

#ifdef __cplusplus
}
#endif

#endif
