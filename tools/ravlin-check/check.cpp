// The settings check. The loader decides what the file configures, exactly
// as at start-up; this file adds what only a look at the machine can tell
// (folders that are missing, or that the worker user cannot write).
#include "check.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "oplog/distribution_log.h"
#include "oplog/postgresql/probe.h"
#include "settings/loader.h"
#include "settings/mxml.h"
#include "settings/notes.h"
#include "settings/settings.h"

namespace ravlin_check {

using ravlin::source_position;

namespace {

struct finding {
  bool error;
  source_position at;
  std::string text;
};

// Findings of one file, written in line order once the check is done.
class findings {
 public:
  void error(const source_position& at, const std::string& text) { add(true, at, text); }
  void warning(const source_position& at, const std::string& text) { add(false, at, text); }

  exit_status write(const std::string& file, std::ostream& out, const std::string& summary) {
    std::stable_sort(list_.begin(), list_.end(),
                     [](const finding& a, const finding& b) { return a.at.line < b.at.line; });
    exit_status status = clean;
    for (const finding& f : list_) {
      out << file;
      if (f.at.line > 0) out << ':' << f.at.line << ':' << f.at.column;
      out << (f.error ? ": error: " : ": warning: ") << f.text << '\n';
      if (f.error) {
        status = errors_found;
      } else if (status == clean) {
        status = warnings_only;
      }
    }
    if (status != errors_found && !summary.empty()) {
      const std::size_t warnings = list_.size();
      out << file << ": " << summary << ": OK";
      if (warnings > 0) out << ", " << warnings << (warnings == 1 ? " warning" : " warnings");
      out << '\n';
    }
    return status;
  }

