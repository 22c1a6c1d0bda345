// What the administrator reads about a library: its settings check at
// configuration test (apache2ctl configtest), its start-up outcome once per
// server generation, and the lines it asks to log about a request.
#ifndef RAVLIN_HOSTS_APACHE_BRIDGE_CHECK_H
#define RAVLIN_HOSTS_APACHE_BRIDGE_CHECK_H

#include "bridge_config.h"

namespace isapi_bridge {

// check_config hook. Under "httpd -t", runs each library's settings check
// (the program IsapiCheck names, else <name>-check beside the library
// <name>.so), as the workers' user, and prints its lines; any error fails
// the test, so that a graceful restart, which tests first, keeps the
// running configuration.
int check_libraries(apr_pool_t* pconf, server_rec* s);

// post_config: memory the children share, where the first child of a
// generation notes the outcome it reported.
void prepare_start_reports(apr_pool_t* pconf);

// Runs the library's version export with its standard error captured and
// logs what it wrote (lines may carry a "<N>" syslog level) under the
// library's name, once per server generation: a child whose outcome the
// first child reported already logs it at debug level only. True when the
// library started.
bool start_and_report(library* lib, server_rec* s);

// A line the library asks to have logged about the request (a refusal, a
// failed mirror), at info level: "LogLevel isapi_bridge:info" shows it.
// Also kept in the request's note "isapi-log" for the access log.
BOOL log_for_request(request_rec* r, const library* lib, const char* text);

}  // namespace isapi_bridge

#endif
