// The table of the settings format's names and the nearest-name search.
#include "settings/notes.h"

#include <algorithm>
#include <cstddef>

namespace ravlin {

namespace {

struct element_names {
  const char* element;
  std::vector<std::string> attributes;
  std::vector<std::string> booleans;
};

// Every element and attribute the format knows. The logger's busy_ms,
// journal and synchronous tune how the operation log waits for and keeps
// its file; server names this front-end in the log's rows; on_failure says
// what requests do while rows cannot be kept on disk; the root's refusal
// chooses the status of a refused request.
const std::vector<element_names>& format_names() {
  static const std::vector<element_names> names = {
      {"setting", {"refusal"}, {}},
      {"pathlist", {"name"}, {}},
      {"path", {}, {}},
      {"destination", {"name", "continue_on_fail"}, {"continue_on_fail"}},
      {"target", {"path"}, {}},
      {"targetlist", {"prefix", "pathlist", "suffix"}, {}},
      {"permission",
       {"mkcol", "copy", "move", "put", "delete"},
       {"mkcol", "copy", "move", "put", "delete"}},
      {"exclude", {"name"}, {}},  // a name the rule never mirrors
      {"logger",
       {"src", "checkpath", "checkenc", "expires", "busy_ms", "journal", "server", "synchronous",
        "on_failure", "spool"},
       {}},
  };
  return names;
}

const element_names* find_element(const std::string& name) {
  for (const element_names& e : format_names()) {
    if (name == e.element) return &e;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Levenshtein distance, letter case ignored: "Permission" is one slip
// from "permission" as far as a reader is concerned.
std::size_t distance(const std::string& a, const std::string& b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string nearest(const std::string& name, const std::vector<std::string>& candidates) {
  std::string best;
  std::size_t best_distance = 0;
  for (const std::string& candidate : candidates) {
    const std::size_t d = distance(name, candidate);
    if (best.empty() || d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  // Close enough to be a slip: at most a third of the longer name, and at
  // least two edits for short names.
  const std::size_t longer = std::max(name.size(), best.size());
  if (best.empty() || best_distance > std::max<std::size_t>(2, longer / 3)) return std::string();
  return best;
}

}  // namespace

bool is_known_element(const std::string& name) { return find_element(name) != nullptr; }

bool is_known_attribute(const std::string& element, const std::string& name) {
  const element_names* e = find_element(element);
  return e != nullptr && contains(e->attributes, name);
}

bool is_journal_mode(const std::string& value) {
  return !choice_of("logger", "journal", value).empty();
}

const std::vector<std::string>& choices_of(const std::string& element, const std::string& name) {
  static const std::vector<std::string> none;
  static const std::vector<std::string> journal = {"delete", "truncate", "persist", "wal"};
  static const std::vector<std::string> synchronous = {"full", "normal"};
  static const std::vector<std::string> on_failure = {"continue", "refuse"};
  if (element != "logger") return none;
  if (name == "journal") return journal;
  if (name == "synchronous") return synchronous;
  if (name == "on_failure") return on_failure;
  return none;
}

std::string choice_of(const std::string& element, const std::string& name,
                      const std::string& value) {
  const std::vector<std::string>& choices = choices_of(element, name);
  if (choices.empty()) return std::string();
  if (value.empty()) return choices.front();
  std::string lower = value;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return contains(choices, lower) ? lower : std::string();
}

bool is_refusal_status(const std::string& value) { return value == "500" || value == "403"; }

bool is_boolean_attribute(const std::string& element, const std::string& name) {
  const element_names* e = find_element(element);
  return e != nullptr && contains(e->booleans, name);
}

std::string nearest_element(const std::string& name) {
  std::vector<std::string> all;
  for (const element_names& e : format_names()) all.push_back(e.element);
  return nearest(name, all);
}

std::string nearest_attribute(const std::string& element, const std::string& name) {
  const element_names* e = find_element(element);
  return e == nullptr ? std::string() : nearest(name, e->attributes);
}

}  // namespace ravlin
