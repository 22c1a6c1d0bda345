// The library's six exported entry points, thin wrappers over the module.
//
// TerminateExtension is the same function as TerminateFilter: here an alias
// of it; on Windows the module-definition file points both names at it.
#include "host/module.h"

#if defined(_WIN32)
#define RAVLIN_EXPORT  // names and undecorated forms come from ravlin.def
#else
#define RAVLIN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

RAVLIN_EXPORT BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* version) {
  return ravlin::get_filter_version(version);
}

RAVLIN_EXPORT DWORD WINAPI HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notification,
                                          LPVOID record) {
  return ravlin::http_filter_proc(pfc, notification, record);
}

RAVLIN_EXPORT BOOL WINAPI TerminateFilter(DWORD flags) { return ravlin::terminate_module(flags); }

#if !defined(_WIN32)
RAVLIN_EXPORT BOOL WINAPI TerminateExtension(DWORD flags) __attribute__((alias("TerminateFilter")));
#endif

RAVLIN_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
  return ravlin::get_extension_version(version);
}

RAVLIN_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  return ravlin::http_extension_proc(ecb);
}

}  // extern "C"