 private:
  void add(bool error, const source_position& at, const std::string& text) {
    list_.push_back(finding{error, at, text});
  }
  std::vector<finding> list_;
};

// The user whose rights decide whether a folder can be written.
struct account {
  std::string name;
  uid_t uid = 0;
  std::vector<gid_t> groups;
};

bool find_account(const std::string& name, account& a) {
  errno = 0;
  const struct passwd* entry = name.empty() ? getpwuid(geteuid()) : getpwnam(name.c_str());
  if (entry == nullptr) return false;
  a.name = entry->pw_name;
  a.uid = entry->pw_uid;
  int count = 32;
  a.groups.resize(static_cast<std::size_t>(count));
  if (getgrouplist(entry->pw_name, entry->pw_gid, a.groups.data(), &count) < 0) {
    a.groups.resize(static_cast<std::size_t>(count));
    getgrouplist(entry->pw_name, entry->pw_gid, a.groups.data(), &count);
  }
  a.groups.resize(static_cast<std::size_t>(count));
  return true;
}

// The permission bits that apply to a for st (access control lists aside).
bool allows(const struct stat& st, const account& a, unsigned bits) {
  if (a.uid == 0) return true;
  unsigned granted;
  if (st.st_uid == a.uid) {
    granted = (st.st_mode >> 6) & 7u;
  } else if (std::find(a.groups.begin(), a.groups.end(), st.st_gid) != a.groups.end()) {
    granted = (st.st_mode >> 3) & 7u;
  } else {
    granted = st.st_mode & 7u;
  }
  return (granted & bits) == bits;
}

// Whether a can create files in the folder path; why not, in why.
bool can_write(const std::string& path, const account& a, std::string& why) {
  if (path.empty() || path[0] != '/') return true;  // relative: depends on the server
  struct stat st;
  // Every folder above must let the user pass.
  for (std::string::size_type at = path.find('/', 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    const std::string above = path.substr(0, at);
    if (stat(above.c_str(), &st) == 0 && !allows(st, a, 1)) {
      why = above + " does not let " + a.name + " pass";
      return false;
    }
  }
  if (stat(path.c_str(), &st) != 0) return true;  // reported as missing elsewhere
  if (!allows(st, a, 3)) {
    why = a.name + " has no write permission there";
    return false;
  }
  return true;
}

std::string parent_folder(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Where a rule's target stands in the file: its own <target>, else the
// rule's first <targetlist>, else the rule itself.
source_position target_position(const ravlin::load_notes& notes, const std::string& rule,
                                const std::string& path) {
  for (const auto& t : notes.targets) {
    if (t.rule == rule && !t.listed && t.path == path) return t.at;
  }
  for (const auto& t : notes.targets) {
    if (t.rule == rule && t.listed) return t.at;
  }
  const auto found = notes.rules.find(rule);
  return found != notes.rules.end() ? found->second : source_position{};
}

void check_targets(const ravlin::settings& s, const ravlin::load_notes& notes, const account& user,
                   bool configtest, findings& f) {
  // Under the server's configuration test, a share that is down is no
  // reason to keep the whole server from reloading.
  const auto unusable = [&](const source_position& at, const std::string& text) {
    if (configtest) {
      f.warning(at, text + "; its mirrors fail until it is back");
    } else {
      f.error(at, text);
    }
  };
  struct placed {
    std::string path;
    source_position at;
  };
  std::vector<placed> all;
  for (const auto& entry : s.path_rules) {
    for (const std::string& target : entry.second.targets) {
      const source_position at = target_position(notes, entry.first, target);
      const std::string where = "rule " + entry.first + ": target \"" + target + "\"";
      struct stat st;
      if (target.empty()) {
        f.error(at, where +
                        " is empty: every replication of the rule fails (is the attribute "
                        "spelled path?)");
        continue;
      }
      if (stat(target.c_str(), &st) != 0) {
        unusable(at, where + " cannot be used: " + std::strerror(errno));
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        unusable(at, where + " is not a folder");
        continue;
      }
      std::string why;
      if (!can_write(target, user, why)) {
        f.warning(at, where + " cannot be written by " + user.name + ": " + why);
      }
      all.push_back(placed{without_trailing_slashes(target), at});
    }
  }
  for (const placed& inner : all) {
    for (const placed& outer : all) {
      if (inner.path.size() > outer.path.size() &&
          inner.path.compare(0, outer.path.size(), outer.path) == 0 &&
          (outer.path == "/" || inner.path[outer.path.size()] == '/')) {
        f.warning(inner.at, "target \"" + inner.path + "\" lies inside target \"" + outer.path +
                                "\": what is mirrored into one reaches the other");
      }
    }
  }
}

// What the workers must be able to write for the log: with a rollback
// journal every commit makes a file beside the database (in the folder of
// the file a link leads to), so a folder they cannot write loses every row,
// as does a database, journal or spool they cannot write. A WAL log needs
// the folder only to make its -wal and -shm files once.
void check_log_files(const ravlin::settings& s, const source_position& at, const account& user,
                     findings& f) {
  const bool wal = ravlin::choice_of("logger", "journal", s.journal) == "wal";
  const std::string lost = ": every row would be lost";
  char real[PATH_MAX];
  const std::string database =
      realpath(s.logger_src.c_str(), real) != nullptr ? std::string(real) : s.logger_src;
  const std::string link = database == s.logger_src ? "" : " (where " + s.logger_src + " leads)";
  std::string why;
  if (!can_write(parent_folder(database), user, why)) {
    const std::string text = "the folder of the operation log " + database + link +
                             " cannot be written by " + user.name + ": " + why;
    if (wal) {
      f.warning(at, text);
    } else {
      f.error(at, text + lost);
    }
  }
  // The spool lies beside the name in the settings, unless they name one.
  const std::string spool = s.logger_spool.empty() ? s.logger_src + ".pending" : s.logger_spool;
  if (parent_folder(spool) != parent_folder(database) &&
      !can_write(parent_folder(spool), user, why)) {
    f.warning(at, "the folder of " + spool + " cannot be written by " + user.name + ": " + why +
                      "; rows waiting for a busy log would be lost");
  }
  struct stat st;
  for (const std::string& file :
       {database, database + "-journal", database + "-wal", database + "-shm", spool}) {
    if (stat(file.c_str(), &st) == 0 && !allows(st, user, 2)) {
      f.error(at, file + " cannot be written by " + user.name + lost);
    }
  }
}

// A log in PostgreSQL: libpq and the URI as the module will see them, the
// spool the workers need while the database is away, and, when asked, the
// database itself.
void check_postgresql_log(const ravlin::settings& s, const source_position& at, const account& user,
                          bool connect, findings& f) {
  namespace dl = ravlin::distribution_log;
  const auto until = dl::clock::now() + std::chrono::seconds(10);
  for (const dl::probe_finding& p :
       dl::probe_postgresql(s.logger_src, connect, s.expires > 0, until)) {
    if (p.error) {
      f.error(at, p.text);
    } else {
      f.warning(at, p.text);
    }
  }
  const std::string spool =
      s.logger_spool.empty() ? dl::default_spool(s.logger_src, s.server) : s.logger_spool;
  std::string why;
  struct stat st;
  const std::string folder = parent_folder(spool);
  if (stat(spool.c_str(), &st) != 0 && stat(folder.c_str(), &st) != 0) {
    why = folder + ": " + std::strerror(errno);
  } else if (stat(spool.c_str(), &st) == 0 ? !allows(st, user, 2) : !can_write(folder, user, why)) {
    if (why.empty()) why = user.name + " has no write permission there";
  }
  if (!why.empty()) {
    f.error(at, "the spool " + spool + " cannot be written by " + user.name + ": " + why +
                    ": the module will not start (it keeps rows there while the database is "
                    "away)");
  }
}

void check_logger(const ravlin::settings& s, const ravlin::load_notes& notes, const account& user,
                  bool connect, findings& f) {
  const source_position at = notes.logger;
  if (!notes.has_logger || s.logger_src.empty()) {
    f.warning(at,
              "no <logger src=...>: refusals and replications are not recorded and there "
              "is no command URL");
  } else if (ravlin::distribution_log::is_postgresql(s.logger_src)) {
    check_postgresql_log(s, at, user, connect, f);
  } else {
    const std::string folder = parent_folder(s.logger_src);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      f.error(at, "the folder " + folder + " of the operation log " + s.logger_src +
                      (stat(folder.c_str(), &st) != 0
                           ? " cannot be used: " + std::string(std::strerror(errno))
                           : std::string(" is not a folder")) +
                      ": the module will not start");
    } else {
      check_log_files(s, at, user, f);
    }
  }
  if (!s.check_path.empty() && s.check_path[0] != '/') {
    f.error(at, "checkpath \"" + s.check_path +
                    "\" does not begin with '/': no request can match it, so there is no "
                    "command URL");
  }
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string settings_file(const std::string& argument) {
  struct stat st;
  if (stat(argument.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return without_trailing_slashes(argument) + "/ravlin.setting";
  }
  if (ends_with(argument, ".so") || ends_with(argument, ".dll")) {
    return parent_folder(argument) + "/ravlin.setting";
  }
  return argument;
}

// What the file configures, in a few words.
std::string summary_of(const ravlin::settings& s) {
  const std::size_t rules = s.path_rules.size();
  std::string text = std::to_string(rules) + (rules == 1 ? " rule" : " rules");
  text += s.logger_src.empty() ? ", no log"
                               : ", log " + ravlin::distribution_log::shown_source(s.logger_src);
  return text;
}

exit_status run_check(const options& o, std::ostream& out) {
  const std::string path = settings_file(o.settings);
  // Named as the administrator knows it, not as the link beside the library.
  const std::string file = ravlin::shown_settings_path(path);
  findings f;
  account user;
  if (!find_account(o.user, user)) {
    out << file << ": error: no such user: " << (o.user.empty() ? "(the caller)" : o.user) << '\n';
    return errors_found;
  }
  ravlin::settings s;
  ravlin::load_notes notes;
  bool loaded = false;
  try {
    ravlin::load_settings(s, path, &notes);
    loaded = true;
  } catch (const MXML::SyntaxException& e) {
    // The reason names the file itself; take its position apart again.
    const std::string reason = ravlin::describe_failure(path, e);
    source_position at;
    std::string text = reason.substr(file.size() + 2);
    if (reason.compare(file.size(), 2, ": ") != 0) {
      at.line = e.line;
      at.column = e.column + 1;
      text = reason.substr(reason.find(": ", file.size() + 1) + 2);
    }
    f.error(at, text);
  } catch (const ravlin::load_exception& e) {
    const std::string reason = ravlin::describe_failure(path, e);
    f.error(e.at, reason.substr(reason.find(": ", file.size() + 1) + 2));
  }
  for (const ravlin::load_note& n : notes.problems) f.error(n.at, n.text);
  if (loaded) {
    check_targets(s, notes, user, o.configtest, f);
    check_logger(s, notes, user, o.connect, f);
  }
  return f.write(file, out, loaded ? summary_of(s) : std::string());
}

}  // namespace ravlin_check
