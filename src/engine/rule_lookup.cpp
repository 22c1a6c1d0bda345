// Rule and segment names under the platform's name rules; see rule_lookup.h.
#include "engine/rule_lookup.h"

namespace ravlin {
namespace {

std::string folded(const std::string& name) {
  std::string result = name;
  while (!result.empty() && (result.back() == '.' || result.back() == ' ')) result.pop_back();
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

}  // namespace

bool same_name_folded(const std::string& a, const std::string& b) {
  return a == b || folded(a) == folded(b);
}

bool same_name(const std::string& a, const std::string& b) {
#ifdef _WIN32
  return same_name_folded(a, b);
#else
  return a == b;
#endif
}

const path_rule* find_rule(const settings& s, const std::string& name) {
  if (s.has_rule(name) != 0) return &s.rule_for(name);
#ifdef _WIN32
  // Rule names are few: a scan costs less than a second map.
  for (const auto& entry : s.path_rules) {
    if (same_name(entry.first, name)) return &entry.second;
  }
#endif
  return nullptr;
}

}  // namespace ravlin
