// Path segments and entry names; see segments.h.
#include "segments.h"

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
  for (std::string::size_type i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && !is_path_separator(rel[i])) continue;
    if (i > begin) {
      std::string segment = rel.substr(begin, i - begin);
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
    if (entry.name == name) return name;
    if (folded_name(entry.name) == wanted) {
      found = entry.name;
      ++matches;
    }
  }
  return matches == 1 ? found : "";
}

bool is_temporary_name(const std::string& name) {
  return name.rfind(".ravlin-copy-", 0) == 0 || name.rfind(".ravlin-link-", 0) == 0;
}

// Shared by both implementations: only list() differs.
std::string directory::listed_name(const std::string& name) const {
  std::vector<directory_entry> entries;
  if (!list(entries).ok()) return "";
  return listed_name_among(entries, name);
}

}  // namespace ravlin_platform
