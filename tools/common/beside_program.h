// The file of a given name in the folder of the running program. The admin's
// tools are installed beside the library (/usr/bin holds links to them), so
// this is where the library's own ravlin.setting lies.
#ifndef RAVLIN_TOOLS_COMMON_BESIDE_PROGRAM_H
#define RAVLIN_TOOLS_COMMON_BESIDE_PROGRAM_H

#include <limits.h>
#include <unistd.h>

#include <string>

namespace ravlin_tools {

// name in the program's folder; name alone (the working folder) when the
// program's path cannot be read.
inline std::string beside_program(const std::string& name) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return name;
  const std::string path(buffer, static_cast<std::size_t>(n));
  const std::string::size_type slash = path.find_last_of('/');
  return path.substr(0, slash == std::string::npos ? 0 : slash + 1) + name;
}

}  // namespace ravlin_tools

#endif
