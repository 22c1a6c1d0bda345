// The settings model and the lookup of a URL's rule.
#include "settings/settings.h"

namespace ravlin {

// A std::map holds each key at most once, so this returns 0 or 1, and unlike the non-const
// rule_for it never inserts.
std::size_t settings::has_rule(const std::string& name) const { return path_rules.count(name); }

// Looking the name up first leaves an existing rule's fields alone; only a new entry,
// default-constructed by operator[], gets its name set so it knows its own key.
path_rule& settings::rule_for(const std::string& name) {
  auto found = path_rules.find(name);
  if (found != path_rules.end()) return found->second;
  path_rule& rule = path_rules[name];
  rule.name = name;
  return rule;
}

// std::map::at throws std::out_of_range when no rule has this name.
const path_rule& settings::rule_for(const std::string& name) const { return path_rules.at(name); }

path_list& settings::path_list_for(const std::string& name) {
  auto found = path_lists.find(name);
  if (found != path_lists.end()) return found->second;
  path_list& list = path_lists[name];
  list.name = name;
  return list;
}

// Each list's paths are appended in the list's order, after the rule's own targets.
void settings::expand_target_lists() {
  for (auto& named_rule : path_rules) {
    path_rule& rule = named_rule.second;
    for (const target_list& list : rule.target_lists) {
      const auto found = path_lists.find(list.path_list);
      if (found == path_lists.end()) continue;  // a list nobody defined adds nothing
      for (const std::string& path : found->second.paths) {
        rule.targets.push_back(list.prefix + path + list.suffix);
      }
    }
  }
}

// "/docs/" gives ("docs", ""); "/docs" has no second '/', and "docs/a" does not begin with '/', so
// both give ("", "").
std::pair<std::string, std::string> split_rule_path(const std::string& url) {
  if (url.empty() || url[0] != '/') return {};
  const std::size_t slash = url.find('/', 1);
  if (slash == std::string::npos) return {};
  return {url.substr(1, slash - 1), url.substr(slash + 1)};
}

}  // namespace ravlin
