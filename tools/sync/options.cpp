// Parsing the command line of ravlin-sync.
#include "options.h"

#include <cstring>

#include "failed_paths.h"

namespace ravlin {
namespace sync {

// Printed on stdout for --help, and on stderr after the message of a usage error.
const char* const usage_text =
    "Usage: ravlin-sync [options] [SETTINGS]\n"
    "\n"
    "Compares every target folder of the rules in SETTINGS (ravlin.setting; by\n"
    "default the one beside the installed library) with the served folder of\n"
    "its rule and, with --apply, makes each target equal to it.\n"
    "\n"
    "  --site DIR           the folder that URL / maps to; rule NAME is DIR/NAME (required)\n"
    "  --rule NAME          only this rule (repeatable; default: every rule)\n"
    "  --apply              repair: copy what is missing or different, through the\n"
    "                       module's own file layer (atomic copies, modes and times\n"
    "                       kept, links copied as links, never followed); one row per\n"
    "                       repaired target in the operation log (method SYNC)\n"
    "  --delete             with --apply, also delete entries the served folder lacks\n"
    "  --checksum           compare file contents instead of modification times\n"
    "  --failed-since DATE  only the paths named by failure rows of the operation log\n"
    "                       dated DATE or later (YYYY-MM-DD[ HH:MM[:SS]], local time)\n"
    "  --as USER            act as USER (its uid and groups) before touching any target,\n"
    "                       so that new files get the owner replication gives them\n"
    "  --check              verify for monitoring: one status line with performance\n"
    "                       data; exit 0 OK, 1 WARNING (differences), 2 CRITICAL (a\n"
    "                       folder that cannot be read), 3 UNKNOWN (usage, settings)\n"
    "  --json               print one JSON document instead of lines and a summary\n"
    "  -v, --verbose        a line per difference\n"
    "  -q, --quiet          no progress display on a terminal\n"
    "  -h, --help           this text\n"
    "\n"
    "Entries the rule excludes (<exclude name=\"...\"/>), the server's own .DAV\n"
    "folders, uploads still being written and replication's temporary copies are\n"
    "neither compared nor touched.\n"
    "\n"
    "Exit status: 0 every target equals its served folder at the end (with\n"
    "--failed-since: every failed path does; the rest is not verified), 1\n"
    "differences remain (found by a verify, extra entries kept without --delete,\n"
    "or a file that kept changing while it was copied), 2 error.\n";

// Looks for the exact argument "--check" anywhere, even after "--", since a failed parse may have
// stopped before reaching it; "--check=x" does not match.
int usage_exit(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) return 3;
  }
  return 2;
}

bool parse_options(int argc, char** argv, const std::string& default_settings, options& out,
                   std::string& error) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // "--name=VALUE" takes everything after the first '=' (so "--rule=a=b" gives "a=b"); otherwise
    // the next argument is the value and i moves past it. A value that looks like an option is
    // taken as it stands.
    auto value = [&](std::string& into) {
      const size_t eq = arg.find('=');
      if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
        into = arg.substr(eq + 1);
        return true;
      }
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      into = argv[++i];
      return true;
    };
    // Only the part before '=' is matched for options that take a value; flags compare the whole
    // argument, so "--apply=1" ends as an unknown option.
    const std::string name = arg.substr(0, arg.find('='));
    if (name == "--site") {
      if (!value(out.site)) return false;
    } else if (name == "--rule") {
      std::string rule;
      if (!value(rule)) return false;
      out.rules.push_back(rule);
    } else if (name == "--failed-since") {
      std::string date;
      if (!value(date)) return false;
      // Stored in the log's own form: a date alone gets 00:00:00, a time with minutes only gets
      // ":00", and 'T' becomes a blank.
      const auto parsed = log_date(date);
      if (!parsed) {
        error = "--failed-since: not a date (YYYY-MM-DD[ HH:MM[:SS]]): " + date;
        return false;
      }
      out.failed_since = *parsed;
    } else if (name == "--as") {
      if (!value(out.as_user)) return false;
    } else if (arg == "--apply") {
      out.apply = true;
    } else if (arg == "--delete") {
      out.remove_extras = true;
    } else if (arg == "--checksum") {
      out.checksum = true;
    } else if (arg == "--json") {
      out.json = true;
    } else if (arg == "--check") {
      out.check = true;
    } else if (arg == "-v" || arg == "--verbose") {
      out.verbose = true;
    } else if (arg == "-q" || arg == "--quiet") {
      out.quiet = true;
    } else if (arg == "-h" || arg == "--help") {
      out.help = true;
      // Returns at once, skipping the checks below, so -h works without --site or any other
      // option.
      return true;
    } else if (arg == "--") {
      // Everything after "--" is positional, even a name that begins with '-'.
      for (++i; i < argc; ++i) positional.push_back(argv[i]);
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() > 1) {
    error = "one settings file only";
    return false;
  }
  // Without a positional argument the settings are the default given by the caller.
  out.settings_path = positional.empty() ? default_settings : positional[0];
  // These checks run in order, so with several conflicts only the first is reported.
  if (out.remove_extras && !out.apply) {
    error = "--delete repairs: give --apply as well";
    return false;
  }
  // --check must stay a read-only look at the whole tree with one status line on stdout, which
  // --apply, --json and --failed-since would each change.
  if (out.check && (out.apply || out.json || !out.failed_since.empty())) {
    error = "--check only verifies the whole tree: not with --apply, --json or --failed-since";
    return false;
  }
  // Checked last, so a conflict between options is reported before a missing --site.
  if (out.site.empty()) {
    error = "--site DIR is required: the folder that URL / maps to";
    return false;
  }
  return true;
}

}  // namespace sync
}  // namespace ravlin
