// The command line of ravlin-sync.
#ifndef RAVLIN_TOOLS_SYNC_OPTIONS_H
#define RAVLIN_TOOLS_SYNC_OPTIONS_H

#include <string>
#include <vector>

namespace ravlin {
namespace sync {

struct options {
  std::string settings_path;
  std::string site;
  std::vector<std::string> rules;  // empty: every rule
  bool apply = false;
  bool remove_extras = false;
  bool checksum = false;
  std::string failed_since;  // as the log writes dates; empty: the whole tree
  bool json = false;
  bool check = false;    // verify for monitoring: one status line
  bool verbose = false;  // a line per difference
  bool quiet = false;    // no progress display
  std::string as_user;
  bool help = false;
};

extern const char* const usage_text;

int usage_exit(int argc, char** argv);

// Parses argv; false with error set for a command line that makes no sense.
// A usage error exits with usage_exit, 3 when --check is anywhere on the
// line (the monitoring convention for UNKNOWN), else 2.
bool parse_options(int argc, char** argv, const std::string& default_settings, options& out,
                   std::string& error);

}  // namespace sync
}  // namespace ravlin

#endif
