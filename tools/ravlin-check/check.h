// The settings check: reads a settings file with the module's own loader
// and reports every problem as "file:line:column: error|warning: text".
#ifndef RAVLIN_TOOLS_CHECK_H
#define RAVLIN_TOOLS_CHECK_H

#include <ostream>
#include <string>

namespace ravlin_check {

enum exit_status { clean = 0, warnings_only = 1, errors_found = 2 };

struct options {
  std::string settings;  // the file, or a folder or library it lies beside
  std::string user;      // the worker user whose writes are checked; "" for the caller
  // As the web server's configuration test runs it: a target that is
  // missing or not a folder is a warning, since a mirror share that is down
  // must not block a reload of the whole server.
  bool configtest = false;
  // A PostgreSQL log: connect to its database too, and look at the rights
  // the log needs there.
  bool connect = false;
};

// The settings file a path argument names: a folder or a library (.so,
// .dll) stands for the ravlin.setting beside it.
std::string settings_file(const std::string& argument);

// Checks the file and writes its findings to out, one per line, then, when
// there is no error, one line that sums up what the file configures.
exit_status run_check(const options& o, std::ostream& out);

}  // namespace ravlin_check

#endif
