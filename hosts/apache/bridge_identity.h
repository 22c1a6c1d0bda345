// Who a request acts as: the user token a library asks for, the watch that
// every worker thread has its own identity back after the library's calls,
// and the capabilities a worker keeps to act as a user.
#ifndef RAVLIN_HOSTS_APACHE_BRIDGE_IDENTITY_H
#define RAVLIN_HOSTS_APACHE_BRIDGE_IDENTITY_H

#include "bridge_request.h"

namespace isapi_bridge {

// The token a mirrored request acts as, chosen by the location's IsapiUser:
// the authenticated user's local account (the server's own identity for an
// anonymous request), the worker's own identity, or one named account. A
// library asks only for a request it will mirror, so reads never pay an
// account lookup. No token for a name without a local account, for root, for
// an account below IsapiMinUid or IsapiMinGid (groups below IsapiMinGid are
// left out of a token), nor for another account when the worker
// cannot switch to it: the library then refuses before the request runs.
BOOL user_token(request_state* st, HANDLE* token);

// After each call into a library that holds a token: a thread that did not
// get its own identity back makes this child end once its request is done
// (its connection closed), and every later request of the child's library
// locations is refused meanwhile.
void check_thread_identity(request_state* st);

// True once this child is ending for a thread that kept a user's identity.
bool child_is_ending();

// Before httpd's own privilege drop: asks to keep the capabilities across
// it; logs why when the kernel refuses.
void ask_to_keep_capabilities(server_rec* s);

// After it: keeps only CAP_SETUID and CAP_SETGID, permitted only; logs why
// when that fails.
void keep_only_identity_capabilities(server_rec* s);

}  // namespace isapi_bridge

#endif
