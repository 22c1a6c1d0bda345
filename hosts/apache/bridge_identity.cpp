// Who a request acts as: the user token a library asks for, and the
// capabilities a worker keeps across httpd's privilege drop so that it can
// act as that user.
#include "bridge_identity.h"

#include <string>

APLOG_USE_MODULE(isapi_bridge);

#ifndef ERROR_NONE_MAPPED
#define ERROR_NONE_MAPPED 1332
#endif

namespace isapi_bridge {

BOOL user_token(request_state* st, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  request_rec* r = st->r;
  if (r->user == nullptr) {
    isapi_bridge::token_for_process(&st->token);
  } else if (!isapi_bridge::token_for_account(r->user, &st->token)) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "user %s has no local account; no token for it",
                  r->user);
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  } else if (st->token.uid == 0) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "user %s is root; no token for it", r->user);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *token = &st->token;
  return TRUE;
}

void ask_to_keep_capabilities(server_rec* s) {
  try {
    std::string error;
    if (!isapi_bridge::keep_capabilities_across_setuid(&error)) {
      ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "IsapiKeepCapabilities: %s", error.c_str());
    }
  } catch (...) {
  }
}

void keep_only_identity_capabilities(server_rec* s) {
  try {
    std::string error;
    if (!isapi_bridge::limit_to_identity_capabilities(&error)) {
      ap_log_error(APLOG_MARK, APLOG_ERR, 0, s,
                   "IsapiKeepCapabilities: %s; requests cannot act as their users", error.c_str());
    }
  } catch (...) {
  }
}

}  // namespace isapi_bridge
