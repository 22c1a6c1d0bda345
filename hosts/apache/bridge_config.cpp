// The directives that name libraries and the libraries' life: the parent
// loads each named library once and checks its exports; every child calls
// its version export in child_init and its terminate export when the child's
// pool goes.
#include "bridge_config.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>

#include "bridge_check.h"

// Ties this file's log calls to the module, so "LogLevel isapi_bridge:..." governs them.
APLOG_USE_MODULE(isapi_bridge);

namespace isapi_bridge {

// Head of the list of configured libraries. set_library pushes new records on the front, and
// find_library scans it linearly by resolved path.
library* libraries = nullptr;
// Set only by IsapiKeepCapabilities, which is accepted at global context only; false until that
// directive is read.
bool keep_capabilities = false;

namespace {

// Per-directory record, zeroed by create_dir_config. lib starts null and both flags start false.
// set and user_set tell a value named at this level from one merely inherited, so merge_dir_config
// can pick each part on its own.
struct dir_config {
  library* lib;
  bool set;
  mirror_user user;
  bool user_set;
};

// Matches on the exact path string, so callers must pass a path resolved by library_path. Returns
// null when no library has that path.
library* find_library(const char* path) {
  for (library* lib = libraries; lib; lib = lib->next) {
    if (strcmp(lib->path, path) == 0) return lib;
  }
  return nullptr;
}

// The configured library file by its real path, so two spellings of one
// file are one library.
const char* library_path(apr_pool_t* pool, const char* arg) {
  // A relative argument is taken under ServerRoot. A null here is reported by the callers as an
  // invalid path.
  const char* path = ap_server_root_relative(pool, arg);
  if (path == nullptr) return nullptr;
  char resolved[PATH_MAX];
  // realpath succeeds only for an existing file. Example: "modules/../modules/x.so" and
  // "modules/x.so" both become one real path, and so one library. A missing file keeps its
  // unresolved path and only fails later, at dlopen in load_library.
  if (realpath(path, resolved) != nullptr) return apr_pstrdup(pool, resolved);
  return path;
}

}  // namespace

const char* mode_directive(library_mode mode) {
  return mode == library_mode::filter ? "IsapiFilter" : "IsapiExtension";
}

const char* set_library(cmd_parms* cmd, void* dconf, const char* arg) {
  // A non-null cmd->info selects extension mode; a null one selects filter mode.
  const library_mode mode = cmd->info ? library_mode::extension : library_mode::filter;
  const char* path = library_path(cmd->pool, arg);
  if (path == nullptr) return apr_psprintf(cmd->pool, "%s: invalid path %s", cmd->cmd->name, arg);
  library* lib = find_library(path);
  // Naming one file under both directives is refused while the configuration is read, because the
  // record holds one mode and one set of exports.
  if (lib != nullptr && lib->mode != mode) {
    return apr_psprintf(cmd->pool,
                        "%s %s: this library is already named by %s; a library starts once per "
                        "process, as filter or as extension",
                        cmd->cmd->name, path, mode_directive(lib->mode));
  }
  if (lib == nullptr) {
    // pcalloc zeroes the record: handle, export pointers and started all begin null or false until
    // load_library and start_library fill them.
    lib = static_cast<library*>(apr_pcalloc(cmd->pool, sizeof(library)));
    lib->path = path;
    lib->mode = mode;
    lib->next = libraries;
    libraries = lib;
  }
  dir_config* dc = static_cast<dir_config*>(dconf);
  // Every location naming this file points at the same shared record, so the library is loaded and
  // started once per process.
  dc->lib = lib;
  dc->set = true;
  return nullptr;
}

const char* set_keep_capabilities(cmd_parms* cmd, void*, int on) {
  // GLOBAL_ONLY rejects the directive inside <VirtualHost>, <Directory>, <Location> and similar
  // sections.
  const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY);
  if (error != nullptr) return error;
  keep_capabilities = on != 0;
  return nullptr;
}

void* create_dir_config(apr_pool_t* pool, char*) { return apr_pcalloc(pool, sizeof(dir_config)); }

// Example: the server names IsapiFilter a.so and a location gives only "IsapiUser server". The
// merge keeps a.so from the base and takes the user from the location.
void* merge_dir_config(apr_pool_t* pool, void* base_conf, void* add_conf) {
  dir_config* merged = static_cast<dir_config*>(apr_palloc(pool, sizeof(dir_config)));
  const dir_config* add = static_cast<dir_config*>(add_conf);
  const dir_config* base = static_cast<dir_config*>(base_conf);
  *merged = add->set ? *add : *base;
  // The library and the user are chosen apart: a location may name its user
  // under a library named for the whole server, and the other way round.
  const dir_config* user_from = add->user_set ? add : base;
  merged->user = user_from->user;
  merged->user_set = user_from->user_set;
  return merged;
}

