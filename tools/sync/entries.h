// What ravlin-sync reads beside the file layer (platform/directory.h).
//
// Every folder is a layer directory: a root opened once, each folder below
// it from its parent without following a link, and every write made on one
// entry of an open folder, so a folder swapped for a link between the
// walk's look and the repair's write cannot lead the write out of the
// target. The layer's listings and looks tell each entry's type, size,
// mode, times and identity; the few reads it has no call for (a link's
// text, a file's bytes, whether a folder takes new files) and a made
// folder's attributes are done here on the open folder, never following a
// link.
#ifndef RAVLIN_TOOLS_SYNC_ENTRIES_H
#define RAVLIN_TOOLS_SYNC_ENTRIES_H

#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/status.h"

namespace ravlin {
namespace sync {

using ravlin_platform::directory;
using ravlin_platform::entry_info;
using ravlin_platform::entry_type;
using ravlin_platform::status;
using entry = ravlin_platform::directory_entry;

// "file", "folder", "link", "special file"; "nothing" for a missing entry.
const char* type_name(entry_type type);

// Whether a and b describe the same version of one entry: nothing was
// written to it, and it was not replaced, between the two looks.
bool same_version(const entry_info& a, const entry_info& b);

// The folder's entries, sorted by name (byte order).
status list_sorted(const directory& folder, std::vector<entry>& entries);
// The entry name as it is now; type missing when there is none (or it
// cannot be looked at).
entry look_up(const directory& folder, const std::string& name);
// The text of the link name; "" when it cannot be read.
std::string link_text(const directory& folder, const std::string& name);
// Whether the regular files a_name in a and b_name in b hold the same
// bytes. error is set when either cannot be read.
bool same_contents(const directory& a, const std::string& a_name, const directory& b,
                   const std::string& b_name, status& error);
// Whether a file may be created in folder (a read-only file system, no
// permission, say otherwise).
status probe_writable(const directory& folder);
// Gives a folder made by the tool, still open, its source's mode and
// modification time.
void keep_folder_attributes(const directory& made, const entry_info& source);

}  // namespace sync
}  // namespace ravlin

#endif
