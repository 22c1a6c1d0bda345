// Which rule a request's first URL segment names, and whether two segments
// name the same entry, under the name rules of the file system the module
// serves: byte for byte on POSIX; on Windows, where the web server and
// NTFS fold ASCII case (and drop trailing dots and blanks), folded alike,
// so that "/Docs/x" is guarded and mirrored by rule "docs" as the server
// serves it from the same folder.
#ifndef RAVLIN_ENGINE_RULE_LOOKUP_H
#define RAVLIN_ENGINE_RULE_LOOKUP_H

#include <string>

#include "settings/settings.h"

namespace ravlin {

// The rule named by name; nullptr when there is none.
const path_rule* find_rule(const settings& s, const std::string& name);

// True when a and b are one rule name or one path segment to the platform.
bool same_name(const std::string& a, const std::string& b);

// As same_name, but with the folding of the Windows name rules whatever the
// platform (for tests of both rules on one build).
bool same_name_folded(const std::string& a, const std::string& b);

}  // namespace ravlin

#endif
