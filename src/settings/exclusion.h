// The names a rule never mirrors: glob patterns, each matched against one
// segment of a path. A folder whose name matches is left out with
// everything in it, so a path is excluded when any of its segments is.
//
// Besides the rule's own <exclude> patterns, the server's property store
// (the folders named ".DAV" that the WebDAV module keeps beside the files
// it serves) is never part of the published tree.
#ifndef RAVLIN_SETTINGS_EXCLUSION_H
#define RAVLIN_SETTINGS_EXCLUSION_H

#include <list>
#include <string>

#include "settings/settings.h"

namespace ravlin {

// The server's own folder, excluded under every rule.
extern const char* const server_state_folder;

// Whether name matches pattern, byte for byte and case-sensitively: '*'
// stands for any run of bytes, '?' for one byte, "[...]" for one byte of
// the set (ranges such as a-z; '!' or '^' first negates it); every other
// byte, '\' included, stands for itself.
bool glob_matches(const std::string& pattern, const std::string& name);

// Why pattern is unfit to exclude names; "" when it is fit.
std::string exclusion_problem(const std::string& pattern);

// The pattern that excludes the entry name under rule (server_state_folder
// for the server's own), or "" when the rule mirrors it.
std::string excluding_pattern(const path_rule& rule, const std::string& name);
std::string excluding_pattern(const std::list<std::string>& patterns, const std::string& name);

// The same for a relative path ('/' or '\' between segments): the pattern
// that excludes one of its segments, or "".
std::string excluding_pattern_of_path(const path_rule& rule, const std::string& rel);

}  // namespace ravlin

#endif
