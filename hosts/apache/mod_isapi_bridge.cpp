// mod_isapi_bridge: Apache httpd plays the web server for an ISAPI filter or
// extension library.
//
//   IsapiFilter /path/lib.so      the library guards and follows every request
//                                 of the location (filter notifications)
//   IsapiExtension /path/lib.so   the library receives every request of the
//                                 location and has httpd execute it (wildcard
//                                 extension)
//   IsapiKeepCapabilities On      workers keep CAP_SETUID/CAP_SETGID (permitted
//                                 only) so that a library can act as a user
//   IsapiUser request|server|name who a mirrored request acts as: its
//                                 authenticated user, the worker, or one
//                                 local account (per server or location)
//   IsapiMinUid uid               no account below this uid is taken on
//                                 (default UID_MIN of /etc/login.defs)
//   IsapiMinGid gid               nor one whose primary group is below this;
//                                 lower supplementary groups are left out
//                                 (default GID_MIN of /etc/login.defs)
//   IsapiCheck lib program|none   the settings check "httpd -t" runs for lib,
//                                 instead of <name>-check beside it
//
// The parent loads each named library once; every child calls its version
// export in child_init and its terminate export when the child's pool goes.
// A library that cannot be loaded or does not start makes its locations
// answer 500 instead of serving them unguarded. Hooks are registered at the
// end of this file; each concern has its own file: bridge_config (directives
// and libraries), bridge_request (one request and its answer),
// bridge_identity (user token, capabilities), bridge_filter, bridge_extension,
// bridge_check (the settings check under "httpd -t", the start-up report once
// per generation, the library's lines about a request); the parts that need
// no httpd live in bridge_util.
#include "bridge_check.h"
#include "bridge_config.h"
#include "bridge_exit.h"
#include "bridge_extension.h"
#include "bridge_filter.h"
#include "bridge_identity.h"
#include "bridge_request.h"

APLOG_USE_MODULE(isapi_bridge);

namespace isapi_bridge {
namespace {

int pre_config(apr_pool_t*, apr_pool_t*, apr_pool_t*) {
  libraries = nullptr;
  keep_capabilities = false;
  reset_min_ids();
  reset_checkers();
  return OK;
}

int post_config(apr_pool_t* pconf, apr_pool_t*, apr_pool_t*, server_rec* s) {
  try {
    prepare_start_reports(pconf);
    settle_min_ids();
    // httpd's first start reads the configuration twice; the first pass
    // starts no children, and loading there would report a library that
    // cannot be loaded twice.
    if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG) return OK;
    for (library* lib = libraries; lib; lib = lib->next) load_library(lib, pconf, s);
  } catch (...) {
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  return OK;
}

void child_init(apr_pool_t* pchild, server_rec* s) {
  note_exit_by_signal();
  try {
    for (library* lib = libraries; lib; lib = lib->next) start_library(lib, pchild, s);
  } catch (...) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "starting the ISAPI libraries failed");
  }
}

// Before httpd's own privilege drop: ask to keep capabilities across it.
int keep_capabilities_before_drop(apr_pool_t*, server_rec* s) {
  if (!keep_capabilities) return DECLINED;
  ask_to_keep_capabilities(s);
  return DECLINED;
}

// After it: only CAP_SETUID and CAP_SETGID stay.
int limit_capabilities_after_drop(apr_pool_t*, server_rec* s) {
  if (!keep_capabilities) return DECLINED;
  keep_only_identity_capabilities(s);
  return DECLINED;
}

// A child whose thread kept a user's identity serves no library location
// while it waits to end.
int ending_child(request_rec* r) {
  ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "this child is ending; answering 500");
  r->connection->keepalive = AP_CONN_CLOSE;
  return HTTP_INTERNAL_SERVER_ERROR;
}

// Filter mode: authentication is complete once fixups run (r->user is set).
// Sub-requests and internal redirects belong to a request already seen.
int fixups(request_rec* r) {
  if (r->main != nullptr || r->prev != nullptr) return DECLINED;
  library* lib = library_of(r, library_mode::filter);
  if (lib == nullptr) return DECLINED;
  if (child_is_ending()) return ending_child(r);
  try {
    return run_auth_complete(r, lib);
  } catch (...) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "IsapiFilter %s: request failed", lib->path);
    return HTTP_INTERNAL_SERVER_ERROR;
  }
}

