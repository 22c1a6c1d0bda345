// The settings-file loader: a small state machine over Expat's element
// events. Elements it does not expect where they stand change nothing, so
// their children are read as if they stood in their place.
#include "settings/loader.h"

#include <exception>
#include <locale>
#include <sstream>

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
  logger
};

// The loader's working record for one call, the parser's user data.
struct load_state {
  load_kind kind = load_kind::root;
  std::string text;  // content of the current "path" element
  load_record* current = nullptr;
  ravlin::settings* settings = nullptr;
  MXML::parser_holder* parser = nullptr;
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
    s.check_path = get_attribute(attributes, "checkpath");
    s.check_enc = get_attribute(attributes, "checkenc");
    read_expires(get_attribute(attributes, "expires"), s.expires);
    read_busy_ms(get_attribute(attributes, "busy_ms"), s.busy_ms);
    s.journal = get_attribute(attributes, "journal");
    if (s.journal.empty()) s.journal = "delete";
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
  }
}

void start_element(load_state& state, const std::string& name, const XML_Char** attributes) {
  switch (state.kind) {
    case load_kind::root:
      if (name != "setting") throw load_exception("only \"setting\" could exist at root");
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
    default:  // inside path, target, targetlist, permission, logger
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

}  // namespace

void load_settings(settings& s, const std::string& path) {
  MXML::parser_holder parser;
  load_state state;
  state.current = &s;
  state.settings = &s;
  state.parser = &parser;
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), &on_start, &on_end);
  XML_SetCharacterDataHandler(parser.get(), &on_text);
  parser.parse_file(path);  // the holder releases the parser on every way out
  s.expand_target_lists();
}

}  // namespace ravlin
