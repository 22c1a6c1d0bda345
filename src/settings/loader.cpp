// The settings-file loader: a small state machine over Expat's element
// events. Elements it does not expect where they stand change nothing, so
// their children are read as if they stood in their place.
#include "settings/loader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <locale>
#include <sstream>
#include <system_error>
#include <vector>

#include "settings/exclusion.h"
#include "settings/mxml.h"

namespace ravlin {

// Where in the settings document the loader is.
enum class load_kind {
  root,
  setting,
  pathlist,
  path,
  destination,
  target,
  targetlist,
  permission,
  exclude,
  logger
};

// The loader's working record for one call, the parser's user data.
struct load_state {
  load_kind kind = load_kind::root;
  std::string text;  // content of the current "path" element
  load_record* current = nullptr;
  ravlin::settings* settings = nullptr;
  MXML::parser_holder* parser = nullptr;
  load_notes* notes = nullptr;
  bool stopped = false;  // a handler failed; Expat may still deliver a few events
};

namespace {

using MXML::get_attribute;

bool is_true(const XML_Char** attributes, const char* name) {
  return get_attribute(attributes, name) == "true";
}

// "expires" reads like stream extraction of an int: leading white space,
// optional sign, digits up to the first other character. No number, or one
// out of range, leaves the old value.
void read_expires(const std::string& value, int32_t& expires) {
  if (value.empty()) {
    expires = 0;
    return;
  }
  std::istringstream in(value);
  in.imbue(std::locale::classic());
  int number = 0;
  if (in >> number) expires = static_cast<int32_t>(number);
}

// "busy_ms" is a count of milliseconds, read like "expires"; absent, it is
// the default, and a negative count means no waiting.
void read_busy_ms(const std::string& value, int32_t& busy_ms) {
  busy_ms = default_busy_ms;
  if (!value.empty()) read_expires(value, busy_ms);
  if (busy_ms < 0) busy_ms = 0;
}

void start_in_setting(load_state& state, const std::string& name, const XML_Char** attributes) {
  settings& s = *state.settings;
  if (name == "pathlist") {
    const std::string list_name = get_attribute(attributes, "name");
    path_list& list = s.path_list_for(list_name);
    list.name = list_name;
    list.parent = state.current;
    state.current = &list;
    state.kind = load_kind::pathlist;
  } else if (name == "destination") {
    const std::string rule_name = get_attribute(attributes, "name");
    const bool continue_on_fail = is_true(attributes, "continue_on_fail");
    path_rule& rule = s.rule_for(rule_name);
    rule.name = rule_name;
    rule.continue_on_fail = continue_on_fail;
    rule.parent = state.current;
    state.current = &rule;
    state.kind = load_kind::destination;
  } else if (name == "logger") {
    s.logger_src = get_attribute(attributes, "src");
    s.logger_spool = get_attribute(attributes, "spool");
    s.check_path = get_attribute(attributes, "checkpath");
    s.check_enc = get_attribute(attributes, "checkenc");
    read_expires(get_attribute(attributes, "expires"), s.expires);
    read_busy_ms(get_attribute(attributes, "busy_ms"), s.busy_ms);
    s.journal = get_attribute(attributes, "journal");
    if (s.journal.empty()) s.journal = "delete";
    s.server = get_attribute(attributes, "server");
    // Only WAL commits without a sync: with another journal it reads as full.
    const bool normal =
        choice_of("logger", "synchronous", get_attribute(attributes, "synchronous")) == "normal";
    s.synchronous =
        normal && choice_of("logger", "journal", s.journal) == "wal" ? "normal" : "full";
    s.refuse_on_failure =
        choice_of("logger", "on_failure", get_attribute(attributes, "on_failure")) == "refuse";
    state.kind = load_kind::logger;
  }
}

void start_in_destination(load_state& state, const std::string& name, const XML_Char** attributes) {
  path_rule& rule = *static_cast<path_rule*>(state.current);
  if (name == "target") {
    rule.targets.push_back(get_attribute(attributes, "path"));
    state.kind = load_kind::target;
  } else if (name == "targetlist") {
    target_list list;
    list.prefix = get_attribute(attributes, "prefix");
    list.path_list = get_attribute(attributes, "pathlist");
    list.suffix = get_attribute(attributes, "suffix");
    rule.target_lists.push_back(list);
    state.kind = load_kind::targetlist;
  } else if (name == "permission") {
    rule.permission.mkcol = is_true(attributes, "mkcol");
    rule.permission.copy = is_true(attributes, "copy");
    rule.permission.move = is_true(attributes, "move");
    rule.permission.put = is_true(attributes, "put");
    rule.permission.del = is_true(attributes, "delete");
    state.kind = load_kind::permission;
  } else if (name == "exclude") {
    rule.excludes.push_back(get_attribute(attributes, "name"));
    state.kind = load_kind::exclude;
  }
}

source_position position_of(const load_state& state) {
  source_position at;
  at.line = static_cast<int32_t>(XML_GetCurrentLineNumber(state.parser->get()));
  at.column = static_cast<int32_t>(XML_GetCurrentColumnNumber(state.parser->get())) + 1;
  return at;
}

const char* kind_name(load_kind kind) {
  switch (kind) {
    case load_kind::root:
      return "the document";
    case load_kind::setting:
      return "setting";
    case load_kind::pathlist:
      return "pathlist";
    case load_kind::path:
      return "path";
    case load_kind::destination:
      return "destination";
    case load_kind::target:
      return "target";
    case load_kind::targetlist:
      return "targetlist";
    case load_kind::permission:
      return "permission";
    case load_kind::exclude:
      return "exclude";
    case load_kind::logger:
      return "logger";
  }
  return "";
}

// Where each element is read: the start table's rows.
bool is_read_in(load_kind kind, const std::string& name) {
  switch (kind) {
    case load_kind::setting:
      return name == "pathlist" || name == "destination" || name == "logger";
    case load_kind::pathlist:
      return name == "path";
    case load_kind::destination:
      return name == "target" || name == "targetlist" || name == "permission" || name == "exclude";
    default:
      return false;
  }
}

const char* home_of(const std::string& name) {
  if (name == "pathlist" || name == "destination" || name == "logger") return "setting";
  if (name == "path") return "pathlist";
  if (name == "target" || name == "targetlist" || name == "permission" || name == "exclude") {
    return "destination";
  }
  return "";
}

void note(load_state& state, const source_position& at, const std::string& text,
          const std::string& rule = std::string()) {
  state.notes->problems.push_back(load_note{at, text, rule});
}

std::string hint(const std::string& nearest) {
  return nearest.empty() ? std::string() : " (did you mean " + nearest + "?)";
}

// The rule whose part of the file the loader is reading; "" outside one.
std::string open_rule(const load_state& state) {
  switch (state.kind) {
    case load_kind::destination:
    case load_kind::target:
    case load_kind::targetlist:
    case load_kind::permission:
    case load_kind::exclude:
      return static_cast<const path_rule*>(state.current)->name;
    default:
      return std::string();
  }
}

// What a mistake does: inside a rule, the rule refuses every change;
// elsewhere, what otherwise says (it is ignored).
std::string consequence(const std::string& rule, const std::string& otherwise) {
  if (rule.empty()) return otherwise;
  return ": rule " + rule + " refuses every change until this is fixed";
}

void note_attributes(load_state& state, const source_position& at, const std::string& name,
                     const XML_Char** attributes, const std::string& rule) {
  for (const XML_Char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
    const std::string attribute = pair[0];
    const std::string value = pair[1];
    if (!is_known_attribute(name, attribute)) {
      const std::string nearest = hint(nearest_attribute(name, attribute));
      note(state, at,
           "unknown attribute " + attribute + " of <" + name + ">" +
               (rule.empty() ? " is ignored" + nearest : nearest + consequence(rule, "")),
           rule);
    } else if (is_boolean_attribute(name, attribute) && value != "true" && value != "false") {
      note(state, at,
           "<" + name + "> " + attribute + "=\"" + value + "\" is neither \"true\" nor \"false\"" +
               consequence(rule, ": it reads as false"),
           rule);
    } else if (!choices_of(name, attribute).empty() && choice_of(name, attribute, value).empty()) {
      const std::vector<std::string>& choices = choices_of(name, attribute);
      std::string listed;
      for (const std::string& c : choices) listed += (listed.empty() ? "" : ", ") + c;
      note(state, at,
           "<" + name + "> " + attribute + "=\"" + value + "\" is none of " + listed +
               ": it reads as " + choices.front());
    } else if (name == "setting" && attribute == "refusal" && !is_refusal_status(value)) {
      note(state, at,
           "<setting> refusal=\"" + value + "\" is neither 500 nor 403: it reads as 500");
    }
  }
  // A promise the journal cannot keep: only WAL commits without a sync.
  if (name == "logger" &&
      choice_of(name, "synchronous", MXML::get_attribute(attributes, "synchronous")) == "normal" &&
      choice_of(name, "journal", MXML::get_attribute(attributes, "journal")) != "wal") {
    note(state, at, "<logger> synchronous=\"normal\" needs journal=\"wal\": it reads as full");
  }
}

// The rule an ignored element leaves open: the rule it stands in, else the
// one it names when it is (or resembles) a <destination>, which would
// otherwise leave that rule's URLs unguarded.
std::string rule_of_ignored(const load_state& state, const std::string& name,
                            const std::string& nearest, const XML_Char** attributes) {
  std::string rule = open_rule(state);
  if (rule.empty() && (name == "destination" || nearest == "destination")) {
    rule = MXML::get_attribute(attributes, "name");
  }
  return rule;
}

// The value of an unknown attribute of a nameless <destination> that
// resembles "name" (nmae='docs'): the rule that was meant, which must not
// be left unguarded. "" when there is none.
std::string misspelled_name(const XML_Char** attributes) {
  for (const XML_Char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
    if (!is_known_attribute("destination", pair[0]) &&
        nearest_attribute("destination", pair[0]) == "name") {
      return pair[1];
    }
  }
  return std::string();
}

// Runs before the element is read, while the kind is still its parent's.
void note_element(load_state& state, const std::string& name, const XML_Char** attributes) {
  const source_position at = position_of(state);
  if (state.kind == load_kind::root) {
    // The root's name is the loader's own check.
    if (name == "setting") note_attributes(state, at, name, attributes, std::string());
    return;
  }
  if (!is_known_element(name)) {
    const std::string nearest = nearest_element(name);
    const std::string rule = rule_of_ignored(state, name, nearest, attributes);
    note(state, at,
         "unknown element <" + name + ">" +
             (rule.empty() ? " is ignored" + hint(nearest) : hint(nearest) + consequence(rule, "")),
         rule);
    return;
  }
  if (!is_read_in(state.kind, name)) {
    const std::string rule = rule_of_ignored(state, name, name, attributes);
    const std::string home = home_of(name);
    std::string text = "<" + name + "> inside <" + kind_name(state.kind) + ">";
    if (rule.empty()) {
      text += " is ignored";
      if (!home.empty()) text += ": it belongs inside <" + home + ">";
    } else {
      if (!home.empty()) text += " (it belongs inside <" + home + ">)";
      text += consequence(rule, "");
    }
    note(state, at, text, rule);
    return;
  }
  load_notes& notes = *state.notes;
  if (name == "exclude") {
    const std::string pattern = MXML::get_attribute(attributes, "name");
    const std::string problem = exclusion_problem(pattern);
    if (!problem.empty()) {
      // A name meant to stay out of the mirrors would reach them.
      const std::string rule = open_rule(state);
      note(state, at, "<exclude name=\"" + pattern + "\">: " + problem + consequence(rule, ""),
           rule);
    }
  }
  if (name == "destination") {
    const std::string rule = MXML::get_attribute(attributes, "name");
    note_attributes(state, at, name, attributes, rule.empty() ? misspelled_name(attributes) : rule);
    const auto first = notes.rules.find(rule);
    if (first != notes.rules.end()) {
      note(state, at,
           "rule \"" + rule + "\" is defined again (first at line " +
               std::to_string(first->second.line) + "): its targets add to the first one's");
    } else {
      notes.rules[rule] = at;
    }
    return;
  }
  note_attributes(state, at, name, attributes, open_rule(state));
  if (name == "target" || name == "targetlist") {
    load_notes::target_note target;
    target.rule = static_cast<path_rule*>(state.current)->name;
    target.listed = name == "targetlist";
    if (!target.listed) target.path = MXML::get_attribute(attributes, "path");
    target.at = at;
    notes.targets.push_back(target);
  } else if (name == "logger") {
    notes.has_logger = true;
    notes.logger = at;
  }
}

void start_element(load_state& state, const std::string& name, const XML_Char** attributes) {
  note_element(state, name, attributes);
  switch (state.kind) {
    case load_kind::root:
      if (name != "setting") {
        throw load_exception("only \"setting\" could exist at root", position_of(state), name);
      }
      state.settings->refusal = get_attribute(attributes, "refusal") == "403" ? 403 : 500;
      state.kind = load_kind::setting;
      break;
    case load_kind::setting:
      start_in_setting(state, name, attributes);
      break;
    case load_kind::pathlist:
      if (name == "path") {
        state.text.clear();
        state.kind = load_kind::path;
      }
      break;
    case load_kind::destination:
      start_in_destination(state, name, attributes);
      break;
    default:  // inside path, target, targetlist, permission, exclude, logger
      break;
  }
}

// Closes the open path list or rule: its parent becomes current again.
void close_record(load_state& state) {
  if (state.current->parent != nullptr) state.current = state.current->parent;
}

void end_element(load_state& state, const std::string& name) {
  switch (state.kind) {
    case load_kind::setting:
      if (name == "setting") state.kind = load_kind::root;
      break;
    case load_kind::pathlist:
      if (name == "pathlist") {
        close_record(state);
        state.kind = load_kind::setting;
      }
      break;
    case load_kind::path:
      if (name == "path") {
        static_cast<path_list*>(state.current)->paths.push_back(state.text);
        state.kind = load_kind::pathlist;
      }
      break;
    case load_kind::destination:
      if (name == "destination") {
        close_record(state);
        state.kind = load_kind::setting;
      }
      break;
    case load_kind::target:
      if (name == "target") state.kind = load_kind::destination;
      break;
    case load_kind::targetlist:
      if (name == "targetlist") state.kind = load_kind::destination;
      break;
    case load_kind::permission:
      if (name == "permission") state.kind = load_kind::destination;
      break;
    case load_kind::exclude:
      if (name == "exclude") state.kind = load_kind::destination;
      break;
    case load_kind::logger:
      if (name == "logger") state.kind = load_kind::setting;
      break;
    case load_kind::root:
      break;
  }
}

void stop(load_state& state) {
  state.stopped = true;
  state.parser->abort_with(std::current_exception());
}

// Expat's callbacks. No exception may unwind through the parser, so each
// hands what it caught to the parser holder, which rethrows it after the
// parse has stopped.
void XMLCALL on_start(void* user_data, const XML_Char* name, const XML_Char** attributes) {
  load_state& state = *static_cast<load_state*>(user_data);
  if (state.stopped) return;
  try {
    start_element(state, name, attributes);
  } catch (...) {
    stop(state);
  }
}

void XMLCALL on_end(void* user_data, const XML_Char* name) {
  load_state& state = *static_cast<load_state*>(user_data);
  if (state.stopped) return;
  try {
    end_element(state, name);
  } catch (...) {
    stop(state);
  }
}

void XMLCALL on_text(void* user_data, const XML_Char* text, int length) {
  load_state& state = *static_cast<load_state*>(user_data);
  if (state.stopped || state.kind != load_kind::path) return;
  try {
    state.text.append(text, static_cast<std::size_t>(length));
  } catch (...) {
    stop(state);
  }
}

// Every rule a mistake concerns refuses every change from now on; the
// first mistake of each is the reason its refusals give.
void fail_closed(settings& s, const std::vector<load_note>& problems, std::size_t from,
                 const std::string& shown) {
  for (std::size_t i = from; i < problems.size(); ++i) {
    const load_note& mistake = problems[i];
    if (mistake.rule.empty()) continue;
    path_rule& rule = s.rule_for(mistake.rule);
    rule.name = mistake.rule;
    rule.permission = permission{false, false, false, false, false};
    if (rule.fault.empty()) {
      rule.fault = shown + ":" + std::to_string(mistake.at.line) + ":" +
                   std::to_string(mistake.at.column) + ": " + mistake.text;
    }
  }
}

}  // namespace

void load_settings(settings& s, const std::string& path, load_notes* notes) {
  load_notes own;  // the mistakes decide which rules refuse, noted or not
  load_notes& noted = notes != nullptr ? *notes : own;
  const std::size_t first_problem = noted.problems.size();
  MXML::parser_holder parser;
  load_state state;
  state.current = &s;
  state.settings = &s;
  state.parser = &parser;
  state.notes = &noted;
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), &on_start, &on_end);
  XML_SetCharacterDataHandler(parser.get(), &on_text);
  parser.parse_file(path);  // the holder releases the parser on every way out
  fail_closed(s, noted.problems, first_problem, shown_settings_path(path));
  s.expand_target_lists();
}