// ---- Who a mirrored request acts as ------------------------------------------

unsigned min_uid = 1000;
// These defaults hold until settle_min_ids runs. After that, only an id set by its directive keeps
// the directive's value.
unsigned min_gid = 1000;

namespace {

// Read by settle_min_ids for UID_MIN and GID_MIN.
const char login_defs[] = "/etc/login.defs";
// Cleared by reset_min_ids. Without that, a re-read configuration that drops the directive would
// still skip the login.defs lookup.
bool min_uid_set = false;
bool min_gid_set = false;

// The id IsapiMinUid or IsapiMinGid names; false when arg is not one.
bool parse_id(const char* arg, unsigned* id) {
  // The first-character test rejects an empty string, leading spaces and a sign, which strtoul
  // would otherwise accept; "-1" would wrap. errno catches overflow and *end catches trailing
  // text. Examples: "1000" gives 1000; "12a" and "+5" are refused; 4294967295 exceeds the bound.
  // *id is written only on success.
  char* end = nullptr;
  errno = 0;
  const unsigned long value = strtoul(arg, &end, 10);
  if (*arg < '0' || *arg > '9' || errno != 0 || *end != '\0' || value > 0xFFFFFFFEul) {
    return false;
  }
  *id = static_cast<unsigned>(value);
  return true;
}

// One IsapiCheck directive. program is "" for "none". New entries go on the front, so for a
// library named twice the later directive is found first.
struct named_checker {
  const char* library;
  const char* program;
  named_checker* next;
};
named_checker* checkers = nullptr;

}  // namespace

const char* set_mirror_user(cmd_parms* cmd, void* dconf, const char* arg) {
  dir_config* dc = static_cast<dir_config*>(dconf);
  // The keywords are tested first, so an account literally named "request" or "server" cannot be
  // chosen.
  if (strcmp(arg, "request") == 0) {
    dc->user = mirror_user{user_choice::request, nullptr};
  } else if (strcmp(arg, "server") == 0) {
    dc->user = mirror_user{user_choice::server, nullptr};
  } else {
    // A typo would otherwise show only as refused requests.
    if (getpwnam(arg) == nullptr) {
      return apr_psprintf(cmd->pool, "IsapiUser %s: no local account of that name", arg);
    }
    dc->user = mirror_user{user_choice::account, apr_pstrdup(cmd->pool, arg)};
  }
  dc->user_set = true;
  return nullptr;
}

const char* set_min_uid(cmd_parms* cmd, void*, const char* arg) {
  const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY);
  if (error != nullptr) return error;
  // parse_id leaves min_uid unchanged on failure, and the flag stays unset.
  if (!parse_id(arg, &min_uid)) return apr_psprintf(cmd->pool, "IsapiMinUid %s: not a uid", arg);
  min_uid_set = true;
  return nullptr;
}

const char* set_min_gid(cmd_parms* cmd, void*, const char* arg) {
  const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY);
  if (error != nullptr) return error;
  if (!parse_id(arg, &min_gid)) return apr_psprintf(cmd->pool, "IsapiMinGid %s: not a gid", arg);
  min_gid_set = true;
  return nullptr;
}

void reset_min_ids() {
  min_uid_set = false;
  min_gid_set = false;
}

// Fills in only the ids no directive set. It must run after the whole configuration is read, so
// that both flags are final.
void settle_min_ids() {
  if (!min_uid_set) min_uid = minimum_of_login_defs(login_defs, "UID_MIN");
  if (!min_gid_set) min_gid = minimum_of_login_defs(login_defs, "GID_MIN");
}

const char* set_checker(cmd_parms* cmd, void*, const char* library, const char* program) {
  const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY);
  if (error != nullptr) return error;
  // Resolved the same way as in set_library, so checker_named_for can match against library->path.
  const char* path = library_path(cmd->pool, library);
  if (path == nullptr) return apr_psprintf(cmd->pool, "IsapiCheck: invalid path %s", library);
  // The empty string marks "none". checker_named_for returns it, which callers can tell from null,
  // meaning no directive.
  const char* checker = "";
  if (strcmp(program, "none") != 0) {
    checker = ap_server_root_relative(cmd->pool, program);
    if (checker == nullptr) return apr_psprintf(cmd->pool, "IsapiCheck: invalid path %s", program);
  }
  named_checker* entry = static_cast<named_checker*>(apr_pcalloc(cmd->pool, sizeof(named_checker)));
  entry->library = path;
  entry->program = checker;
  entry->next = checkers;
  checkers = entry;
  return nullptr;
}

// Only the list head is dropped; the entries belong to the old configuration's pool.
void reset_checkers() { checkers = nullptr; }

