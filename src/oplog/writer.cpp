// The writer queue, the spool and the rows kept in memory.
#include "oplog/writer.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "oplog/report.h"
#include "oplog/spool.h"
#include "platform/winapi.h"

namespace ravlin {
namespace distribution_log {
namespace {

// The most rows one transaction takes from the queue; the rest make the
// next one.
const std::size_t max_batch = 512;
// How much of the spool one commit inserts.
const std::size_t drain_bytes = 1 << 20;
// How long a writer waits for the spool file's lock, which is only ever
// held for one append or one commit.
const int spool_wait_ms = 2000;
const auto purge_interval = std::chrono::hours(1);
// While rows are held in memory, the database is tried again at most this
// often: a full disk fails every try, and each try carries every held row.
const auto retry_interval = std::chrono::milliseconds(250);
// How often a commit looks at the spool of an earlier release.
const auto legacy_interval = std::chrono::seconds(2);

}  // namespace

std::string local_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

struct writer::waiter {
  const entry* row = nullptr;
  clock::time_point since;
  kept result = kept::lost;
  bool done = false;
  std::condition_variable wake;
};

writer::writer(store& rows, writer_settings how) : store_(rows), how_(std::move(how)) {
  batch_.reserve(max_batch);
}

void writer::note_failure(const std::string& reason) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_error_ = reason;
  last_error_time_ = std::time(nullptr);
}

std::string writer::last_error(std::time_t& when) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  when = last_error_time_;
  return last_error_;
}

// One transaction: the spool's next part (when drain), the rows held in
// memory and rows. After it, an emptied spool is cleared. Rows never go in
// ahead of older ones still in the spool: when the part does not reach
// the spool's end, the transaction takes the part alone and deferred tells
// the caller to spool the rest behind it.
store_status writer::commit(const std::vector<const entry*>& rows, clock::time_point until,
                            bool drain, bool* spool_left, bool* deferred) {
  if (drain) drain_legacy(until);
  batch work;
  for (const entry& held : memory_) work.rows.push_back(&held);
  work.rows.insert(work.rows.end(), rows.begin(), rows.end());
  if (purge_hours_ > 0 && clock::now() >= next_purge_) work.purge_hours = purge_hours_;

  std::unique_ptr<spool_file> spool;
  std::vector<entry> spooled;
  std::size_t skipped = 0;
  bool drained_all = false;  // to the file's end
  bool had_rows = false;     // more than its generation line
  bool spool_seen = false;
  auto fill = [&](batch& b) {
    if (!spool_exists(how_.spool)) return store_status::success();
    spool_seen = true;
    spool.reset(new spool_file(how_.spool, spool_wait_ms, spool_owner()));
    std::string generation;
    int64_t start = 0, end = 0, next = 0;
    if (!spool->locked() || !spool->header(generation, start) || !spool->size(end)) {
      spool.reset();  // the next commit tries again
      return store_status::success();
    }
    spool_generation_ = generation;
    spool_mark mark;
    const store_status read = store_.drained(how_.spool, mark, until);
    if (!read.is_ok()) return read;
    const int64_t from = mark.generation == generation ? std::max(mark.offset, start) : start;
    if (!spool->read_rows(from, drain_bytes, spooled, next, skipped)) {
      spool.reset();
      return store_status::success();
    }
    drained_all = next >= end;
    had_rows = end > start;
    if (next == from) return store_status::success();
    if (!drained_all && deferred != nullptr && !b.rows.empty()) {
      b.rows.clear();
      *deferred = true;
    }
    std::vector<const entry*> front;
    for (const entry& row : spooled) front.push_back(&row);
    b.rows.insert(b.rows.begin(), front.begin(), front.end());
    b.drained = spool_mark{how_.spool, generation, next};
    return store_status::success();
  };
  const store_status status = drain ? store_.commit(work, until, fill) : store_.commit(work, until);
  if (spool_left != nullptr) *spool_left = !status.is_ok() || (spool_seen && !drained_all);
  if (!status.is_ok()) return status;
  if (work.purge_hours > 0) next_purge_ = clock::now() + purge_interval;
  // Told once the spool is through, with all it held, however many
  // commits (of however many processes) that took.
  if (drained_all && had_rows && !spooled.empty()) {
    report(how_.event_source, EVENTLOG_INFORMATION_TYPE, spool_written,
           "Ravlin log: " + std::to_string(spool_rows(how_.spool)) + " rows from " + how_.spool +
               " written to the log");
  }
  if (skipped > 0) {
    report(how_.event_source, EVENTLOG_WARNING_TYPE, spool_lines_skipped,
           "Ravlin log: " + std::to_string(skipped) + " lines of " + how_.spool +
               " are not rows (cut short by a crash, or not written by ravlin) and were skipped");
  }
  if (spool && drained_all && had_rows) {
    if (spool->clear()) {
      spool_stuck_reported_ = false;
      std::string generation;
      int64_t start = 0;
      if (spool->header(generation, start)) spool_generation_ = generation;
    } else if (!spool_stuck_reported_) {
      // Its rows are in the table and the mark keeps them from going in
      // twice; only the file keeps growing.
      report(how_.event_source, EVENTLOG_WARNING_TYPE, spool_not_emptied,
             "Ravlin log: " + how_.spool + " cannot be emptied (" + spool->error() +
                 "); its rows are in the log and will not be inserted again");
      spool_stuck_reported_ = true;
    }
  }
  return status;
}

