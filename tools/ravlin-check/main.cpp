// ravlin-check [--user NAME] [PATH]: checks a settings file as the module
// will read it. See usage below.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "check.h"
#include "common/beside_program.h"

namespace {

// Printed to standard output for --help, and to standard error after an unknown option or a second
// path; its exit numbers 0, 1 and 2 are the values of exit_status that main returns.
const char usage[] =
    "Usage: ravlin-check [--user NAME] [--configtest] [--connect] [PATH]\n"
    "\n"
    "Checks a ravlin.setting file with the module's own loader and prints every\n"
    "problem as  FILE:LINE:COLUMN: error|warning: TEXT\n"
    "\n"
    "PATH          the settings file, or a folder or library (.so) it lies\n"
    "              beside; default: the ravlin.setting beside this program\n"
    "--user NAME   the user the web server's workers run as, whose rights to\n"
    "              the targets and the log folder are checked; default:\n"
    "              $APACHE_RUN_USER, else www-data when run as root, else the\n"
    "              caller\n"
    "--configtest  as apache2ctl configtest runs it: targets that are missing or\n"
    "              not folders are warnings (a mirror share that is down must\n"
    "              not block a reload of the whole server)\n"
    "--connect     a log in PostgreSQL (src=\"postgresql://...\"): connect to it,\n"
    "              as the caller (whose .pgpass and environment apply), and check\n"
    "              the tables and the rights the log needs there\n"
    "--help        this text\n"
    "\n"
    "Errors: XML that is not well-formed, a missing file, a root element other\n"
    "than <setting>, unknown or misplaced elements and attributes, booleans other\n"
    "than \"true\"/\"false\" (each inside a rule makes the module refuse every\n"
    "change of that rule), a command URL without a leading '/', a rule name used\n"
    "twice, targets that are missing or not folders, a missing log folder; for\n"
    "a log in PostgreSQL: libpq missing, a URI libpq does not accept, a spool\n"
    "the worker user cannot write, and with --connect a database that cannot\n"
    "be reached or rights the log lacks there.\n"
    "Warnings: no logger, targets or a log folder the worker user cannot write,\n"
    "a target inside another target.\n"
    "Without errors, the last line sums up:  FILE: 2 rules, log PATH: OK\n"
    "\n"
    "Exit status: 0 clean, 1 warnings only, 2 errors.\n"
    "apache2ctl configtest runs this check (with --configtest, as the workers'\n"
    "user) for every library that IsapiFilter or IsapiExtension names, and fails\n"
    "on errors.\n";

// An empty result makes find_account use the effective user of this process. For example, root
// with APACHE_RUN_USER unset, on a machine that has a www-data account, gets "www-data"; the same
// call by any other user gets "".
std::string default_user() {
  const char* configured = getenv("APACHE_RUN_USER");
  if (configured != nullptr && configured[0] != '\0') return configured;
  if (geteuid() == 0 && getpwnam("www-data") != nullptr) return "www-data";
  return "";
}

}  // namespace

// Options may come in any order, and the defaults are filled in only after the loop. Any bad
// argument exits with 2, the same value as errors_found, so a configuration test fails on it as on
// a broken file.
int main(int argc, char** argv) {
  ravlin_check::options o;
  bool user_given = false;
  bool path_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    } else if (arg == "--user" && i + 1 < argc) {
      o.user = argv[++i];
      user_given = true;
    } else if (arg == "--configtest") {
      o.configtest = true;
    } else if (arg == "--connect") {
      o.connect = true;
    } else if (arg.compare(0, 7, "--user=") == 0) {
      o.user = arg.substr(7);
      user_given = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      std::cerr << "ravlin-check: unknown option " << arg << "\n\n" << usage;
      return 2;
    } else if (!path_given) {
      o.settings = arg;
      path_given = true;
    } else {
      std::cerr << "ravlin-check: one settings file at a time\n\n" << usage;
      return 2;
    }
  }
  // Relative to the folder of this executable, so a run from /usr/bin through a link finds the
  // file beside the library.
  if (!path_given) o.settings = ravlin_tools::beside_program("ravlin.setting");
  if (!user_given) o.user = default_user();
  // The exit_status enum converts directly to the process exit code.
  return ravlin_check::run_check(o, std::cout);
}