std::string shown_settings_path(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return path;
  // Also a link whose file is gone names that file: it is the one to restore.
  std::filesystem::path target = std::filesystem::read_symlink(path, error);
  if (error) return path;
  if (target.is_relative()) target = std::filesystem::path(path).parent_path() / target;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(target, error);
  return error ? target.lexically_normal().string() : resolved.string();
}

std::string describe_failure(const std::string& path, const MXML::SyntaxException& error) {
  // A file that cannot be read reaches the parser as an empty document:
  // the system's reason says more than "no element found".
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    const int reason = errno;
    return shown_settings_path(path) + ": cannot read the settings file: " +
           (reason != 0 ? std::strerror(reason) : "unknown error");
  }
  std::fclose(file);
  const XML_LChar* message = XML_ErrorString(static_cast<XML_Error>(error.error_code));
  return shown_settings_path(path) + ":" + std::to_string(error.line) + ":" +
         std::to_string(error.column + 1) +
         ": not well-formed XML: " + (message != nullptr ? message : "unknown error");
}

std::string describe_failure(const std::string& path, const load_exception& error) {
  std::string text = shown_settings_path(path) + ":" + std::to_string(error.at.line) + ":" +
                     std::to_string(error.at.column) + ": the root element is <" + error.element +
                     ">; a settings file has <setting>";
  std::string lower = error.element;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "setting") text += " (names are case-sensitive)";
  return text;
}

}  // namespace ravlin
