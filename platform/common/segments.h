// Path segments and entry names, the same on every platform; used by both
// implementations of platform/directory.h.
#ifndef RAVLIN_PLATFORM_COMMON_SEGMENTS_H
#define RAVLIN_PLATFORM_COMMON_SEGMENTS_H

#include <string>
#include <vector>

#include "platform/directory.h"

namespace ravlin_platform {

// The segments of rel, split at the platform's separators (is_path_separator
// in directory.h) with empty ones skipped; false when a segment is one
// refused says no to.
bool split_segments(const std::string& rel, bool (*refused)(const std::string&),
                    std::vector<std::string>& segments);

// The first count segments joined with '/', for messages.
std::string joined_segments(const std::vector<std::string>& segments, std::size_t count);

// The name entries list for name: name itself when listed so, else the one
// entry whose folded_name equals name's; "" when there is none or several.
std::string listed_name_among(const std::vector<directory_entry>& entries, const std::string& name);

// A name for a temporary entry in a folder: prefix (".ravlin-copy-",
// ".ravlin-link-", ".ravlin-rename-"), this process's tag, '-', a counter.
// Only copies and links in this form are ever swept (is_temporary_name):
// a client's file named ".ravlin-copy-report" is left alone.
std::string temporary_name(const char* prefix);

// This process's random tag: process_tag_length lowercase hex digits, drawn
// anew in a process that was forked since.
constexpr std::size_t process_tag_length = 16;
std::string process_tag();

}  // namespace ravlin_platform

#endif
