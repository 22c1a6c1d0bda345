// entry: one row of the operation log, as every part of the log hands it on.
#ifndef RAVLIN_OPLOG_ENTRY_H
#define RAVLIN_OPLOG_ENTRY_H

#include <cstdint>
#include <string>

namespace ravlin {
namespace distribution_log {

// date is empty for a row that takes the time of its insertion.
struct entry {
  std::string date;
  std::string client_ip;
  std::string method;
  std::string uri;
  int32_t http_status = 0;
  int32_t status_code = 0;
  std::string message;
  // Who, where to, on which server and why (empty where not known).
  std::string user_name;    // the authenticated user as the server saw it
  std::string destination;  // COPY and MOVE: the destination's path
  std::string server;       // the front-end that wrote the row
  std::string detail;       // the operating system's reason for a failure
};

}  // namespace distribution_log
}  // namespace ravlin

#endif
