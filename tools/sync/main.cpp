// ravlin-sync: verifies the targets of ravlin's rules against the served
// tree and repairs them.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/beside_program.h"
#include "console.h"
#include "failed_paths.h"
#include "oplog/distribution_log.h"
#include "options.h"
#include "report.h"
#include "request/context.h"
#include "settings/loader.h"
#include "settings/mxml.h"
#include "settings/settings.h"
#include "tree_sync.h"

namespace ravlin {
namespace sync {
namespace {

// Returned through fail() for every error outside --check; 2 is also what usage_exit gives without
// --check and what main returns when an exception escapes run.
const int exit_error = 2;
// Equals what usage_exit returns when --check is on the line, which is how run tells that a bad
// command line must be answered with a status line.
const int exit_unknown = 3;  // --check: the state could not be found out

// The one row a repaired target writes: method SYNC on the rule's root.
class sync_context final : public context {
 public:
  // For rule "docs" the row's URL is "/docs/", the rule's root, whatever paths the repair touched.
  explicit sync_context(const std::string& rule) : url_("/" + rule + "/") {}
  // A repair has no client request, so the status is 0 and the address, destination and translated
  // path are empty.
  int32_t status() override { return 0; }
  std::string method() override { return "SYNC"; }
  std::string remote_addr() override { return ""; }
  std::string url() override { return url_; }
  std::string destination() override { return ""; }
  std::string path_translated() override { return ""; }

 private:
  std::string url_;
};

// Returns exit_error so that callers can write return fail(...) in one step.
int fail(const std::string& message) {
  std::fprintf(stderr, "ravlin-sync: %s\n", message.c_str());
  return exit_error;
}

// A problem of the command line or the settings: for monitoring, the state
// of the mirrors is unknown.
int fail_setup(const options& opt, const std::string& message) {
  // Under --check the message goes to stdout as the one line a monitor reads, with UNKNOWN's code
  // 3 instead of 2.
  if (opt.check) {
    std::printf("RAVLIN-SYNC UNKNOWN - %s\n", message.c_str());
    return exit_unknown;
  }
  return fail(message);
}

// Becomes user for good: its groups, its group, its uid.
bool become(const std::string& user, std::string& error) {
  struct passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) {
    error = "no such user: " + user;
    return false;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // Already running as that user, real and effective: nothing to change, so a non-root run under
  // its own name succeeds.
  if (::getuid() == uid && ::geteuid() == uid) return true;
  // Groups and gid must be set while the process still has root's rights; setuid comes last
  // because it gives them up.
  if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    error = "cannot act as " + user + " (run as root): " + std::strerror(errno);
    return false;
  }
  // A process that could still switch back to uid 0 kept root's rights; becoming root itself (uid
  // 0) is left out of this test.
  if (uid != 0 && ::setuid(0) == 0) {
    error = "could not give up root";
    return false;
  }
  return true;
}

// stat follows a link, so a link to a folder passes as a folder.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int run(int argc, char** argv) {
  options opt;
  std::string error;
  if (!parse_options(argc, argv, ravlin_tools::beside_program("ravlin.setting"), opt, error)) {
    // parse_options stops at the first error, so opt.check may be unset though --check comes later
    // on the line; usage_exit scans the whole line instead.
    const int code = usage_exit(argc, argv);
    if (code == exit_unknown) {
      // A monitor shows the status line; the usage would only bury it.
      std::printf("RAVLIN-SYNC UNKNOWN - %s\n", error.c_str());
      return code;
    }
    std::fprintf(stderr, "ravlin-sync: %s\n\n%s", error.c_str(), usage_text);
    return code;
  }
  if (opt.help) {
    std::fputs(usage_text, stdout);
    return 0;
  }

  // Timed from here, so the --check time covers loading the settings, reading the log and every
  // rule, but not parsing the command line.
  const auto started = std::chrono::steady_clock::now();
  settings s;
  try {
    load_settings(s, opt.settings_path);
  } catch (const MXML::SyntaxException& e) {
    // A missing file reads as an empty document: say which it is.
    if (::access(opt.settings_path.c_str(), R_OK) != 0) {
      // errno here comes from access, so the message says why the file cannot be read rather than
      // repeating the parse error.
      return fail_setup(
          opt, "cannot read the settings " + opt.settings_path + ": " + std::strerror(errno));
    }
    return fail_setup(opt, "the settings " + opt.settings_path + " are not well-formed XML (line " +
                               std::to_string(e.line) + ", column " + std::to_string(e.column) +
                               ": " + XML_ErrorString(static_cast<XML_Error>(e.error_code)) + ")");
  } catch (const std::exception& e) {
    return fail_setup(opt, "cannot read the settings " + opt.settings_path + ": " + e.what());
  }
  if (!is_directory(opt.site)) return fail_setup(opt, "--site " + opt.site + " is not a folder");
  // Without --rule, every rule of the settings is processed, in the order path_rules yields them.
  std::vector<std::string> rules = opt.rules;
  if (rules.empty()) {
    for (const auto& r : s.path_rules) rules.push_back(r.first);
  }
  for (const std::string& r : rules) {
    if (s.has_rule(r) == 0) {
      return fail_setup(opt, "no rule named " + r + " in " + opt.settings_path);
    }
    // The rule's folder is one name below the site, never anywhere else.
    if (path_segments(r) != std::vector<std::string>{r}) {
      // Anything that does not come back as the single segment r, such as a name with a slash, is
      // refused before served is built as site + "/" + name.
      return fail_setup(opt, "rule " + r + " does not name one folder below the site");
    }
  }

