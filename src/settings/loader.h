// load_settings: reads the settings file into a settings object.
#ifndef RAVLIN_SETTINGS_LOADER_H
#define RAVLIN_SETTINGS_LOADER_H

#include <stdexcept>
#include <string>

#include "settings/settings.h"

namespace ravlin {

// A well-formed document that is not a settings document.
class load_exception : public std::exception {
 public:
  explicit load_exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Adds what the file at path configures to s (it never empties s first),
// then expands the target lists. Throws MXML::SyntaxException for a file
// that is missing, unreadable or not well-formed, and load_exception for a
// root element other than "setting".
void load_settings(settings& s, const std::string& path);

}  // namespace ravlin

#endif
