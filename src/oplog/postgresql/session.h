// session: one connection to the log's PostgreSQL database, used by one
// thread at a time. Every call waits at most until its deadline: the
// connection is made and every answer read without blocking, on libpq's
// socket, so that a database that stopped answering never holds a request
// (or a worker showing the log page) longer than that.
#ifndef RAVLIN_OPLOG_POSTGRESQL_SESSION_H
#define RAVLIN_OPLOG_POSTGRESQL_SESSION_H

#include <memory>
#include <string>
#include <vector>

#include "oplog/postgresql/libpq.h"
#include "oplog/store.h"

namespace ravlin {
namespace distribution_log {

// How a statement text went.
struct outcome {
  bool ok = false;          // every statement succeeded
  bool committed = false;   // a COMMIT among them completed
  bool lost = false;        // the connection is gone (closed by the call)
  bool unanswered = false;  // sent, and no answer came before the deadline
  std::string sqlstate;     // of the first error, "" when none
  std::string reason;       // of the first error
  // The command tag of each statement that succeeded ("INSERT 0 3").
  std::vector<std::string> tags;
};

// A query's rows, freed with the object.
class rows {
 public:
  rows(const pq::api& pq, pg_result* result) : pq_(&pq), result_(result) {}
  ~rows();
  rows(const rows&) = delete;
  rows& operator=(const rows&) = delete;

  int count() const;
  // The text of column (NULL as ""), and as a number (NULL or not a
  // number as 0).
  std::string text(int row, int column) const;
  long long number(int row, int column) const;

 private:
  const pq::api* pq_;
  pg_result* result_;
};

class session {
 public:
  // uri: the libpq connection URI; its passwords never appear in a reason.
  session(const pq::api& pq, std::string uri) : pq_(pq), uri_(std::move(uri)) {}
  ~session() { close(); }
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  bool connected() const { return conn_ != nullptr; }
  // Connects and readies the session (UTF-8, standard strings), waiting
  // until until; false with why.
  bool connect(clock::time_point until, std::string& reason);
  void close();
  // False, and the session closed, when the server has ended the
  // connection while it was idle (a restart, an administrator): known
  // before anything is sent, so what follows can go on a new connection.
  bool alive();

  // Runs sql, one or more statements in the simple protocol.
  outcome run(const std::string& sql, clock::time_point until);
  // Runs one statement with text parameters; its rows in result.
  outcome query(const std::string& sql, const std::vector<std::string>& params,
                clock::time_point until, std::unique_ptr<rows>& result);

 private:
  bool wait(bool for_write, clock::time_point until, std::string& reason);
  outcome finish_send(clock::time_point until, std::unique_ptr<rows>* result);
  // The connection's error, without the URI's passwords, on one line.
  std::string connection_error() const;
  std::string clean(const std::string& text) const;
  outcome lost(const std::string& reason, bool unanswered);
  outcome gone(const outcome& so_far, const std::string& reason, bool answered);

  const pq::api& pq_;
  std::string uri_;
  pg_conn* conn_ = nullptr;
};

}  // namespace distribution_log
}  // namespace ravlin

#endif