  // The log is opened before giving up root (its folder may be root's),
  // and only when rows are to be read or written.
  const bool wants_log = opt.apply || !opt.failed_since.empty();
  // Messages print log_shown, not logger_src itself.
  const std::string log_shown = distribution_log::shown_source(s.logger_src);
  if (wants_log && !s.logger_src.empty()) {
    struct stat st;
    // A file log that is absent is fatal only for --failed-since, which needs its rows; a
    // PostgreSQL source is not a file, so it is not looked at.
    if (!distribution_log::is_postgresql(s.logger_src) && ::stat(s.logger_src.c_str(), &st) != 0 &&
        !opt.failed_since.empty()) {
      return fail("--failed-since: there is no operation log at " + s.logger_src);
    }
    // The server's own waiting and journal mode: a repair run beside the
    // server neither gives up on a busy log early nor switches its mode.
    distribution_log::options how;
    how.busy_ms = s.busy_ms;
    how.journal = s.journal;
    how.event_source = "RavlinSync";
    how.server = s.server;
    how.synchronous = s.synchronous;
    how.spool = s.logger_spool;
    // With only --apply, a log that cannot be opened does not stop the run; the verify and the
    // repair go on after a warning.
    if (!distribution_log::open(s.logger_src, how)) {
      if (!opt.failed_since.empty()) {
        return fail("--failed-since: cannot open the operation log " + log_shown + ": " +
                    distribution_log::last_error());
      }
      std::fprintf(stderr,
                   "ravlin-sync: warning: cannot open the operation log %s (%s); "
                   "repairs are not recorded\n",
                   log_shown.c_str(), distribution_log::last_error().c_str());
    }
  } else if (!opt.failed_since.empty()) {
    return fail("--failed-since: the settings name no operation log (logger src)");
  }
  std::vector<failure_row> rows;
  // Rows are read here, before become(), while the process may still read a log that only root
  // can.
  if (!opt.failed_since.empty() && !read_failure_rows(opt.failed_since, rows, error)) {
    return fail(error);
  }

  // Done after the log is opened and read but before any target is looked at, so every file the
  // repair makes is made by that user.
  if (!opt.as_user.empty() && !become(opt.as_user, error)) return fail_setup(opt, error);
  if (opt.as_user.empty() && opt.apply && ::geteuid() == 0) {
    std::fprintf(stderr,
                 "ravlin-sync: warning: repairing as root, so new files belong to root; "
                 "--as USER gives them the owner replication gives them\n");
  }

  console_observer::settings shown;
  // In --json and --check mode stdout must hold only the document or the status line, so no
  // per-difference or failure lines are printed.
  shown.verbose = opt.verbose && !opt.json && !opt.check;
  shown.failures = !opt.json && !opt.check;
  // The progress display is drawn only when stderr is a terminal, never into a pipe or a file.
  shown.progress = shown.failures && !opt.quiet && ::isatty(STDERR_FILENO);
  shown.apply = opt.apply;
  console_observer observer(stdout, stderr, shown);
  sync_options how;
  how.apply = opt.apply;
  how.remove_extras = opt.remove_extras;
  how.checksum = opt.checksum;

  std::vector<rule_result> results;
  for (const std::string& name : rules) {
    const path_rule& rule = s.rule_for(name);
    rule_result result;
    result.rule = name;
    result.served = opt.site + "/" + name;
    const std::vector<std::string> targets(rule.targets.begin(), rule.targets.end());
    // how is shared by all rules; excludes is set anew each time so a rule never inherits the
    // previous rule's excludes.
    how.excludes = rule.excludes;
    observer.start_rule(name);
    tree_sync sync(result.served, targets, how, &observer);
    // With --failed-since only the paths rows name for this rule are compared; failed_paths gives
    // {""} for the whole tree when a row names a target itself.
    const bool ok = opt.failed_since.empty()
                        ? sync.run_all()
                        : sync.run_paths(failed_paths(rows, name, result.served, targets));
    // A failed run still hands over its reports, so targets done before the error are shown.
    if (!ok) result.error = sync.error();
    result.targets = sync.reports();
    if (opt.apply) {
      for (const target_report& t : result.targets) {
        // One row per target that the repair changed; an untouched target writes nothing.
        if (!t.touched()) continue;
        sync_context ctx(name);
        const row_text row = log_row_of(t);
        // row.code is 0 for a clean repair, else the first failure's code.
        distribution_log::append(ctx, row.code, row.message, row.detail);
      }
    }
    results.push_back(std::move(result));
  }
  observer.finish();
  // Closed once every row is appended and before any result is printed.
  distribution_log::close();

  if (opt.check) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // --check returns the status line's own code (0 to 3) and never reaches exit_code_of.
    const check_result status = check_status(results, seconds);
    std::printf("%s\n", status.line.c_str());
    return status.code;
  }
  const int code = exit_code_of(results);
  // The exit code is computed first because the JSON document carries it.
  if (opt.json) {
    std::fputs(json_text(results, opt.apply, code).c_str(), stdout);
  } else {
    std::fputs(summary_text(results, opt.apply).c_str(), stdout);
  }
  return code;
}

}  // namespace
}  // namespace sync
}  // namespace ravlin

int main(int argc, char** argv) {
  try {
    return ravlin::sync::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ravlin-sync: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "ravlin-sync: unexpected error\n");
  }
  // An escaped exception counts as an error, exit 2, even under --check.
  return 2;
}
