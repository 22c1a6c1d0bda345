// Segment checks of relative paths; see relative_path.h.
#include "engine/relative_path.h"

#include "engine/rule_lookup.h"
#include "platform/directory.h"

#include <algorithm>
#include <vector>

namespace ravlin {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Calls visit(segment) for each segment between separators (empty ones too).
template <typename Visit>
void for_each_segment(const std::string& rel, Visit visit) {
  std::string::size_type begin = 0;
  for (std::string::size_type i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || is_separator(rel[i])) {
      visit(rel.substr(begin, i - begin));
      begin = i + 1;
    }
  }
}

bool only_dots_and_blanks(const std::string& segment) {
  return segment.find_first_not_of(". ") == std::string::npos;
}

}  // namespace

bool relative_path_escapes(const std::string& rel) {
  if (rel.find('\0') != std::string::npos || rel.find(':') != std::string::npos) return true;
  bool escapes = false;
  for_each_segment(rel, [&](const std::string& segment) {
    if (only_dots_and_blanks(segment) && segment.find('.') != std::string::npos) escapes = true;
  });
  return escapes;
}

bool relative_path_is_empty(const std::string& rel) {
  bool names = false;
  for_each_segment(rel, [&](const std::string& segment) {
    if (!only_dots_and_blanks(segment)) names = true;
  });
  return !names;
}

namespace {

// The segments that name entries, split where the file system splits (on
// POSIX not at '\\').
std::vector<std::string> named_segments(const std::string& rel) {
  std::vector<std::string> segments;
  std::string::size_type begin = 0;
  for (std::string::size_type i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && !ravlin_platform::is_path_separator(rel[i])) continue;
    if (i > begin) segments.push_back(rel.substr(begin, i - begin));
    begin = i + 1;
  }
  return segments;
}

// True when the shorter of first and second begins the longer.
bool one_begins_the_other(const std::vector<std::string>& first,
                          const std::vector<std::string>& second) {
  const std::size_t common = std::min(first.size(), second.size());
  return std::equal(first.begin(), first.begin() + common, second.begin(), same_name);
}

}  // namespace

bool relative_paths_overlap(const std::string& a, const std::string& b) {
  const std::vector<std::string> first = named_segments(a);
  const std::vector<std::string> second = named_segments(b);
  if (!one_begins_the_other(first, second)) return false;
  // One inside the other, or the very same bytes. Two spellings of one
  // path are left to the file system, which knows whether they are one
  // entry (then a MOVE is a rename of its spelling).
  return first.size() != second.size() || first == second;
}

bool relative_path_lies_inside(const std::string& inner, const std::string& outer) {
  const std::vector<std::string> in = named_segments(inner);
  const std::vector<std::string> out = named_segments(outer);
  return in.size() > out.size() && one_begins_the_other(in, out);
}

}  // namespace ravlin