const char* checker_named_for(const char* path) {
  for (const named_checker* c = checkers; c != nullptr; c = c->next) {
    if (strcmp(c->library, path) == 0) return c->program;
  }
  return nullptr;
}

mirror_user mirror_user_of(request_rec* r) {
  const dir_config* dc =
      static_cast<dir_config*>(ap_get_module_config(r->per_dir_config, &isapi_bridge_module));
  // A location without IsapiUser acts as the request's user.
  if (dc == nullptr || !dc->user_set) return mirror_user{user_choice::request, nullptr};
  return dc->user;
}

// ------------------------------------------------------------------------------

library* library_of(request_rec* r, library_mode mode) {
  const dir_config* dc =
      static_cast<dir_config*>(ap_get_module_config(r->per_dir_config, &isapi_bridge_module));
  // A library named for the other mode counts as none. Example: a run with filter mode at an
  // IsapiExtension location gets null.
  if (dc == nullptr || dc->lib == nullptr || dc->lib->mode != mode) return nullptr;
  return dc->lib;
}

namespace {

// T is the export's function-pointer type. A missing symbol leaves the slot null and is logged by
// name.
template <typename T>
bool resolve(library* lib, const char* name, T* slot, server_rec* s) {
  *slot = reinterpret_cast<T>(dlsym(lib->handle, name));
  if (*slot == nullptr) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "%s %s: the library does not export %s",
                 mode_directive(lib->mode), lib->path, name);
    return false;
  }
  return true;
}

// Runs when the configuration pool is destroyed. It skips a handle that load_library already
// closed and nulled.
apr_status_t unload_library(void* data) {
  library* lib = static_cast<library*>(data);
  if (lib->handle != nullptr) dlclose(lib->handle);
  lib->handle = nullptr;
  return APR_SUCCESS;
}

}  // namespace

// In the parent: load and check, so that a wrong path shows at start-up.
// Nothing of the library runs here besides its load-time initialisation.
void load_library(library* lib, apr_pool_t* pconf, server_rec* s) {
  // RTLD_NOW resolves every dependency now, so a missing one fails at start-up rather than at the
  // first call. RTLD_LOCAL keeps the library's symbols out of the global namespace.
  lib->handle = dlopen(lib->path, RTLD_NOW | RTLD_LOCAL);
  if (lib->handle == nullptr) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "%s %s: cannot load: %s; its locations answer 500",
                 mode_directive(lib->mode), lib->path, dlerror());
    return;
  }
  // Registered before the exports are resolved. On a failure the handle is closed and nulled
  // below, and this cleanup then finds null and does nothing.
  apr_pool_cleanup_register(pconf, lib, unload_library, apr_pool_cleanup_null);
  bool ok;
  // && stops at the first missing export, so only that one is logged.
  if (lib->mode == library_mode::filter) {
    ok = resolve(lib, "GetFilterVersion", &lib->get_filter_version, s) &&
         resolve(lib, "HttpFilterProc", &lib->filter_proc, s) &&
         resolve(lib, "TerminateFilter", &lib->terminate_filter, s);
  } else {
    ok = resolve(lib, "GetExtensionVersion", &lib->get_extension_version, s) &&
         resolve(lib, "HttpExtensionProc", &lib->extension_proc, s) &&
         resolve(lib, "TerminateExtension", &lib->terminate_extension, s);
  }
  // A null handle marks the library unusable. start_library then skips it, started stays false,
  // and its locations answer 500 through not_running.
  if (!ok) {
    dlclose(lib->handle);
    lib->handle = nullptr;
  }
}

namespace {

// Runs when the child pool is destroyed and passes 0 to the terminate export. Exceptions are
// swallowed so that the other cleanups still run.
apr_status_t terminate_library(void* data) {
  library* lib = static_cast<library*>(data);
  try {
    if (lib->mode == library_mode::filter) {
      lib->terminate_filter(0);
    } else {
      lib->terminate_extension(0);
    }
  } catch (...) {
  }
  lib->started = false;
  return APR_SUCCESS;
}

}  // namespace

// In each child: the library's start-up, which may open files and
// connections that must not cross a fork.
void start_library(library* lib, apr_pool_t* pchild, server_rec* s) {
  // A null handle means the load or export check failed in the parent.
  if (lib->handle == nullptr) return;
  lib->started = start_and_report(lib, s);
  if (!lib->started) return;
  // Registered only after a successful start, so a library that never started is never terminated.
  apr_pool_cleanup_register(pchild, lib, terminate_library, apr_pool_cleanup_null);
}

// A location whose library did not start is never served unguarded.
int not_running(request_rec* r, const library* lib) {
  // Logged per request, so every refused request leaves a line.
  ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s %s is not running; answering 500",
                mode_directive(lib->mode), lib->path);
  return HTTP_INTERNAL_SERVER_ERROR;
}

}  // namespace isapi_bridge
