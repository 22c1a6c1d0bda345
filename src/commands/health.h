// command=health: the module's state for monitoring (check_http, a load
// balancer's probe, Prometheus' blackbox exporter), as JSON: each rule and
// target as the worker finds it now, the operation log's state and the
// last failed mirror of each target. It answers also while the log is not
// open, which every other command does not.
#ifndef RAVLIN_COMMANDS_HEALTH_H
#define RAVLIN_COMMANDS_HEALTH_H

#include <string>

#include "settings/settings.h"

namespace ravlin {

struct health_answer {
  bool healthy = true;  // 200 when true, 503 otherwise
  std::string body;     // the JSON document
};

// Looks at every target (it creates and removes one probe folder in each,
// under a name mirrors and ravlin-sync pass over) and at the log.
health_answer command_health(const settings& s);

// text as the contents of a JSON string: quotes, backslashes and control
// characters escaped; bytes that are not well-formed UTF-8 become U+FFFD.
std::string json_escape(const std::string& text);

}  // namespace ravlin

#endif
