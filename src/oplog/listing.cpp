// The SQLite rendering of a selection, and the stepping through its rows.
#include "oplog/listing.h"

#include <sqlite3.h>

#include <string>

namespace ravlin {
namespace distribution_log {

namespace {

// The columns in the order the rows are read.
enum column {
  id,
  date,
  client_ip,
  method,
  uri,
  http_status,
  status_code,
  message,
  user_name,
  destination,
  server,
  detail
};

void bind_text(statement& stmt, int& index, const std::string& value) {
  sqlite3_bind_text(stmt.handle(), ++index, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
}

void bind_selection(statement& stmt, const selection& s) {
  int index = 0;
  if (s.uri_prefix) bind_text(stmt, index, like_escape(*s.uri_prefix) + "%");
  if (s.client) bind_text(stmt, index, *s.client);
  if (!s.date_from.empty()) bind_text(stmt, index, s.date_from);
  if (!s.date_to.empty()) bind_text(stmt, index, s.date_to);
}

}  // namespace

// The text keeps the layout that readers of the log have always seen, blanks
// included, so that a selection of one rule is the very query it was.
std::string select_text(const selection& s) {
  std::string sql =
      " SELECT                "
      "   ID,                 "
      "   Date,               "
      "   ClientIP,           "
      "   Method,             "
      "   URI,                "
      "   HTTPStatus,         "
      "   StatusCode,         ";
  sql += s.audit_fields ? "   Message,            "
                          "   UserName,           "
                          "   Destination,        "
                          "   Server,             "
                          "   Detail              "
                        : "   Message             ";
  sql +=
      " FROM DistributionLog  "
      "   WHERE 1=1           ";
  if (s.uri_prefix) {
    sql +=
        "     AND URI LIKE ? "
        "         ESCAPE '"
        "$"
        "' ";
  }
  if (s.failures_only) sql += " AND StatusCode <> 0 ";
  if (s.client) sql += " AND ClientIP = ? ";
  if (!s.date_from.empty()) sql += " AND Date >= ? ";
  if (!s.date_to.empty()) sql += " AND Date <= ? ";
  sql +=
      "   ORDER BY ID DESC "
      " ;                  ";
  return sql;
}

// '$' is doubled too: otherwise SQLite would read "$x" as a literal x and a
// '$' in a path could never match as written.
std::string like_escape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '$') escaped += '$';
    escaped += c;
  }
  return escaped;
}

listing::listing(const selection& s)
    : statement_(select_text(s)), limit_(s.limit), audit_fields_(s.audit_fields) {
  bind_selection(statement_, s);
}

bool listing::next(listed_row& row) {
  if (listed_ >= limit_ || statement_.step() != SQLITE_ROW) return false;
  ++listed_;
  row.id = column_int(statement_, id);
  row.date = column_text(statement_, date);
  row.client_ip = column_text(statement_, client_ip);
  row.method = column_text(statement_, method);
  row.uri = column_text(statement_, uri);
  row.http_status = column_int(statement_, http_status);
  row.status_code = column_int(statement_, status_code);
  row.message = column_text(statement_, message);
  if (audit_fields_) {
    row.user_name = column_text(statement_, user_name);
    row.destination = column_text(statement_, destination);
    row.server = column_text(statement_, server);
    row.detail = column_text(statement_, detail);
  }
  return true;
}

}  // namespace distribution_log
}  // namespace ravlin
