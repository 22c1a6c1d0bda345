// What a load noticed about a settings file besides its contents: names the
// format does not know, elements that are ignored where they stand, booleans
// other than "true"/"false", duplicate rule names, and where each rule,
// target and the logger stand in the file. Outside the rules, unknown
// content changes nothing and is only reported. A mistake inside a rule (or
// a <destination> misspelled or out of place) makes that rule refuse every
// change: a misspelled <permission> would otherwise permit every method.
#ifndef RAVLIN_SETTINGS_NOTES_H
#define RAVLIN_SETTINGS_NOTES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ravlin {

struct source_position {
  int32_t line = 0;    // from 1; 0 when unknown
  int32_t column = 0;  // from 1
};

struct load_note {
  source_position at;
  std::string text;
  // The rule this mistake makes refuse every change; "" when it concerns no
  // rule and is only reported.
  std::string rule = std::string();
};

struct load_notes {
  // Unknown or misplaced elements and attributes, bad booleans, duplicate
  // rule names, in document order.
  std::vector<load_note> problems;
  // The first <destination> of each rule name.
  std::map<std::string, source_position> rules;
  // Each <target> and <targetlist>, in document order.
  struct target_note {
    std::string rule;
    bool listed = false;  // a <targetlist>; path is then ""
    std::string path;
    source_position at;
  };
  std::vector<target_note> targets;
  bool has_logger = false;
  source_position logger;
};

// Known names, for the loader's notes and the nearest-name hints.
bool is_known_element(const std::string& name);
// Whether value is one the root's refusal attribute takes ("500", "403").
bool is_refusal_status(const std::string& value);
// Whether element has an attribute of that name.
bool is_known_attribute(const std::string& element, const std::string& name);
// Whether the attribute takes "true" or "false".
bool is_boolean_attribute(const std::string& element, const std::string& name);
// Whether value names one of the log's journal modes (delete, truncate,
// persist, wal; any letter case). An empty value is the default.
bool is_journal_mode(const std::string& value);
// The values of an attribute that takes one of a few (the logger's journal,
// synchronous and on_failure), its default first; empty for any other.
const std::vector<std::string>& choices_of(const std::string& element, const std::string& name);
// value in lower case when it is one of the attribute's choices, the
// default for "", and "" for anything else.
std::string choice_of(const std::string& element, const std::string& name,
                      const std::string& value);
// The known element name (or attribute of element, when element is given)
// nearest to name by edit distance; "" when none is close enough.
std::string nearest_element(const std::string& name);
std::string nearest_attribute(const std::string& element, const std::string& name);

}  // namespace ravlin

#endif
