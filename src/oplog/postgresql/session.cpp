// One connection to PostgreSQL, driven without blocking.
#include "oplog/postgresql/session.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "oplog/postgresql/uri.h"
#include "platform/loadable.h"

namespace ravlin {
namespace distribution_log {
namespace {

long long milliseconds_left(clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
  return left.count();
}

// libpq's message on one line: its lines joined, its indents and final
// line end dropped.
std::string one_line(const char* text) {
  std::string line;
  bool blank = false;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\t') {
      blank = true;
      continue;
    }
    if (blank && !line.empty()) line += ' ';
    blank = false;
    line += *p;
  }
  return line;
}

// The server's notices (a table that exists already, the notice of a
// connection's end before it closes) are not the error log's business:
// what matters comes back as a call's outcome.
void ignore_notice(void*, const char*) {}

}  // namespace

rows::~rows() { pq_->clear(result_); }

int rows::count() const { return pq_->ntuples(result_); }

std::string rows::text(int row, int column) const {
  if (row >= count() || column >= pq_->nfields(result_) || pq_->get_is_null(result_, row, column)) {
    return std::string();
  }
  return std::string(pq_->get_value(result_, row, column),
                     static_cast<std::size_t>(pq_->get_length(result_, row, column)));
}

long long rows::number(int row, int column) const {
  const std::string value = text(row, column);
  return std::strtoll(value.c_str(), nullptr, 10);
}

std::string session::clean(const std::string& text) const {
  return without_passwords(one_line(text.c_str()), uri_);
}

std::string session::connection_error() const {
  const std::string text = clean(conn_ != nullptr ? pq_.error_message(conn_) : "");
  return text.empty() ? "the connection failed" : text;
}

void session::close() {
  if (conn_ != nullptr) pq_.finish(conn_);
  conn_ = nullptr;
}

outcome session::lost(const std::string& reason, bool unanswered) {
  close();
  outcome out;
  out.lost = true;
  out.unanswered = unanswered;
  out.reason = reason;
  return out;
}

// Until the socket is ready; false, with the system's reason or "" when
// the time ran out.
bool session::wait(bool for_write, clock::time_point until, std::string& reason) {
  for (;;) {
    const long long left = milliseconds_left(until);
    if (left <= 0) return false;
    const int socket = pq_.socket(conn_);
    if (socket < 0) {
      reason = connection_error();
      return false;
    }
    const int ready = ravlin_platform::wait_for_socket(
        socket, for_write, static_cast<int>(left > 60000 ? 60000 : left), reason);
    if (ready > 0) return true;
    if (ready < 0) return false;
  }
}

bool session::connect(clock::time_point until, std::string& reason) {
  close();
  const auto started = clock::now();
  // The URI may name an application; the encoding is the log's own.
  const char* const keywords[] = {"fallback_application_name", "dbname", "client_encoding",
                                  nullptr};
  const char* const values[] = {"ravlin", uri_.c_str(), "UTF8", nullptr};
  conn_ = pq_.connect_start_params(keywords, values, 1);
  if (conn_ == nullptr) {
    reason = "out of memory";
    return false;
  }
  pq_.set_notice_processor(conn_, ignore_notice, nullptr);
  int state = pq_.status(conn_) == pq::connection_bad ? pq::polling_failed : pq::polling_writing;
  while (state != pq::polling_ok) {
    if (state == pq::polling_failed) {
      reason = connection_error();
      close();
      return false;
    }
    std::string why;
    if (!wait(state == pq::polling_writing, until, why)) {
      reason = !why.empty()
                   ? why
                   : "no answer from the database server within " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            clock::now() - started)
                                            .count()) +
                         " ms";
      close();
      return false;
    }
    state = pq_.connect_poll(conn_);
  }
  if (pq_.set_nonblocking(conn_, 1) != 0) {
    reason = connection_error();
    close();
    return false;
  }
  // Text goes in as the bytes it is: the database must hold any UTF-8.
  const char* encoding = pq_.parameter_status(conn_, "server_encoding");
  const std::string server_encoding = encoding != nullptr ? encoding : "";
  if (server_encoding != "UTF8" && server_encoding != "SQL_ASCII") {
    reason = "the database's encoding is " + server_encoding +
             ": the log needs a database made with ENCODING 'UTF8'";
    close();
    return false;
  }
  // The statements' literals double their quotes and nothing else.
  const char* standard = pq_.parameter_status(conn_, "standard_conforming_strings");
  if (standard == nullptr || std::strcmp(standard, "on") != 0) {
    const outcome set = run("SET standard_conforming_strings = on;", until);
    if (!set.ok) {
      reason = set.reason;
      close();
      return false;
    }
  }
  return true;
}

