// The module inside the web server's process: its module-wide state, its
// start-up and shutdown, and the request entry points. exports.cpp turns
// these into the library's exported functions.
#ifndef RAVLIN_HOST_MODULE_H
#define RAVLIN_HOST_MODULE_H

#include <atomic>
#include <string>

#include "platform/isapi.h"
#include "platform/winapi.h"
#include "request/server_api.h"
#include "settings/settings.h"

namespace ravlin {

// Where the settings file lies: the library's own directory, '\' and
// "ravlin.setting". Set when the library is mapped.
extern std::string settings_path;
// All configuration. Written only by load_module, read by every request.
extern ravlin::settings module_settings;

// Start-up shared by both version exports; source is the event source name.
// Reports the outcome to the event log. False when the module is already
// started or the start-up failed.
bool load_module(const char* source);
BOOL get_filter_version(HTTP_FILTER_VERSION* version);
BOOL get_extension_version(HSE_VERSION_INFO* version);
// One function for both modes' terminate exports.
BOOL terminate_module(DWORD flags);

// Set once a thread of this process could not return to its own identity
// after acting as a request's user; from then on every request is refused.
extern std::atomic<bool> identity_lost;
// Reports that to the event log, naming the request whose replication has
// no row. Never throws.
void report_lost_identity(server_api& api) noexcept;

DWORD http_filter_proc(HTTP_FILTER_CONTEXT* pfc, DWORD notification, LPVOID record);
DWORD http_extension_proc(EXTENSION_CONTROL_BLOCK* ecb);
// Registered by http_extension_proc: runs once the host has executed the
// request past the extension.
VOID WINAPI exec_url_completion(EXTENSION_CONTROL_BLOCK* ecb, PVOID context, DWORD bytes,
                                DWORD error);

}  // namespace ravlin

#endif
