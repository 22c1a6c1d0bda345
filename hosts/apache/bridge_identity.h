// Who a request acts as: the user token a library asks for, and the
// capabilities a worker needs to act as that user.
#ifndef RAVLIN_HOSTS_APACHE_BRIDGE_IDENTITY_H
#define RAVLIN_HOSTS_APACHE_BRIDGE_IDENTITY_H

#include "bridge_request.h"

namespace isapi_bridge {

// The token of the request's user: its local account when authenticated,
// else the server's own identity. An authenticated name without a local
// account gets no token, so the library refuses rather than act as the
// server on that user's behalf; so does root, whom no web login should
// become.
BOOL user_token(request_state* st, HANDLE* token);

// Before httpd's own privilege drop: asks to keep the capabilities across
// it; logs why when the kernel refuses.
void ask_to_keep_capabilities(server_rec* s);

// After it: keeps only CAP_SETUID and CAP_SETGID; logs why when that fails.
void keep_only_identity_capabilities(server_rec* s);

}  // namespace isapi_bridge

#endif
