// Glob matching on one name, and the rule's exclusions.
#include "settings/exclusion.h"

#include <cstddef>

namespace ravlin {

const char* const server_state_folder = ".DAV";

namespace {

// The end of the set that opens at pattern[at] ('['), or npos when it is
// not closed. A ']' right after the opening (or after its negation) is a
// member, not the end.
std::size_t set_end(const std::string& pattern, std::size_t at) {
  std::size_t i = at + 1;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;
  while (i < pattern.size() && pattern[i] != ']') ++i;
  return i < pattern.size() ? i : std::string::npos;
}

// Whether c is a member of the set pattern[open..close].
bool in_set(const std::string& pattern, std::size_t open, std::size_t close, unsigned char c) {
  std::size_t i = open + 1;
  const bool negated = pattern[i] == '!' || pattern[i] == '^';
  if (negated) ++i;
  bool found = false;
  while (i < close) {
    const unsigned char low = static_cast<unsigned char>(pattern[i]);
    if (i + 2 < close && pattern[i + 1] == '-') {
      const unsigned char high = static_cast<unsigned char>(pattern[i + 2]);
      found = found || (low <= c && c <= high);
      i += 3;
    } else {
      found = found || low == c;
      ++i;
    }
  }
  return found != negated;
}

// The length of the pattern item at p: a set, or one byte.
std::size_t item_length(const std::string& pattern, std::size_t p) {
  if (pattern[p] != '[') return 1;
  const std::size_t close = set_end(pattern, p);
  return close == std::string::npos ? 1 : close - p + 1;
}

bool item_matches(const std::string& pattern, std::size_t p, unsigned char c) {
  if (pattern[p] == '?') return true;
  if (pattern[p] == '[') {
    const std::size_t close = set_end(pattern, p);
    if (close != std::string::npos) return in_set(pattern, p, close, c);
  }
  return static_cast<unsigned char>(pattern[p]) == c;
}

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

}  // namespace

bool glob_matches(const std::string& pattern, const std::string& name) {
  // One pass with a single backtrack point: the last '*' seen and the
  // name position it has swallowed up to. Linear in practice, and never
  // worse than pattern size times name size.
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string::npos;
  std::size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               item_matches(pattern, p, static_cast<unsigned char>(name[n]))) {
      p += item_length(pattern, p);
      ++n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string exclusion_problem(const std::string& pattern) {
  if (pattern.empty()) return "an empty name excludes nothing";
  for (char c : pattern) {
    if (c == '/' || c == '\\') {
      return "a name is one path segment: with a separator it excludes nothing";
    }
  }
  if (pattern == "." || pattern == "..") return "it names no entry";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '[' && set_end(pattern, i) == std::string::npos) {
      return "the '[' at " + std::to_string(i + 1) + " is not closed: it matches itself";
    }
  }
  return "";
}

std::string excluding_pattern(const std::list<std::string>& patterns, const std::string& name) {
  if (name == server_state_folder) return server_state_folder;
  for (const std::string& pattern : patterns) {
    if (glob_matches(pattern, name)) return pattern;
  }
  return "";
}

std::string excluding_pattern(const path_rule& rule, const std::string& name) {
  return excluding_pattern(rule.excludes, name);
}

std::string excluding_pattern_of_path(const path_rule& rule, const std::string& rel) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = start;
    while (end < rel.size() && !is_separator(rel[end])) ++end;
    if (end > start) {
      std::string pattern = excluding_pattern(rule, rel.substr(start, end - start));
      if (!pattern.empty()) return pattern;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace ravlin
