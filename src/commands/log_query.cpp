// The command "log": a filtered listing of the operation log, newest first.
#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>

#include "commands/commands.h"
#include "oplog/distribution_log.h"
#include "oplog/statement.h"

namespace ravlin {

namespace {

// The answer is built in memory before it is sent, so it is bounded.
constexpr int32_t max_entries = 10000;

struct log_filter {
  std::string pattern;  // LIKE pattern of the URI, a prefix match
  std::string client;   // requester's address
  bool all_statuses = false;
  bool all_clients = false;
  std::string date_from;
  std::string date_to;
};

std::string select_text(const log_filter& f) {
  std::string sql =
      " SELECT                "
      "   ID,                 "
      "   Date,               "
      "   ClientIP,           "
      "   Method,             "
      "   URI,                "
      "   HTTPStatus,         "
      "   StatusCode,         "
      "   Message             "
      " FROM DistributionLog  "
      "   WHERE 1=1           "
      "     AND URI LIKE ? "
      "         ESCAPE '"
      "$"
      "' ";
  if (!f.all_statuses) sql += " AND StatusCode <> 0 ";
  if (!f.all_clients) sql += " AND ClientIP = ? ";
  if (!f.date_from.empty()) sql += " AND Date >= ? ";
  if (!f.date_to.empty()) sql += " AND Date <= ? ";
  sql +=
      "   ORDER BY ID DESC "
      " ;                  ";
  return sql;
}

void bind_text(statement& stmt, int& index, const std::string& value) {
  sqlite3_bind_text(stmt.handle(), ++index, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
}

void bind_filter(statement& stmt, const log_filter& f) {
  int index = 0;
  bind_text(stmt, index, f.pattern);
  if (!f.all_clients) bind_text(stmt, index, f.client);
  if (!f.date_from.empty()) bind_text(stmt, index, f.date_from);
  if (!f.date_to.empty()) bind_text(stmt, index, f.date_to);
}

// "ps" read the way strtol reads a decimal number (leading blanks and a sign
// accepted, 0 when no digits). The value saturates to the 32-bit range
// rather than wrapping where long is wider, so a huge count still means
// "as many as allowed"; then it is capped.
int32_t entry_limit(const std::string& text) {
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  int32_t limit = static_cast<int32_t>(value);
  return limit > max_entries ? max_entries : limit;
}

void write_entry(std::ostream& out, const statement& stmt, text_encoding encoding) {
  auto text = [&](int column) { return xml_escape(column_text(stmt, column), encoding); };
  out << "<log>"
      << "<id>" << column_int(stmt, 0) << "</id>"
      << "<date>" << text(1) << "</date>"
      << "<clientip>" << text(2) << "</clientip>"
      << "<method>" << text(3) << "</method>"
      << "<uri>" << text(4) << "</uri>"
      << "<httpstatus>" << column_int(stmt, 5) << "</httpstatus>"
      << "<statuscode>" << column_int(stmt, 6) << "</statuscode>"
      << "<message>" << text(7) << "</message>"
      << "</log>";
}

}  // namespace

void command_log(std::ostream& out, server_api& api, text_encoding encoding) {
  // Read in this order; each read asks the host again.
  const std::string dn = query_param(api, "dn");
  const std::string dp = query_param(api, "dp");
  const std::string ss = query_param(api, "ss");
  log_filter f;
  f.client = api.server_variable("REMOTE_ADDR");
  const std::string se = query_param(api, "se");
  f.date_from = query_param(api, "tf");
  f.date_to = query_param(api, "tt");
  const std::string ps = query_param(api, "ps");

  f.pattern = like_escape("/" + dn + "/" + dp) + "%";
  f.all_statuses = ss == "1";
  f.all_clients = se == "1";

  // Rows waiting in the spool or in memory are listed too, when the
  // database takes them within a moment.
  distribution_log::flush(std::chrono::milliseconds(1000));
  // A failed preparation throws here, before anything is written.
  statement stmt(select_text(f));
  bind_filter(stmt, f);
  const int32_t limit = entry_limit(ps);

  out << xml_declaration << "<logs>";
  // A step result other than a row ends the list like its end.
  for (int32_t written = 0; written < limit && stmt.step() == SQLITE_ROW; ++written) {
    write_entry(out, stmt, encoding);
  }
  out << "</logs>";
}

}  // namespace ravlin
