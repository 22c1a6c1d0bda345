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
