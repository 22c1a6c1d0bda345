// The settings model: named path lists, the path rules, and the logger's
// values. Filled once by load_settings at start-up and only read afterwards,
// which is what lets every request thread read it without a lock.
#ifndef RAVLIN_SETTINGS_SETTINGS_H
#define RAVLIN_SETTINGS_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

namespace ravlin {

// A record the loader can have open; parent links the one opened before it.
struct load_record {
  load_record* parent = nullptr;
};

struct path_list : load_record {
  std::string name;
  std::list<std::string> paths;
};

struct target_list {
  std::string path_list;
  std::string prefix;
  std::string suffix;
};

struct permission {
  bool mkcol = true;
  bool copy = true;
  bool move = true;
  bool put = true;
  bool del = true;  // DELETE ('delete' is a keyword)
};

struct path_rule : load_record {
  std::string name;
  bool continue_on_fail = false;
  std::list<std::string> targets;
  std::list<target_list> target_lists;
  ravlin::permission permission;
  // The first mistake in this rule's part of the settings file, as
  // "file:line:column: text"; a rule with one permits no method, so that a
  // typo never opens what the rule was meant to close. Empty: none.
  std::string fault;
  // Glob patterns of names never mirrored (settings/exclusion.h).
  std::list<std::string> excludes;
};

const int32_t default_busy_ms = 30000;

struct settings : load_record {
  std::map<std::string, path_list> path_lists;
  std::map<std::string, path_rule> path_rules;
  std::string check_path;
  std::string check_enc;
  std::string logger_src;
  // Where rows wait while the log's database cannot take them; "" for the
  // default (beside a SQLite log; /var/lib/ravlin/<server>.pending for a
  // PostgreSQL one).
  std::string logger_spool;
  int32_t expires = 0;
  // How long a log row waits for another process's lock (milliseconds).
  int32_t busy_ms = default_busy_ms;
  // The log's journal mode: delete, truncate, persist or wal.
  std::string journal = "delete";
  // The name of this front-end in the log's rows; "" stands for the
  // machine's host name.
  std::string server;
  // "full": a row is on disk before its request returns; "normal" (WAL
  // only): a power cut may lose the last rows.
  std::string synchronous = "full";
  // Whether requests that would be mirrored are refused while their rows
  // cannot be kept on disk (on_failure="refuse"); by default they go on.
  bool refuse_on_failure = false;
  // The HTTP status of a refused request: 500 (what the module has always
  // answered) or 403, which clients take for a refusal and do not retry.
  int32_t refusal = 500;

  std::size_t has_rule(const std::string& name) const;
  // The rule stored under name, inserted when absent. Request-time callers
  // ask has_rule first, so the maps never change after loading.
  path_rule& rule_for(const std::string& name);
  const path_rule& rule_for(const std::string& name) const;  // must exist
  path_list& path_list_for(const std::string& name);
  // Appends prefix + path + suffix of every target list to its rule's
  // targets; run once after a successful load.
  void expand_target_lists();
};

// Splits a URL path into (rule name, relative path): "/docs/a/b.txt" gives
// ("docs", "a/b.txt"); a path without a second '/' gives ("", "").
std::pair<std::string, std::string> split_rule_path(const std::string& url);

}  // namespace ravlin

#endif