// The spool of an earlier release (rows of seven fields, no generation
// line). Its workers may run beside this release's for a while after an
// upgrade; they drain that file too and would skip this release's lines
// and then empty it, so this release spools to a file of its own and only
// empties theirs into the table: all of it in one transaction, under the
// file's lock, which they take as well, then truncated to nothing (no
// generation line, which they would report as a line not a row). Without
// generations a crash between the commit and the truncation inserts the
// rows again, as that release would.
void writer::drain_legacy(clock::time_point until) {
  if (how_.legacy_spool.empty() || clock::now() < next_legacy_check_) return;
  // Looked at again soon when empty or emptied; at the next commit when
  // it could not be.
  if (!spool_exists(how_.legacy_spool)) {
    next_legacy_check_ = clock::now() + legacy_interval;
    return;
  }
  spool_file file(how_.legacy_spool, 0, spool_owner());
  std::string generation;
  int64_t from = 0, end = 0;
  if (!file.opened() || (file.locked() && (!file.header(generation, from) || !file.size(end)))) {
    legacy_unreadable(file.error());
    return;
  }
  if (!file.locked()) return;  // one of its workers has it: the next commit
  if (end <= from) {
    next_legacy_check_ = clock::now() + legacy_interval;
    return;
  }
  std::vector<entry> rows;
  std::size_t skipped = 0;
  for (int64_t next = from; from < end; from = next) {
    std::vector<entry> part;
    std::size_t more = 0;
    if (!file.read_rows(from, drain_bytes, part, next, more)) {
      legacy_unreadable(file.error());
      return;
    }
    if (next == from) return;
    rows.insert(rows.end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
    skipped += more;
  }
  batch work;
  for (const entry& row : rows) work.rows.push_back(&row);
  if (!store_.commit(work, until).is_ok()) return;
  if (!file.truncate()) {
    // Its rows are in the table; draining it again would insert them twice.
    report(how_.event_source, EVENTLOG_WARNING_TYPE, spool_not_emptied,
           "Ravlin log: " + how_.legacy_spool + " cannot be emptied (" + file.error() +
               "); its rows are in the log and it is not read again");
    how_.legacy_spool.clear();
    return;
  }
  next_legacy_check_ = clock::now() + legacy_interval;
  if (!rows.empty()) {
    report(how_.event_source, EVENTLOG_INFORMATION_TYPE, spool_written,
           "Ravlin log: " + std::to_string(rows.size()) + " rows from " + how_.legacy_spool +
               " written to the log");
  }
  if (skipped > 0) {
    report(how_.event_source, EVENTLOG_WARNING_TYPE, spool_lines_skipped,
           "Ravlin log: " + std::to_string(skipped) + " lines of " + how_.legacy_spool +
               " are not rows (cut short by a crash, or not written by ravlin) and were skipped");
  }
}

// Told once per process; looked at again later, as an administrator may
// mend it.
void writer::legacy_unreadable(const std::string& reason) {
  next_legacy_check_ = clock::now() + legacy_interval;
  if (legacy_reported_) return;
  legacy_reported_ = true;
  report(how_.event_source, EVENTLOG_WARNING_TYPE, spool_not_emptied,
         "Ravlin log: " + how_.legacy_spool + " cannot be read (" + reason +
             "); rows an earlier build left in it are not in the log");
}

// Appends the rows held in memory and the batch's to the spool; false with
// the reason when it cannot. why: what keeps them from the table, for the
// report of a spool's first rows.
bool writer::spool_held(std::string& reason, const std::string& why) {
  const std::string date = local_date_now();
  std::string text;
  for (const entry& held : memory_) text += encode_line(held);
  for (const waiter* w : batch_) {
    entry row = *w->row;
    if (row.date.empty()) row.date = date;
    text += encode_line(row);
  }
  spool_file file(how_.spool, spool_wait_ms, spool_owner());
  bool first = false;
  int64_t cut = 0;
  if (!file.locked() || !file.append(text, first, cut)) {
    reason = file.error();
    return false;
  }
  std::string generation;
  int64_t start = 0;
  if (file.header(generation, start)) spool_generation_ = generation;
  if (cut > 0) {
    report(how_.event_source, EVENTLOG_WARNING_TYPE, spool_lines_skipped,
           "Ravlin log: the last " + std::to_string(cut) + " bytes of " + how_.spool +
               " were a line cut short by a crash; they were cut off");
  }
  // Once for every process: by the writer whose rows began the file.
  if (first) {
    report(how_.event_source, EVENTLOG_WARNING_TYPE, rows_spooled,
           "Ravlin log: rows kept in " + how_.spool + " until the database can be written" +
               (why.empty() ? std::string() : " (" + why + ")"));
  }
  return true;
}

void writer::held_rows_durable(const char* where) {
  memory_.clear();
  kept_count_ = 0;
  end_episode(where);
  durable_ = true;
}

void writer::end_episode(const char* where) {
  if (!episode_) return;
  const bool lost = episode_lost_ > 0;
  std::string text = "Ravlin log: rows can be made durable again; the " +
                     std::to_string(episode_kept_) + " rows kept in memory went to " + where;
  if (lost) {
    text += ", and " + std::to_string(episode_lost_) + " rows beyond the limit of " +
            std::to_string(how_.keep_limit) + " were lost";
  }
  report(how_.event_source, lost ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE, held_rows_written,
         text);
  episode_ = false;
  episode_kept_ = 0;
  episode_lost_ = 0;
}

// The batch could not be committed: to the spool with what memory holds,
// else into memory.
kept writer::hold(const store_status& failure) {
  note_failure(failure.reason);
  last_failure_ = clock::now();
  std::string spool_reason;
  if (spool_held(spool_reason, failure.reason)) {
    held_rows_durable(how_.spool.c_str());
    return kept::spool;
  }
  durable_ = false;
  if (!episode_) {
    episode_ = true;
    report(how_.event_source, EVENTLOG_ERROR_TYPE, rows_held,
           "Ravlin log: rows can be written neither to " + how_.database + " (" + failure.reason +
               ") nor to " + how_.spool + " (" + spool_reason +
               "); they are kept in memory, at most " + std::to_string(how_.keep_limit) +
               ", until one of them can be written");
  }
  const std::string date = local_date_now();
  kept result = kept::memory;
  for (waiter* w : batch_) {
    if (memory_.size() >= how_.keep_limit) {
      ++episode_lost_;
      ++lost_count_;
      w->result = kept::lost;
      result = kept::lost;
      continue;
    }
    memory_.push_back(*w->row);
    if (memory_.back().date.empty()) memory_.back().date = date;
    ++episode_kept_;
    w->result = kept::memory;
  }
  kept_count_ = memory_.size();
  return result;
}

store_status writer::commit_batch(clock::time_point until, bool& deferred) {
  std::vector<const entry*> rows;
  for (const waiter* w : batch_) rows.push_back(w->row);
  deferred = false;
  return commit(rows, until, true, nullptr, &deferred);
}

// Whether the spool has been emptied, by another process, since this one
// last read or wrote it.
bool writer::spool_emptied_elsewhere() {
  if (!spool_exists(how_.spool)) return false;
  spool_file file(how_.spool, spool_wait_ms, spool_owner());
  std::string generation;
  int64_t start = 0;
  return file.locked() && file.header(generation, start) && generation != spool_generation_;
}

kept writer::write_batch() {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  try {
    const clock::time_point until =
        batch_.front()->since + std::chrono::milliseconds(std::max<int32_t>(how_.busy_ms, 0));
    store_status status;
    if (episode_ && clock::now() < last_failure_ + retry_interval) {
      status.result = store_status::failed;
      status.reason = "not tried again yet";
      {
        std::lock_guard<std::mutex> error(error_mutex_);
        if (!last_error_.empty()) status.reason = last_error_;
      }
    } else {
      bool deferred = false;
      status = commit_batch(until, deferred);
      // This process keeps away from a database it found away, and
      // another has written it since: it is back, and this batch goes in
      // now, not to the spool (where it would start another outage's
      // report) for the other process to take a moment later.
      if (status.held_off && spool_emptied_elsewhere()) {
        store_.try_now();
        status = commit_batch(until, deferred);
      }
      if (status.is_ok() && deferred) {
        // Behind what the spool still holds.
        status.result = store_status::failed;
        status.reason = "rows wait in " + how_.spool;
        std::string reason;
        if (spool_held(reason, std::string())) {
          held_rows_durable(how_.spool.c_str());
          for (waiter* w : batch_) w->result = kept::spool;
          return kept::spool;
        }
        status.reason = reason;
      }
    }
    if (status.is_ok()) {
      held_rows_durable(how_.database.c_str());
      for (waiter* w : batch_) w->result = kept::table;
      return kept::table;
    }
    const kept result = hold(status);
    if (result == kept::spool) {
      for (waiter* w : batch_) w->result = kept::spool;
    }
    return result;
  } catch (...) {
    for (waiter* w : batch_) w->result = kept::lost;
    return kept::lost;
  }
}

kept writer::append(const entry& row) {
  waiter self;
  self.row = &row;
  self.since = clock::now();
  std::unique_lock<std::mutex> lock(queue_mutex_);
  waiters_.push_back(&self);
  self.wake.wait(lock, [&] { return self.done || waiters_.front() == &self; });
  if (self.done) return self.result;
  // This thread leads: it commits every row queued so far.
  batch_.clear();
  for (std::size_t i = 0; i < waiters_.size() && i < max_batch; ++i) batch_.push_back(waiters_[i]);
  lock.unlock();
  write_batch();
  lock.lock();
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    waiter* w = waiters_.front();
    waiters_.pop_front();
    w->done = true;
    if (w != &self) w->wake.notify_one();
  }
  if (!waiters_.empty()) waiters_.front()->wake.notify_one();
  return self.result;
}

