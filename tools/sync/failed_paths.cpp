// Reading failure rows from the operation log and the paths they name.
#include "failed_paths.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <memory>
#include <set>

#include "oplog/distribution_log.h"
#include "settings/settings.h"
#include "tree_sync.h"

namespace ravlin {
namespace sync {
namespace {

std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The paths between apostrophes. A path ends at an apostrophe that is
// followed by the end, ')', ';' or a blank, so one inside a name stays.
std::vector<std::string> quoted_paths(const std::string& message) {
  std::vector<std::string> paths;
  size_t i = message.find('\'');
  while (i != std::string::npos) {
    size_t j = i + 1;
    for (;; ++j) {
      j = message.find('\'', j);
      if (j == std::string::npos) return paths;
      if (j + 1 == message.size() || message[j + 1] == ')' || message[j + 1] == ';' ||
          message[j + 1] == ' ') {
        break;
      }
    }
    paths.push_back(message.substr(i + 1, j - i - 1));
    i = message.find('\'', j + 1);
  }
  return paths;
}

std::string normalized(const std::string& rel) {
  std::string out;
  for (const std::string& segment : path_segments(rel)) out += (out.empty() ? "" : "/") + segment;
  return out;
}

bool digits(const std::string& text, size_t at, size_t count) {
  for (size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> log_date(const std::string& text) {
  // YYYY-MM-DD, then optionally [ T]HH:MM, then optionally :SS.
  if (!(digits(text, 0, 4) && text.size() >= 10 && text[4] == '-' && digits(text, 5, 2) &&
        text[7] == '-' && digits(text, 8, 2))) {
    return std::nullopt;
  }
  std::string date = text.substr(0, 10);
  std::string time = "00:00:00";
  if (text.size() > 10) {
    if (!(text[10] == ' ' || text[10] == 'T') || !digits(text, 11, 2) || text.size() < 16 ||
        text[13] != ':' || !digits(text, 14, 2)) {
      return std::nullopt;
    }
    time = text.substr(11, 5) + ":00";
    if (text.size() > 16) {
      if (text.size() != 19 || text[16] != ':' || !digits(text, 17, 2)) return std::nullopt;
      time = text.substr(11, 8);
    }
  }
  return date + " " + time;
}

bool read_failure_rows(const std::string& since, std::vector<failure_row>& rows,
                       std::string& error) {
  if (!distribution_log::is_open()) {
    error = "the operation log is not open";
    return false;
  }
  // Through the store, whichever it is: every failure since then, newest
  // first, the replication failures kept and put oldest first.
  distribution_log::selection wanted;
  wanted.failures_only = true;
  wanted.date_from = since;
  wanted.limit = INT32_MAX;
  try {
    distribution_log::flush(std::chrono::milliseconds(1000));  // rows still spooled too
    const std::unique_ptr<distribution_log::cursor> found = distribution_log::list(wanted);
    distribution_log::listed_row row;
    while (found->next(row)) {
      if (row.status_code >= 22001 && row.status_code <= 22007) {
        rows.push_back(failure_row{row.uri, row.message});
      }
    }
    if (found->unreachable()) {
      error = "the operation log's database cannot be reached";
      return false;
    }
  } catch (const std::exception& e) {
    error = std::string("reading the operation log: ") + e.what();
    return false;
  }
  std::reverse(rows.begin(), rows.end());
  return true;
}

std::vector<std::string> failed_paths(const std::vector<failure_row>& rows, const std::string& rule,
                                      const std::string& served_root,
                                      const std::vector<std::string>& targets) {
  std::vector<std::string> roots{trimmed(served_root)};
  for (const std::string& t : targets) roots.push_back(trimmed(t));
  std::vector<std::string> found;
  for (const failure_row& row : rows) {
    const auto parts = split_rule_path(row.uri);
    if (parts.first != rule) continue;
    if (!parts.second.empty()) found.push_back(normalized(parts.second));
    for (const std::string& quoted : quoted_paths(row.message)) {
      const std::string path = trimmed(quoted);
      for (const std::string& root : roots) {
        // A target root itself (it could not be reached): the whole tree.
        if ((path == root || path == root + "\\") && &root != &roots.front()) return {""};
        // Replication joins a target and the request's path with '/' (with
        // '\' in rows of older versions); within the path a '\' belongs to
        // a name.
        if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
            (path[root.size()] == '/' || path[root.size()] == '\\')) {
          found.push_back(normalized(path.substr(root.size() + 1)));
          break;
        }
      }
    }
  }
  // Shorter paths first, so that a folder is kept before what lies in it.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::set<std::string> kept;
  for (const std::string& p : found) {
    if (p.empty() || kept.count(p) != 0) continue;
    bool inside = false;
    for (size_t slash = p.find('/'); slash != std::string::npos && !inside;
         slash = p.find('/', slash + 1)) {
      inside = kept.count(p.substr(0, slash)) != 0;
    }
    if (!inside) kept.insert(p);
  }
  std::vector<std::string> paths(kept.begin(), kept.end());
  return paths;
}

}  // namespace sync
}  // namespace ravlin
