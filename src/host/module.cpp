// Module-wide state, the process-attach hook, start-up and shutdown.
#include "host/module.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "oplog/distribution_log.h"
#include "platform/directory.h"
#include "request/host_line.h"
#include "settings/loader.h"
#include "settings/mxml.h"

// On POSIX the process-attach hook is a constructor of priority 1000
// (platform/posix/src/dll_attach.cpp); the state it writes must be
// constructed before it, hence lower priorities, in declaration order. On
// Windows the runtime constructs every static object before it calls
// DllMain, so no priority is needed there.
#if defined(__GNUC__) && !defined(_WIN32)
#define RAVLIN_INIT_PRIORITY(n) __attribute__((init_priority(n)))
#else
#define RAVLIN_INIT_PRIORITY(n)
#endif

namespace ravlin {

// Constructed in this order and destroyed in the reverse one: the settings
// first, then their path.
std::string settings_path RAVLIN_INIT_PRIORITY(500);
ravlin::settings module_settings RAVLIN_INIT_PRIORITY(501);

std::atomic<bool> identity_lost{false};

namespace {

bool module_loaded = false;

const char settings_file_name[] = "ravlin.setting";
// Windows takes '\' and '/' alike; a POSIX file name may contain '\', and
// the settings file is opened by the standard library, so there the
// directory is joined with '/'.
#if defined(_WIN32)
const char path_separator = '\\';
#else
const char path_separator = '/';
#endif
const char filter_description[] = "Ravlin ISAPI Filter";
const char extension_description[] = "Ravlin ISAPI Extension";
const DWORD isapi_version = 0x00070005;  // 7.5
const DWORD filter_notifications = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT |
                                   SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_AUTH_COMPLETE |
                                   SF_NOTIFY_ORDER_LOW;

enum start_event : DWORD { loaded = 1, logger_failed = 2, syntax_failed = 3, setting_failed = 4 };
// Not a start-up event: a thread kept a request user's identity.
const DWORD identity_lost_event = 5;

// The report's fixed text stays the event's first insertion string; the
// reason travels as the second one.
void report(HANDLE source, start_event id, const std::string& reason) {
  const char* message = "";
  WORD type = EVENTLOG_ERROR_TYPE;
  switch (id) {
    case loaded:
      message = "Ravlin loaded successfully";
      type = EVENTLOG_SUCCESS;
      break;
    case logger_failed:
      message = "Ravlin failed to load (logger) ";
      break;
    case syntax_failed:
      message = "Ravlin failed to load (xml syntax)";
      break;
    case setting_failed:
      message = "Ravlin failed to load (setting)";
      break;
  }
  LPCSTR strings[2] = {message, reason.c_str()};
  ReportEventA(source, type, 0, id, nullptr, 2, 0, strings, nullptr);
  tell_host(id == loaded ? host_line::notice : host_line::error,
            std::string(message) + ": " + reason);
}

// Opens the operation log when one is configured and drops its old rows.
// False when the store did not open; why is then in reason.
bool open_log(const ravlin::settings& s, const char* source, std::string& reason) {
  if (s.logger_src.empty()) return true;
  distribution_log::options how;
  how.busy_ms = s.busy_ms;
  how.journal = s.journal;
  how.event_source = source;
  how.server = s.server;
  how.synchronous = s.synchronous;
  how.refuse_on_failure = s.refuse_on_failure;
  how.spool = s.logger_spool;
  const bool opened = distribution_log::open(s.logger_src, how);
  if (!opened) {
    reason = "operation log " + distribution_log::shown_source(s.logger_src) + ": " +
             distribution_log::last_error();
  }
  if (s.expires > 0) distribution_log::purge(s.expires);  // nothing while closed
  return opened;
}

// The settings file as the administrator knows it (not the link beside
// the library).
std::string shown_path() { return shown_settings_path(settings_path); }

// What the settings file configured, for the success report.
std::string loaded_summary(const ravlin::settings& s) {
  std::string text = shown_path() + ": " + std::to_string(s.path_rules.size()) + " rule(s)";
  const char* separator = " ";
  std::string refusing;
  for (const auto& entry : s.path_rules) {
    text += separator + entry.first;
    separator = ", ";
    if (!entry.second.fault.empty()) refusing += (refusing.empty() ? "" : ", ") + entry.first;
  }
  text += s.logger_src.empty() ? "; no operation log"
                               : "; operation log " + distribution_log::shown_source(s.logger_src);
  if (!s.check_path.empty()) text += "; command URL " + s.check_path;
  if (s.refusal != 500) text += "; refusals answer " + std::to_string(s.refusal);
  if (!refusing.empty())
    text += "; refusing every change for a mistake in their settings: " + refusing;
  return text;
}

// One line per rule: what an administrator checks first after a change.
void describe_rules(const ravlin::settings& s) {
  for (const auto& entry : s.path_rules) {
    const path_rule& rule = entry.second;
    std::string line = "rule " + entry.first + ": targets";
    if (rule.targets.empty()) line += " (none)";
    for (const std::string& target : rule.targets) line += " " + target;
    line += "; permitted:";
    const ravlin::permission& p = rule.permission;
    if (p.mkcol) line += " MKCOL";
    if (p.copy) line += " COPY";
    if (p.move) line += " MOVE";
    if (p.put) line += " PUT";
    if (p.del) line += " DELETE";
    if (!rule.fault.empty()) {
      line += " (none: a mistake in its settings)";
    } else if (!(p.mkcol || p.copy || p.move || p.put || p.del)) {
      line += " (none)";
    }
    line += std::string("; continue_on_fail ") + (rule.continue_on_fail ? "true" : "false");
    tell_host(host_line::info, line);
  }
}

// A target that is missing or is not a folder: every replication of its
// rule fails there. (One the server may not open could still serve a user
// whose identity a replication takes.)
bool missing_folder(const std::string& path) {
  ravlin_platform::directory folder;
  return ravlin_platform::directory::open_root(path, folder).code() == ERROR_PATH_NOT_FOUND;
}

// What the load noticed, as warnings: the file loads as the format says,
// but a misspelled name there usually means a setting that does not apply.
std::string where(const source_position& at) {
  if (at.line <= 0) return shown_path() + ": ";
  return shown_path() + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": ";
}

// A mistake that makes a rule refuse is an error: the rule does not serve
// as configured.
void warn_about(const load_notes& notes) {
  for (const load_note& n : notes.problems) {
    tell_host(n.rule.empty() ? host_line::warning : host_line::error, where(n.at) + n.text);
  }
}

// What the loaded settings promise but cannot keep: a command URL no
// request can match, targets that every mirror of their rule will fail on.
// The settings check says more; these cost no more than a look at each
// target.
void warn_about_settings(const ravlin::settings& s, const load_notes& notes) {
  if (!s.check_path.empty() && s.check_path[0] != '/') {
    tell_host(host_line::warning,
              where(notes.logger) + "checkpath \"" + s.check_path +
                  "\" does not begin with '/': no request can match it, so there is no "
                  "command URL");
  }
  for (const auto& entry : s.path_rules) {
    for (const std::string& target : entry.second.targets) {
      source_position at =
          notes.rules.count(entry.first) ? notes.rules.at(entry.first) : source_position{};
      for (const auto& t : notes.targets) {
        if (t.rule == entry.first && !t.listed && t.path == target) at = t.at;
      }
      const std::string rule = "rule " + entry.first + ": target \"" + target + "\"";
      if (target.empty()) {
        tell_host(host_line::warning,
                  where(at) + rule + " is empty: every replication of the rule fails");
      } else if (missing_folder(target)) {
        tell_host(host_line::warning, where(at) + rule +
                                          " is missing or not a folder: every replication of "
                                          "the rule fails");
      }
    }
  }
}

// Copies text into a fixed field of size bytes, always terminated.
void copy_bounded(char* field, std::size_t size, const char* text) {
  std::size_t length = std::strlen(text);
  if (length >= size) length = size - 1;
  std::memcpy(field, text, length);
  field[length] = '\0';
}

}  // namespace

// Exceptions other than the loader's two (an allocation failure, a database
// error while purging) must not leave the version export either: they count
// as a failed start-up and are reported with the closest fixed message,
// "(logger) " while the log was being opened or purged, "(setting)" while
// the settings were read. A log left open by such a failure is closed, so a
// later start-up can open it again.
bool load_module(const char* source) {
  if (module_loaded) return false;
  bool result = true;
  HANDLE events = RegisterEventSourceA(nullptr, source);
  bool reading_settings = true;
  try {
    // A start-up after terminate reads the file afresh: loading adds to what
    // the object holds, and a second helping of the same targets would
    // repeat every operation in them.
    module_settings = ravlin::settings();
    load_notes notes;
    try {
      load_settings(module_settings, settings_path, &notes);
    } catch (...) {
      warn_about(notes);  // what came before the failure may explain it
      throw;
    }
    warn_about(notes);
    warn_about_settings(module_settings, notes);
    reading_settings = false;
    std::string reason;
    if (!open_log(module_settings, source, reason)) {
      report(events, logger_failed, reason);
      result = false;
    }
    if (result) {
      report(events, loaded, loaded_summary(module_settings));
      if (module_settings.logger_src.empty()) {
        // Seen at httpd's default level, unlike the summary above.
        tell_host(host_line::warning,
                  where(notes.logger) +
                      "no <logger src=...>: refusals and replications are not recorded and "
                      "there is no command URL");
      }
      describe_rules(module_settings);
      module_loaded = true;
    }
  } catch (const MXML::SyntaxException& e) {
    report(events, syntax_failed, describe_failure(settings_path, e));
    result = false;
  } catch (const load_exception& e) {
    report(events, setting_failed, describe_failure(settings_path, e));
    result = false;
  } catch (const std::bad_alloc&) {
    if (!reading_settings && distribution_log::is_open()) distribution_log::close();
    report(events, reading_settings ? setting_failed : logger_failed, "out of memory");
    result = false;
  } catch (...) {
    if (!reading_settings && distribution_log::is_open()) distribution_log::close();
    report(events, reading_settings ? setting_failed : logger_failed,
           reading_settings
               ? shown_path() + ": unexpected failure while reading"
               : "operation log " + distribution_log::shown_source(module_settings.logger_src) +
                     ": unexpected failure while opening or purging");
    result = false;
  }
  if (events != nullptr) DeregisterEventSource(events);
  return result;
}

void report_lost_identity(server_api& api) noexcept {
  try {
    const std::string text = "Ravlin could not return to its own identity after replicating " +
                             api.request_method() + " " + api.script_name() +
                             " (no log row); every later request of this process is refused";
    HANDLE events = RegisterEventSourceA(nullptr, "RavlinFilter");
    LPCSTR strings[1] = {text.c_str()};
    ReportEventA(events, EVENTLOG_ERROR_TYPE, 0, identity_lost_event, nullptr, 1, 0, strings,
                 nullptr);
    if (events != nullptr) DeregisterEventSource(events);
    tell_host(host_line::error, text);  // a host's error log, without syslog too
  } catch (...) {
    // Out of memory: the refusals that follow still tell that something is wrong.
  }
}

BOOL get_filter_version(HTTP_FILTER_VERSION* version) {
  // The record is filled even when the start-up then fails.
  if (version != nullptr) {
    version->dwFilterVersion = isapi_version;
    version->dwFlags = filter_notifications;
    copy_bounded(version->lpszFilterDesc, sizeof version->lpszFilterDesc, filter_description);
  }
  return load_module("RavlinFilter") ? TRUE : FALSE;
}

BOOL get_extension_version(HSE_VERSION_INFO* version) {
  if (version != nullptr) {
    version->dwExtensionVersion = isapi_version;
    copy_bounded(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc,
                 extension_description);
  }
  return load_module("RavlinExtension") ? TRUE : FALSE;
}

BOOL terminate_module(DWORD) {
  if (!module_loaded) return FALSE;
  if (!module_settings.logger_src.empty() && distribution_log::is_open()) {
    distribution_log::close();
  }
  module_loaded = false;  // the settings keep their contents
  return TRUE;
}

}  // namespace ravlin

// The process-attach hook: the settings file lies beside the library. The
// separator is appended unconditionally (a library in a root directory gives
// two in a row, which the platform accepts); a path longer than the buffer
// gives a truncated directory.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    char buffer[MAX_PATH] = {};
    GetModuleFileNameA(static_cast<HMODULE>(instance), buffer, MAX_PATH);
    PathRemoveFileSpecA(buffer);
    try {
      ravlin::settings_path =
          std::string(buffer) + ravlin::path_separator + ravlin::settings_file_name;
    } catch (...) {
      // Out of memory while the library is mapped: the path stays empty and
      // the start-up reports a settings file that cannot be read.
    }
  }
  return TRUE;
}
