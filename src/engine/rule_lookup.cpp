// Rule and segment names under the platform's name rules; see rule_lookup.h.
#include "engine/rule_lookup.h"

#include "platform/directory.h"

namespace ravlin {

bool same_name_folded(const std::string& a, const std::string& b) {
  return a == b || ravlin_platform::folded_name(a) == ravlin_platform::folded_name(b);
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
