// Who a request acts as: the user token a library asks for, the watch over
// the worker thread's identity, and the capabilities a worker keeps across
// httpd's privilege drop so that it can act as a user.
#include "bridge_identity.h"

#include <unistd.h>

#include <atomic>
#include <string>

APLOG_USE_MODULE(isapi_bridge);

#ifndef ERROR_NONE_MAPPED
#define ERROR_NONE_MAPPED 1332
#endif

namespace isapi_bridge {

namespace {

std::atomic<bool> ending{false};

// The local account name a mirrored request acts as; null for the worker's
// own identity.
const char* account_of(request_rec* r) {
  const mirror_user user = mirror_user_of(r);
  switch (user.choice) {
    case user_choice::server:
      return nullptr;
    case user_choice::account:
      return user.account;
    case user_choice::request:
      break;
  }
  return r->user;  // anonymous: the server's own identity, as before
}

BOOL refuse_token(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The account's token in st->token, or why there is none.
BOOL account_token(request_state* st, const char* name) {
  request_rec* r = st->r;
  if (!token_for_account(name, &st->token)) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                  "user %s has no local account; no token for it (IsapiUser server or "
                  "IsapiUser <account> mirror the location's requests without one)",
                  name);
    return refuse_token(ERROR_NONE_MAPPED);
  }
  if (st->token.uid == 0) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "user %s is root; no token for it", name);
    return refuse_token(ERROR_ACCESS_DENIED);
  }
  if (st->token.uid < min_uid) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                  "user %s (uid %u, gid %u) is below IsapiMinUid %u; no token for it", name,
                  static_cast<unsigned>(st->token.uid), static_cast<unsigned>(st->token.gid),
                  min_uid);
    return refuse_token(ERROR_ACCESS_DENIED);
  }
  if (st->token.gid < min_gid) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                  "user %s (uid %u, gid %u): its primary group is below IsapiMinGid %u; no token "
                  "for it",
                  name, static_cast<unsigned>(st->token.uid), static_cast<unsigned>(st->token.gid),
                  min_gid);
    return refuse_token(ERROR_ACCESS_DENIED);
  }
  // System groups the account belongs to (disk, shadow, adm, docker) never
  // come along into a mirror.
  drop_groups_below(&st->token, min_gid);
  if (!is_process_identity(st->token) && !can_switch_identity()) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                  "user %s: this worker cannot act as another account (IsapiKeepCapabilities "
                  "is off); no token for it (IsapiUser server mirrors as the worker)",
                  name);
    return refuse_token(ERROR_PRIVILEGE_NOT_HELD);
  }
  return TRUE;
}

// The child's end, once the request whose thread kept a user's identity is
// done: this cleanup runs before the request's own state goes, so the wait
// lets the child's other library requests finish first (new ones are
// refused meanwhile), for ten seconds at most.
apr_status_t end_child(void* data) {
  server_rec* s = static_cast<server_rec*>(data);
  ap_log_error(APLOG_MARK, APLOG_ALERT, 0, s,
               "ending child pid %ld: a worker thread kept a request user's identity",
               static_cast<long>(getpid()));
  for (int waited = 0; waited < 200 && requests_in_flight() > 1; ++waited) {
    apr_sleep(apr_time_from_msec(50));
  }
  _exit(APEXIT_CHILDSICK);
  return APR_SUCCESS;
}

}  // namespace

BOOL user_token(request_state* st, HANDLE* token) {
  if (token == nullptr) return refuse_token(ERROR_INVALID_PARAMETER);
  const char* name = account_of(st->r);
  if (name == nullptr) {
    token_for_process(&st->token);
  } else if (!account_token(st, name)) {
    return FALSE;
  }
  if (!st->identity_watched) {
    st->identity_before = current_thread_identity();
    st->identity_watched = true;
  }
  *token = &st->token;
  return TRUE;
}

void check_thread_identity(request_state* st) {
  if (!st->identity_watched || current_thread_identity() == st->identity_before) return;
  request_rec* r = st->r;
  ap_log_rerror(APLOG_MARK, APLOG_ALERT, 0, r,
                "%s %s: the worker thread did not get its own identity back after the library "
                "acted as a user; this child ends after the request",
                mode_directive(st->lib->mode), st->lib->path);
  r->connection->keepalive = AP_CONN_CLOSE;
  if (!ending.exchange(true)) {
    // Registered on the request's pool: it runs once the response is out.
    apr_pool_cleanup_register(r->pool, r->server, end_child, apr_pool_cleanup_null);
  }
}

bool child_is_ending() { return ending.load(); }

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
