// writer: how rows reach a store without a loss.
//
// Writing is a group commit, with no thread of the writer's own: a request
// thread queues its row and waits; the first waiting thread becomes the
// leader, commits every queued row in one transaction and wakes the others.
// A row is durable (in the table, or in the spool file beside it) before
// append returns. A database held by another process is waited for up to
// busy_ms; past that, or when the database fails, the rows go to the spool,
// which the next commit of any process inserts. Rows that can be written
// to neither are kept in memory (up to keep_limit) and written by the next
// commit that succeeds; such an episode is reported once when it begins and
// once when it ends, with how many rows were kept and how many were lost.
//
// The writer knows the store only by its interface.
#ifndef RAVLIN_OPLOG_WRITER_H
#define RAVLIN_OPLOG_WRITER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "oplog/entry.h"
#include "oplog/store.h"

namespace ravlin {
namespace distribution_log {

// Where a row went.
enum class kept { table, spool, memory, lost };

struct writer_settings {
  std::string database;  // the store's file or URI, for messages
  std::string spool;     // the spool file's path
  // Where an earlier release spooled ("" for none): drained, never written.
  std::string legacy_spool;
  std::string spool_owner;  // a new spool file gets this file's owner ("" for the database)
  int32_t busy_ms = 30000;
  std::size_t keep_limit = 100000;
  std::string event_source = "Ravlin";
};

class writer {
 public:
  writer(store& rows, writer_settings how);
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Writes row (a row without a date takes the time of its insertion) and
  // returns where it went.
  kept append(const entry& row);
  // Deletes the rows older than hours now when the database is free, and
  // otherwise with a later commit; from then on a commit repeats it once an
  // hour.
  void purge(int32_t hours);
  // Inserts what the spool and memory hold, waiting until until; true when
  // nothing is left waiting.
  bool flush(clock::time_point until);
  // While rows are held in memory: tries to write them (no more often than
  // every retry_interval, and without waiting for another process); true
  // when nothing is held any more.
  bool retry();
  // The last try at close: rows still in memory go to the table or the
  // spool, waiting until until; what cannot is reported lost.
  void finish(clock::time_point until);

  std::size_t queued();
  std::size_t kept_rows() const { return kept_count_; }
  uint64_t lost_rows() const { return lost_count_; }
  // False while rows can be made durable neither in the table nor in the
  // spool.
  bool durable() const { return durable_; }
  // The last failure to write the table ("" when none) and when it was.
  std::string last_error(std::time_t& when);

 private:
  struct waiter;

  kept write_batch();
  store_status commit_batch(clock::time_point until, bool& deferred);
  bool spool_emptied_elsewhere();
  void drain_legacy(clock::time_point until);
  void legacy_unreadable(const std::string& reason);
  store_status commit(const std::vector<const entry*>& rows, clock::time_point until, bool drain,
                      bool* spool_left, bool* deferred = nullptr);
  kept hold(const store_status& failure);
  bool spool_held(std::string& reason, const std::string& why);
  // What memory held went to where (the table or the spool).
  void held_rows_durable(const char* where);
  void end_episode(const char* where);
  void note_failure(const std::string& reason);
  const std::string& spool_owner() const {
    return how_.spool_owner.empty() ? how_.database : how_.spool_owner;
  }

  store& store_;
  writer_settings how_;

  // The queue of waiting rows.
  std::mutex queue_mutex_;
  std::deque<waiter*> waiters_;

  // The leader's state, under writer_mutex_.
  std::mutex writer_mutex_;
  std::vector<waiter*> batch_;  // reserved once: leading allocates nothing
  std::deque<entry> memory_;    // rows neither committed nor spooled, dated
  bool episode_ = false;        // rows are being held in memory
  uint64_t episode_lost_ = 0;
  std::size_t episode_kept_ = 0;
  clock::time_point last_failure_{};
  int32_t purge_hours_ = 0;
  clock::time_point next_purge_{};
  bool spool_stuck_reported_ = false;
  // The spool's generation when this process last read or wrote it: a new
  // one shows that another process has emptied it into the database since.
  std::string spool_generation_;
  clock::time_point next_legacy_check_{};
  bool legacy_reported_ = false;

  std::atomic<std::size_t> kept_count_{0};
  std::atomic<uint64_t> lost_count_{0};
  std::atomic<bool> durable_{true};

  std::mutex error_mutex_;
  std::string last_error_;
  std::time_t last_error_time_ = 0;
};

// The local time now as the table keeps it: YYYY-MM-DD HH:MM:SS.
std::string local_date_now();

}  // namespace distribution_log
}  // namespace ravlin

#endif
