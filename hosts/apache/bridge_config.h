// The adapter's configuration: the directives that name libraries, the
// library records and their life in the parent (load) and in each child
// (start, terminate).
#ifndef RAVLIN_HOSTS_APACHE_BRIDGE_CONFIG_H
#define RAVLIN_HOSTS_APACHE_BRIDGE_CONFIG_H

#include "bridge_module.h"

namespace isapi_bridge {

enum class library_mode { filter, extension };

const char* mode_directive(library_mode mode);

// One library file, loaded once per process whichever locations name it.
struct library {
  const char* path;
  library_mode mode;
  void* handle;
  PFN_GETFILTERVERSION get_filter_version;
  PFN_HTTPFILTERPROC filter_proc;
  PFN_TERMINATEFILTER terminate_filter;
  PFN_GETEXTENSIONVERSION get_extension_version;
  PFN_HTTPEXTENSIONPROC extension_proc;
  PFN_TERMINATEEXTENSION terminate_extension;
  bool started;  // the version export returned TRUE in this process
  library* next;
};

// Libraries named by the configuration being read; rebuilt on every read.
extern library* libraries;
extern bool keep_capabilities;

// IsapiFilter and IsapiExtension (cmd->info set).
const char* set_library(cmd_parms* cmd, void* dconf, const char* arg);
// IsapiKeepCapabilities.
const char* set_keep_capabilities(cmd_parms* cmd, void*, int on);

// ---- Who a mirrored request acts as ------------------------------------------

// IsapiUser: the request's authenticated user (the default), the worker's
// own identity, or one named local account for every mirrored request.
enum class user_choice { request, server, account };

struct mirror_user {
  user_choice choice;
  const char* account;  // user_choice::account only
};

// IsapiUser request|server|<account>, per server or location.
const char* set_mirror_user(cmd_parms* cmd, void* dconf, const char* arg);
// IsapiMinUid <uid>: no token for an account whose uid is below it.
const char* set_min_uid(cmd_parms* cmd, void*, const char* arg);
// IsapiMinGid <gid>: no token for an account whose primary group is below
// it; supplementary groups below it are left out of the token.
const char* set_min_gid(cmd_parms* cmd, void*, const char* arg);

// The IsapiUser of the request's location.
mirror_user mirror_user_of(request_rec* r);

// The minimum uid and gid of an account a request may act as: IsapiMinUid
// and IsapiMinGid, else UID_MIN and GID_MIN of /etc/login.defs, else 1000.
// Settled by settle_min_ids in the parent once the configuration is read.
extern unsigned min_uid;
extern unsigned min_gid;
void reset_min_ids();
void settle_min_ids();

// ---- The settings check under "httpd -t" -------------------------------------

// IsapiCheck <library> <program>|none: the program that checks the
// library's settings, instead of <name>-check beside the library; "none"
// for no check.
const char* set_checker(cmd_parms* cmd, void*, const char* library, const char* program);
// Forgets the IsapiCheck directives of the configuration read before.
void reset_checkers();
// The checker IsapiCheck names for the library at path: null when none is
// named, "" for "none".
const char* checker_named_for(const char* path);

// ------------------------------------------------------------------------------

void* create_dir_config(apr_pool_t* pool, char*);
void* merge_dir_config(apr_pool_t* pool, void* base_conf, void* add_conf);

// The library of the request's location in that mode; null for none.
library* library_of(request_rec* r, library_mode mode);

void load_library(library* lib, apr_pool_t* pconf, server_rec* s);
void start_library(library* lib, apr_pool_t* pchild, server_rec* s);

// Logs why and answers 500 for a location whose library is not running.
int not_running(request_rec* r, const library* lib);

}  // namespace isapi_bridge

#endif
