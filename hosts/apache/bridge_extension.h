// Extension mode: the library receives every request of its locations and
// has httpd execute it.
#ifndef RAVLIN_HOSTS_APACHE_BRIDGE_EXTENSION_H
#define RAVLIN_HOSTS_APACHE_BRIDGE_EXTENSION_H

#include "bridge_request.h"

namespace isapi_bridge {

// Hands r to the library; runs httpd's handlers for it when the library asks
// to execute the request.
int run_extension(request_rec* r, library* lib);

}  // namespace isapi_bridge

#endif