void insert_filter(request_rec* r) { add_send_response_filter(r); }

void insert_error_filter(request_rec* r) { add_send_response_filter(r); }

// Extension mode: every request of the location goes to the library first.
int handler(request_rec* r) {
  if (r->main != nullptr) return DECLINED;
  request_state* running = state_of(r);
  if (running != nullptr && running->executing) return DECLINED;
  library* lib = library_of(r, library_mode::extension);
  if (lib == nullptr || running != nullptr) return DECLINED;
  if (child_is_ending()) return ending_child(r);
  try {
    return run_extension(r, lib);
  } catch (...) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "IsapiExtension %s: request failed", lib->path);
    return HTTP_INTERNAL_SERVER_ERROR;
  }
}

int check_config(apr_pool_t* pconf, apr_pool_t*, apr_pool_t*, server_rec* s) {
  try {
    return check_libraries(pconf, s);
  } catch (...) {
    return HTTP_INTERNAL_SERVER_ERROR;
  }
}

// httpd declares directive functions without parameters in C++; going
// through void (*)() makes the conversion explicit.
template <typename F>
cmd_func directive_function(F function) {
  return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(function));
}

const command_rec directives[] = {
    AP_INIT_TAKE1("IsapiFilter", directive_function(set_library), nullptr, RSRC_CONF | ACCESS_CONF,
                  "path of an ISAPI library to run as filter"),
    AP_INIT_TAKE1("IsapiExtension", directive_function(set_library), reinterpret_cast<void*>(1),
                  RSRC_CONF | ACCESS_CONF, "path of an ISAPI library to run as wildcard extension"),
    AP_INIT_TAKE1("IsapiUser", directive_function(set_mirror_user), nullptr,
                  RSRC_CONF | ACCESS_CONF,
                  "who mirrored requests act as: request (the authenticated user), server (the "
                  "worker itself) or the name of one local account"),
    AP_INIT_TAKE1("IsapiMinUid", directive_function(set_min_uid), nullptr, RSRC_CONF,
                  "no mirrored request acts as an account whose uid is below this"),
    AP_INIT_TAKE1("IsapiMinGid", directive_function(set_min_gid), nullptr, RSRC_CONF,
                  "no mirrored request acts as an account whose primary group is below this; "
                  "lower supplementary groups are left out"),
    AP_INIT_TAKE2("IsapiCheck", directive_function(set_checker), nullptr, RSRC_CONF,
                  "the program that checks a library's settings under httpd -t, or none"),
    AP_INIT_FLAG("IsapiKeepCapabilities", directive_function(set_keep_capabilities), nullptr,
                 RSRC_CONF, "On: workers keep CAP_SETUID/CAP_SETGID to act as a request's user"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr}};

void register_hooks(apr_pool_t*) {
  ap_hook_pre_config(pre_config, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_post_config(post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_child_init(child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_drop_privileges(keep_capabilities_before_drop, nullptr, nullptr, APR_HOOK_FIRST);
  ap_hook_drop_privileges(limit_capabilities_after_drop, nullptr, nullptr, APR_HOOK_LAST);
  ap_hook_fixups(fixups, nullptr, nullptr, APR_HOOK_FIRST);
  ap_hook_insert_filter(insert_filter, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_insert_error_filter(insert_error_filter, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_handler(handler, nullptr, nullptr, APR_HOOK_FIRST);
  send_response_filter_handle = ap_register_output_filter(
      "ISAPI_SEND_RESPONSE", send_response_filter, nullptr, AP_FTYPE_CONTENT_SET);
  // The libraries' settings checks under "httpd -t" (bridge_check).
  ap_hook_check_config(check_config, nullptr, nullptr, APR_HOOK_MIDDLE);
}

}  // namespace
}  // namespace isapi_bridge

extern "C" {
module AP_MODULE_DECLARE_DATA isapi_bridge_module = {STANDARD20_MODULE_STUFF,
                                                     isapi_bridge::create_dir_config,
                                                     isapi_bridge::merge_dir_config,
                                                     nullptr,
                                                     nullptr,
                                                     isapi_bridge::directives,
                                                     isapi_bridge::register_hooks,
                                                     AP_MODULE_FLAG_NONE};
}
