// Path segments and entry names; see segments.h.
#include "segments.h"

#include <atomic>
#include <cstdint>

namespace ravlin_platform {

bool is_path_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';  // '\' is part of a name
#endif
}

bool split_segments(const std::string& rel, bool (*refused)(const std::string&),
                    std::vector<std::string>& segments) {
  std::string::size_type begin = 0;
  // The loop runs one past the end so that the last segment, which has no separator after it, is
  // still taken: "a//b/" gives "a" and "b".
  for (std::string::size_type i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && !is_path_separator(rel[i])) continue;
    // Only a non-empty stretch is a segment, so leading, repeated and trailing separators add
    // nothing.
    if (i > begin) {
      std::string segment = rel.substr(begin, i - begin);
      // The first refused segment ends the split; segments keeps those pushed before it.
      if (refused(segment)) return false;
      segments.push_back(std::move(segment));
    }
    begin = i + 1;
  }
  return true;
}

std::string joined_segments(const std::vector<std::string>& segments, std::size_t count) {
  std::string result;
  for (std::size_t i = 0; i < count && i < segments.size(); ++i) {
    if (i > 0) result += '/';
    result += segments[i];
  }
  return result;
}

std::string folded_name(const std::string& name) {
  std::string result = name;
  while (!result.empty() && (result.back() == '.' || result.back() == ' ')) result.pop_back();
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string listed_name_among(const std::vector<directory_entry>& entries,
                              const std::string& name) {
  const std::string wanted = folded_name(name);
  std::string found;
  int matches = 0;
  for (const directory_entry& entry : entries) {
    // An exact listing wins at once, even when other entries fold to the same name.
    if (entry.name == name) return name;
    if (folded_name(entry.name) == wanted) {
      found = entry.name;
      ++matches;
    }
  }
  // Two entries folding alike, such as "a" and "A" sought as "a." (neither exact), give "".
  return matches == 1 ? found : "";
}

namespace {

// Atomic so that threads of one process never draw the same counter.
std::atomic<std::uint64_t> temporary_counter{0};

const char* const swept_prefixes[] = {".ravlin-copy-", ".ravlin-link-"};

// Whether text from at on is count digits of the given kind, and only them.
bool digits_to_end(const std::string& text, std::size_t at, bool hex, std::size_t count_min,
                   std::size_t count_max) {
  const std::size_t count = text.size() - at;
  if (count < count_min || count > count_max) return false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(hex && c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

}  // namespace

std::string temporary_name(const char* prefix) {
  return prefix + process_tag() + "-" + std::to_string(temporary_counter++);
}

bool is_temporary_name(const std::string& name) {
  for (const char* prefix : swept_prefixes) {
    const std::string p(prefix);
    // Only the first matching prefix decides; the function returns inside the loop.
    if (name.compare(0, p.size(), p) != 0) continue;
    const std::size_t tag = p.size();
    const std::size_t dash = tag + process_tag_length;
    // The tag must be exactly process_tag_length lowercase hex digits; substr cuts it at the dash.
    // The counter after the dash takes 1 to 20 decimal digits, enough for any 64-bit value.
    return name.size() > dash && name[dash] == '-' &&
           digits_to_end(name.substr(0, dash), tag, true, process_tag_length, process_tag_length) &&
           digits_to_end(name, dash + 1, false, 1, 20);
  }
  return false;
}

// Shared by both implementations: only list() differs.
std::string directory::listed_name(const std::string& name) const {
  std::vector<directory_entry> entries;
  // A listing that fails is answered like no match, with "".
  if (!list(entries).ok()) return "";
  return listed_name_among(entries, name);
}

}  // namespace ravlin_platform
