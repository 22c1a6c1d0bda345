// load_settings: reads the settings file into a settings object.
#ifndef RAVLIN_SETTINGS_LOADER_H
#define RAVLIN_SETTINGS_LOADER_H

#include <stdexcept>
#include <string>

#include "settings/mxml.h"
#include "settings/notes.h"
#include "settings/settings.h"

namespace ravlin {

// A well-formed document that is not a settings document.
class load_exception : public std::exception {
 public:
  explicit load_exception(std::string message, source_position at = {},
                          std::string element = std::string())
      : message_(std::move(message)), at(at), element(std::move(element)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;

 public:
  source_position at;   // where the offending element starts
  std::string element;  // its name
};

// Adds what the file at path configures to s (it never empties s first),
// then expands the target lists. Throws MXML::SyntaxException for a file
// that is missing, unreadable or not well-formed, and load_exception for a
// root element other than "setting". A mistake inside a rule makes that
// rule permit nothing (its fault names the mistake). With notes, also
// records what the format does not know or ignores (see notes.h).
void load_settings(settings& s, const std::string& path, load_notes* notes = nullptr);

// The settings file to name in messages: the file a link at path points to
// (the Debian package links the file beside the library to the one the
// administrator edits, /etc/ravlin/ravlin.setting), else path itself.
std::string shown_settings_path(const std::string& path);

// The reason a load failed, for an administrator: the file, line and column
// with Expat's message, or the system's reason a file cannot be read.
std::string describe_failure(const std::string& path, const MXML::SyntaxException& error);
std::string describe_failure(const std::string& path, const load_exception& error);

}  // namespace ravlin

#endif