void writer::purge(int32_t hours) {
  if (hours <= 0) return;
  std::lock_guard<std::mutex> lock(writer_mutex_);
  purge_hours_ = hours;
  next_purge_ = clock::now();
  // No waiting at start-up: a busy database is purged by a later commit.
  commit(std::vector<const entry*>(), clock::now(), false, nullptr);
}

bool writer::flush(clock::time_point until) {
  if (kept_count_ == 0 && spool_rows(how_.spool) == 0) return true;
  std::lock_guard<std::mutex> lock(writer_mutex_);
  for (;;) {
    bool spool_left = false;
    const store_status status = commit(std::vector<const entry*>(), until, true, &spool_left);
    if (!status.is_ok()) return false;
    held_rows_durable(how_.database.c_str());
    // A spool larger than one commit's share takes several.
    if (!spool_left) return true;
    if (clock::now() >= until) return false;
  }
}

bool writer::retry() {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  if (!episode_) return true;
  if (clock::now() < last_failure_ + retry_interval) return false;
  const store_status status = commit(std::vector<const entry*>(), clock::now(), true, nullptr);
  if (!status.is_ok()) {
    note_failure(status.reason);
    last_failure_ = clock::now();
    return false;
  }
  held_rows_durable(how_.database.c_str());
  return true;
}

void writer::finish(clock::time_point until) {
  if (kept_count_ == 0) return;
  if (flush(until)) return;
  std::lock_guard<std::mutex> lock(writer_mutex_);
  batch_.clear();
  std::string reason;
  if (memory_.empty()) return;
  std::time_t when = 0;
  if (spool_held(reason, last_error(when))) {
    held_rows_durable(how_.spool.c_str());
    return;
  }
  lost_count_ += memory_.size();
  report(how_.event_source, EVENTLOG_ERROR_TYPE, rows_held,
         "Ravlin log: the log closes with " + std::to_string(memory_.size()) +
             " rows kept in memory that can be written neither to " + how_.database + " (" +
             last_error(when) + ") nor to " + how_.spool + " (" + reason + "): they are lost");
  memory_.clear();
  kept_count_ = 0;
  episode_ = false;
}

std::size_t writer::queued() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return waiters_.size();
}

}  // namespace distribution_log
}  // namespace ravlin