bool session::alive() {
  if (conn_ == nullptr) return false;
  std::string why;
  const int socket = pq_.socket(conn_);
  const int readable = socket < 0 ? -1 : ravlin_platform::wait_for_socket(socket, false, 0, why);
  if (readable == 0) return true;
  // An idle connection is told only of its end (and the odd notice).
  if (readable < 0 || pq_.consume_input(conn_) == 0 || pq_.status(conn_) != pq::connection_ok) {
    close();
    return false;
  }
  return true;
}

outcome session::finish_send(clock::time_point until, std::unique_ptr<rows>* result) {
  std::string why;
  // Until all of it is sent the server has run nothing.
  for (;;) {
    const int flushed = pq_.flush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return lost(connection_error(), false);
    if (!wait(true, until, why)) {
      return lost(
          why.empty() ? "the database server took nothing more within the time allowed" : why,
          false);
    }
  }
  outcome out;
  out.ok = true;
  bool answered = false;  // the server sent an error: what was sent did not commit
  for (;;) {
    while (pq_.is_busy(conn_) == 0) {
      pg_result* r = pq_.get_result(conn_);
      if (r == nullptr) {
        if (pq_.status(conn_) == pq::connection_ok) return out;
        return gone(out, out.reason.empty() ? connection_error() : out.reason, answered);
      }
      const int status = pq_.result_status(r);
      if (status == pq::command_ok || status == pq::tuples_ok) {
        out.tags.push_back(pq_.cmd_status(r));
        if (out.tags.back() == "COMMIT") out.committed = true;
        if (status == pq::tuples_ok && result != nullptr) {
          result->reset(new rows(pq_, r));
          continue;
        }
      } else if (out.ok) {
        out.ok = false;
        const char* state = pq_.result_error_field(r, pq::field_sqlstate);
        out.sqlstate = state != nullptr ? state : "";
        answered = !out.sqlstate.empty();
        out.reason = clean(pq_.result_error_message(r));
        if (out.reason.empty()) out.reason = connection_error();
      }
      pq_.clear(r);
    }
    const bool waited = wait(false, until, why);
    if (!waited || pq_.consume_input(conn_) == 0) {
      std::string reason = out.reason;
      if (reason.empty() && !waited) {
        reason = why.empty() ? "no answer from the database server within the time allowed" : why;
      }
      return gone(out, reason.empty() ? connection_error() : reason, answered);
    }
  }
}

// The connection ended under a statement text: closed, and in doubt unless
// a COMMIT completed or the server told of an error first (either way the
// outcome is known).
outcome session::gone(const outcome& so_far, const std::string& reason, bool answered) {
  outcome out = lost(reason, !answered && !so_far.committed);
  out.committed = so_far.committed;
  out.sqlstate = so_far.sqlstate;
  out.tags = so_far.tags;
  return out;
}

outcome session::run(const std::string& sql, clock::time_point until) {
  if (conn_ == nullptr) return lost("not connected", false);
  if (pq_.send_query(conn_, sql.c_str()) == 0) return lost(connection_error(), false);
  outcome out = finish_send(until, nullptr);
  // A failed statement leaves its transaction open (and aborted).
  if (!out.lost && conn_ != nullptr && pq_.transaction_status(conn_) != pq::transaction_idle) {
    const outcome rollback = run("ROLLBACK;", until);
    if (rollback.lost) out.lost = true;
  }
  return out;
}

outcome session::query(const std::string& sql, const std::vector<std::string>& params,
                       clock::time_point until, std::unique_ptr<rows>& result) {
  if (conn_ == nullptr) return lost("not connected", false);
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  if (pq_.send_query_params(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                            values.data(), nullptr, nullptr, 0) == 0) {
    return lost(connection_error(), false);
  }
  outcome out = finish_send(until, &result);
  if (out.ok && !result) {
    out.ok = false;
    out.reason = "the query gave no rows";
  }
  return out;
}

}  // namespace distribution_log
}  // namespace ravlin
