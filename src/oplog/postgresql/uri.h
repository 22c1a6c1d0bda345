// uri: the connection URI of a PostgreSQL log, as the settings give it
// (postgresql://user@host:port/dbname?param=value...), read only as far
// as the log needs: to tell it from a SQLite path, and to show it without
// its passwords. libpq itself reads everything else.
#ifndef RAVLIN_OPLOG_POSTGRESQL_URI_H
#define RAVLIN_OPLOG_POSTGRESQL_URI_H

#include <string>

namespace ravlin {
namespace distribution_log {

// Whether src names a PostgreSQL database: it begins with postgresql:// or
// postgres:// (the scheme in any letter case).
bool is_postgresql_uri(const std::string& src);

// src with its scheme in lower case, which is how libpq knows a URI.
std::string libpq_uri(const std::string& src);

// src as it may be shown in a log line, an answer or a report: the
// password of its user part and the values of its password and sslpassword
// parameters replaced by "***". Anything that is not a PostgreSQL URI comes
// back unchanged.
std::string redacted_uri(const std::string& src);

// text with every password that src carries (as written, and decoded)
// replaced by "***": for messages that may quote a part of the URI.
std::string without_passwords(std::string text, const std::string& src);

}  // namespace distribution_log
}  // namespace ravlin

#endif
