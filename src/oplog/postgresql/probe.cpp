// Looking at a PostgreSQL log's database before the server uses it.
#include "oplog/postgresql/probe.h"

#include <memory>

#include "oplog/postgresql/libpq.h"
#include "oplog/postgresql/session.h"
#include "oplog/postgresql/uri.h"

namespace ravlin {
namespace distribution_log {
namespace {

// clang-format off
const char* const rights_sql =
    "SELECT current_user, coalesce(current_schema(), '(none)'),"
    " to_regclass('distributionlog') IS NOT NULL, to_regclass('distributionlogspool') IS NOT NULL,"
    " coalesce(has_schema_privilege(current_schema(), 'CREATE'), false),"
    " coalesce(has_table_privilege(to_regclass('distributionlog'), 'INSERT'), false),"
    " coalesce(has_table_privilege(to_regclass('distributionlog'), 'SELECT'), false),"
    " coalesce(has_table_privilege(to_regclass('distributionlog'), 'DELETE'), false),"
    " coalesce(has_table_privilege(to_regclass('distributionlogspool'), 'SELECT'), false),"
    " coalesce(has_table_privilege(to_regclass('distributionlogspool'), 'INSERT'), false),"
    " coalesce(has_table_privilege(to_regclass('distributionlogspool'), 'UPDATE'), false)";
// clang-format on

}  // namespace

// Runs its checks in order (library, URI, then, when asked, connection and rights); a failure in
// any of the first four stages ends the run with that one error, while the rights checks add to
// each other, so an empty vector means nothing was found.
std::vector<probe_finding> probe_postgresql(const std::string& uri, bool connect, bool purges,
                                            clock::time_point until) {
  std::vector<probe_finding> found;
  std::string reason;
  const pq::api* pq = pq::library(reason);
  if (pq == nullptr) {
    found.push_back({true, reason + ": the module will not start"});
    return found;
  }
  const std::string shown = redacted_uri(uri);
  char* error = nullptr;
  // The URI is only parsed here, not used to connect, so a URI libpq rejects is caught even when
  // connect is false; the parsed options are not read, only freed.
  pq::conninfo_option* options = pq->conninfo_parse(libpq_uri(uri).c_str(), &error);
  if (options == nullptr) {
    std::string why = error != nullptr ? error : "out of memory";
    while (!why.empty() && (why.back() == '\n' || why.back() == '.')) why.pop_back();
    // libpq allocated the message, so it goes back through freemem; a null options with a null
    // message is reported as out of memory.
    if (error != nullptr) pq->freemem(error);
    found.push_back({true, "libpq does not accept the connection URI " + shown + ": " +
                               without_passwords(why, uri) + ": the module will not start"});
    return found;
  }
  pq->conninfo_free(options);
  // Without connect, an empty vector means libpq loaded and took the URI.
  if (!connect) return found;

  session db(*pq, libpq_uri(uri));
  if (!db.connect(until, reason)) {
    found.push_back({true, "cannot connect to " + shown + ": " + reason +
                               " (tried as this user: the workers' own .pgpass and environment "
                               "apply to them)"});
    return found;
  }
  std::unique_ptr<rows> r;
  // The query gives one row of eleven columns; after ok, r holds rows, because query turns a
  // result without rows into a failure.
  const outcome asked = db.query(rights_sql, {}, until, r);
  if (!asked.ok) {
    found.push_back({true, "cannot read the rights of the log's tables: " + asked.reason});
    return found;
  }
  const std::string role = r->text(0, 0);
  const std::string schema = r->text(0, 1);
  // PostgreSQL sends booleans as text "t" or "f"; a missing table makes to_regclass null, which
  // the coalesce calls turn into false.
  const auto yes = [&](int column) { return r->text(0, column) == "t"; };
  const bool has_log = yes(2), has_marks = yes(3), may_create = yes(4);
  // A missing table is an error only when the role lacks CREATE on the schema; when both tables
  // are missing, the message names only DistributionLog.
  if ((!has_log || !has_marks) && !may_create) {
    found.push_back(
        {true, std::string("the table ") + (has_log ? "DistributionLogSpool" : "DistributionLog") +
                   " does not exist and " + role + " may not create it in schema " + schema +
                   ": have its owner make the tables (see the farm page of the documentation)"});
  }
  if (has_log && (!yes(5) || !yes(6))) {
    found.push_back({true, role + " may not INSERT into and SELECT from DistributionLog: every "
                                  "row would wait in the spool"});
  }
  // DELETE is checked only when the settings purge, and its lack is a warning, not an error.
  if (has_log && purges && !yes(7)) {
    found.push_back({false, role + " may not DELETE from DistributionLog: expires purges nothing"});
  }
  if (has_marks && (!yes(8) || !yes(9) || !yes(10))) {
    found.push_back({true, role + " may not SELECT, INSERT and UPDATE DistributionLogSpool: rows "
                                  "spooled while the database was away would never be sent"});
  }
  return found;
}

}  // namespace distribution_log
}  // namespace ravlin
