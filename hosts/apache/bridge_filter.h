// Filter mode: the library guards and follows every request of its
// locations through the authentication-complete and send-response
// notifications.
#ifndef RAVLIN_HOSTS_APACHE_BRIDGE_FILTER_H
#define RAVLIN_HOSTS_APACHE_BRIDGE_FILTER_H

#include "bridge_request.h"

namespace isapi_bridge {

// Authentication complete: the library may answer the request itself,
// refuse it, or let httpd run it and see its response.
int run_auth_complete(request_rec* r, library* lib);

// The send-response notification, on the response's first pass through the
// filter chain: the status is final, the request's work is done and no
// header has gone out. The library may replace the response.
apr_status_t send_response_filter(ap_filter_t* f, apr_bucket_brigade* bb);

// send_response_filter as registered with httpd.
extern ap_filter_rec_t* send_response_filter_handle;

// Puts send_response_filter on a request whose library asked to see its
// response and has not seen it yet.
void add_send_response_filter(request_rec* r);

}  // namespace isapi_bridge

#endif
