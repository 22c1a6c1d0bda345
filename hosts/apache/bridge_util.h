// Pieces of the Apache ISAPI bridge that do not need httpd: the server
// variable size protocol, URL normalisation, the parsing of the status and
// header texts a library sends, local identities and capabilities. Kept apart
// from the module so that unit tests reach them without a running server.
#ifndef RAVLIN_HOSTS_APACHE_BRIDGE_UTIL_H
#define RAVLIN_HOSTS_APACHE_BRIDGE_UTIL_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/isapi.h"

namespace isapi_bridge {

// Hands a server variable to a library. value null means the server knows no
// such variable (ERROR_INVALID_INDEX). A missing or too small buffer gets the
// needed size, terminating NUL included, and ERROR_INSUFFICIENT_BUFFER. The
// last-error slot is set last, so nothing can overwrite it before the caller
// returns.
BOOL answer_variable(const char* value, void* buffer, DWORD* size);

// Rewrites text in place: %XX escapes decoded; for a path (leading '/') or
// the path of an absolute URL, repeated slashes merged and "." and ".."
// segments resolved. False, with text unchanged, for a malformed escape, an
// escaped NUL or a path that climbs above its root. Never lengthens text.
bool normalize_url(char* text);

// The HTTP status code at the start of a status text such as "201 Created";
// 0 when the text does not begin with a three-digit code from 100 to 599.
int status_code_of(const char* text);

using header_list = std::vector<std::pair<std::string, std::string>>;

// Collects the header block that a library sends, possibly in several pieces
// (its own header argument, then WriteClient calls), up to the blank line
// that ends it; what follows is body.
class response_head {
 public:
  // Takes the next bytes of the response; returns those that are body.
  std::string feed(const char* data, std::size_t size);
  // Ends the header block where it stands (the library sent no blank line).
  void finish();
  bool complete() const { return complete_; }
  const header_list& headers() const { return headers_; }

 private:
  void parse_lines(const std::string& block);

  std::string pending_;
  header_list headers_;
  bool complete_ = false;
};

// The request header that an "HTTP_NAME_PART" server variable names
// ("Name-Part"); empty when name has no such form.
std::string header_of_variable(const char* name);

// The local account of user: its uid, primary gid and groups (at most
// RAVLIN_TOKEN_MAX_GROUPS). False when the system knows no such account.
bool token_for_account(const char* user, RAVLIN_ACCESS_TOKEN* token);

// The identity the calling process itself runs as.
void token_for_process(RAVLIN_ACCESS_TOKEN* token);

// Asks the kernel to keep the permitted capabilities across the coming
// setuid() of httpd's privilege drop.
bool keep_capabilities_across_setuid(std::string* error);

// After the drop: keeps only CAP_SETUID and CAP_SETGID, and those in the
// permitted set alone. A library raises them into a thread's effective set
// just around its identity switch and revert; between requests a worker
// holds no effective capability.
bool limit_to_identity_capabilities(std::string* error);

// Whether the calling thread may switch its file-system identity to another
// account: CAP_SETUID and CAP_SETGID are in its permitted set.
bool can_switch_identity();

// Whether token is the identity the calling process itself runs as, which
// a thread takes without any privilege.
bool is_process_identity(const RAVLIN_ACCESS_TOKEN& token);

// The lowest id of an ordinary account: key (UID_MIN or GID_MIN) of the
// login.defs file at path, else 1000.
unsigned minimum_of_login_defs(const char* path, const char* key);

// Removes from token's groups every group below floor (suexec's AP_GID_MIN
// is the model): a mirrored request never carries disk, shadow, adm or
// another system group into its identity. The primary group is not touched.
void drop_groups_below(RAVLIN_ACCESS_TOKEN* token, unsigned floor);

// The file-system identity of the calling thread as the kernel holds it.
struct thread_identity {
  unsigned fsuid = 0;
  unsigned fsgid = 0;
  std::vector<unsigned> groups;  // sorted
  bool operator==(const thread_identity& other) const {
    return fsuid == other.fsuid && fsgid == other.fsgid && groups == other.groups;
  }
  bool operator!=(const thread_identity& other) const { return !(*this == other); }
};
thread_identity current_thread_identity();

}  // namespace isapi_bridge

#endif
