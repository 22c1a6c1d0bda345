// tree_sync: compares the served folder of one rule with each of its
// targets and, when asked, makes every target equal to it.
//
// The served folder is walked once; at each level the same folder of every
// target is listed beside it and the sorted listings are merged by name, so
// the cost is one listing per folder per tree and one lstat per entry, as a
// copy tool's own walk would be.
//
// The server stays live meanwhile, and its own replication writes the same
// targets. So the targets' folder is listed before the served one (a file
// uploaded and mirrored in between is then in both, or in the served
// listing alone, never an extra), an extra entry is looked for in the
// served tree again just before it is deleted, a replication's temporary
// copy is never looked at, and a file is copied again when it changed
// while it was read.
#ifndef RAVLIN_TOOLS_SYNC_TREE_SYNC_H
#define RAVLIN_TOOLS_SYNC_TREE_SYNC_H

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "entries.h"

namespace ravlin {
namespace sync {

struct sync_options {
  bool apply = false;          // repair, not only report
  bool remove_extras = false;  // delete what the served folder lacks
  bool checksum = false;       // compare contents instead of modification times
  // Glob patterns of names the rule never mirrors (and the server's own
  // folder): neither compared, copied, reported nor deleted.
  std::list<std::string> excludes;
};

// How often a file that changes while it is copied is copied again before
// it is left as a difference.
const int copy_attempts = 3;

enum class difference_kind { missing, extra, different, type };
const char* difference_name(difference_kind kind);

struct difference {
  difference_kind kind;
  std::string path;    // relative to the rule's folder, '/'-separated
  std::string detail;  // what differs ("size 3 -> 5", "file, folder expected")
  bool repaired = false;
};

// A repair that failed, in the form replication reports its failures: the
// code and single message prefix of the operation, its entry of paths, and
// the summary prefix when several are told in one row.
struct failure {
  std::string path;
  int32_t code;
  const char* single_prefix;
  const char* summary_prefix;
  std::string entry;
  std::string reason;  // the file layer's cause, for people
};

struct target_report {
  std::string root;
  bool reachable = true;
  bool unwritable = false;  // found so before a repair: not walked
  std::string error;        // why the target could not be compared at all
  // Only some paths were compared (the failed paths of the log): paths of
  // them; the rest of the tree was not looked at.
  bool partial = false;
  uint64_t paths = 0;
  uint64_t entries = 0;  // served entries compared against this target
  uint64_t bytes = 0;    // bytes of the served files among them
  uint64_t missing = 0;
  uint64_t extra = 0;
  uint64_t different = 0;
  uint64_t type = 0;
  uint64_t repaired = 0;
  uint64_t remaining = 0;  // differences still there
  uint64_t bytes_copied = 0;
  // What the repair did: files and links copied, folders made, entries
  // deleted (extras, and what stood where another kind belongs).
  uint64_t copied = 0;
  uint64_t made = 0;
  uint64_t deleted = 0;
  // Served entries not copied: special files (sockets, devices), which no
  // file layer copies, and entries deleted while the walk ran.
  uint64_t skipped = 0;
  std::vector<difference> differences;
  std::vector<failure> failures;

  bool equal() const { return reachable && remaining == 0 && failures.empty(); }
  bool touched() const { return repaired > 0 || !failures.empty(); }
};

class sync_observer {
 public:
  virtual ~sync_observer() = default;
  virtual void on_difference(const target_report&, const difference&) {}
  virtual void on_failure(const target_report&, const failure&) {}
  // A file or link was copied into the target, before the served entry is
  // looked at again to find whether it changed while it was read.
  virtual void on_copied(const target_report&, const std::string& /*path*/) {}
  // Called often while the walk runs (the observer decides how often to
  // show it), and once at its end. done estimates the part of the tree
  // walked so far, from 0 to 1.
  virtual void on_progress(const std::vector<target_report>&, double /*done*/) {}
};

class tree_sync {
 public:
  tree_sync(std::string served_root, const std::vector<std::string>& targets, sync_options options,
            sync_observer* observer);

  // The whole tree. False when the served folder could not be read (error()).
  bool run_all();
  // Only the named relative paths (each with everything beneath it); paths
  // that would leave the folder are ignored, "" stands for the whole tree.
  bool run_paths(const std::vector<std::string>& paths);

  const std::vector<target_report>& reports() const { return reports_; }
  const std::string& error() const { return error_; }

 private:
  struct level;
  struct served_level {
    const directory* dir;
    std::string path;
    std::string rel;
  };
  // Where the walk is in one folder: for the estimate of the part done.
  struct position {
    size_t index;
    size_t count;
  };

  bool open_roots(std::optional<directory>& served, std::vector<level>& levels);
  void mark_partial(size_t paths);
  // Whether the walk leaves the entry name alone, on the served side or in
  // a target.
  bool skipped_served(const std::string& name) const;
  bool skipped_in_target(const std::string& name) const;
  void sync_directory(const served_level& served, std::vector<level>& levels);
  void visit(const served_level& served, const entry& s, const entry& t, level& at,
             std::vector<level>& children);
  void descend(const served_level& served, const entry& s, std::vector<level>& children);
  void extra(const served_level& served, const entry& t, level& at);
  bool make_way(const directory& parent, const entry& t, const std::string& path,
                const std::string& rel, target_report& report);
  bool remove(const directory& parent, const entry& t, const std::string& path,
              const std::string& rel, target_report& report);
  enum class copied { repaired, left, failed, gone };
  copied copy(const directory& served, const directory& target, const entry& s,
              const std::string& from, const std::string& to, difference& d, target_report& report);
  void note(target_report& report, difference d, bool repaired);
  void fail(target_report& report, failure f);
  void tick();
  double done() const;

  std::string served_root_;
  sync_options options_;
  sync_observer* observer_;
  std::vector<target_report> reports_;
  std::string error_;
  std::vector<position> positions_;
  uint64_t ticks_ = 0;
};

// A relative path as its segments, without empty and "." segments; empty
// when it would leave the folder (a ".." segment) or names the folder itself.
std::vector<std::string> path_segments(const std::string& rel);

}  // namespace sync
}  // namespace ravlin

#endif
