// probe: what would keep a PostgreSQL log from working, told before the
// server starts with it (ravlin-check): libpq, the URI, and on request a
// connection with the rights it needs.
#ifndef RAVLIN_OPLOG_POSTGRESQL_PROBE_H
#define RAVLIN_OPLOG_POSTGRESQL_PROBE_H

#include <string>
#include <vector>

#include "oplog/store.h"

namespace ravlin {
namespace distribution_log {

struct probe_finding {
  bool error;  // the log cannot work; otherwise it works with less
  std::string text;
};

// Whether libpq loads and accepts uri; connect: also connects (as this
// process: its own .pgpass and environment apply) and looks at the tables
// and the rights on them. purges: the settings purge old rows, which needs
// DELETE. Every text is free of the URI's passwords.
std::vector<probe_finding> probe_postgresql(const std::string& uri, bool connect, bool purges,
                                            clock::time_point until);

}  // namespace distribution_log
}  // namespace ravlin

#endif
