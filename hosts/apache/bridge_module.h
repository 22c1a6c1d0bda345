// What every file of the Apache adapter shares: httpd's headers in the order
// they need, the module record that log lines name, and the error codes the
// platform layer may lack. Each file says APLOG_USE_MODULE(isapi_bridge)
// after its includes so that its log lines carry the module's tag.
#ifndef RAVLIN_HOSTS_APACHE_BRIDGE_MODULE_H
#define RAVLIN_HOSTS_APACHE_BRIDGE_MODULE_H

#include "bridge_util.h"
#include "platform/isapi.h"

// httpd.h first: the other httpd headers build on its types.
#include "httpd.h"
// clang-format off
#include "ap_config.h"
#include "apr_strings.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "mpm_common.h"
#include "util_filter.h"
// clang-format on

// The module record is the one symbol httpd looks up; everything else of the
// module stays hidden inside it.
extern "C" __attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA isapi_bridge_module;

#ifndef ERROR_NOT_SUPPORTED
#define ERROR_NOT_SUPPORTED 50
#endif

#endif
