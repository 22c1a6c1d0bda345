// report: how the log tells the administrator of itself, to the event log
// and the host's error log alike.
#ifndef RAVLIN_OPLOG_REPORT_H
#define RAVLIN_OPLOG_REPORT_H

#include <string>

#include "platform/winapi.h"

namespace ravlin {
namespace distribution_log {

// Event IDs of the log's reports.
enum log_event : DWORD {
  rows_spooled = 21,
  rows_held = 22,
  spool_written = 23,
  held_rows_written = 24,
  spool_lines_skipped = 25,
  spool_not_emptied = 26,
  database_unreachable = 27,
};

// type: EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE or
// EVENTLOG_INFORMATION_TYPE, which set the host line's level too.
void report(const std::string& source, WORD type, DWORD id, const std::string& text);

}  // namespace distribution_log
}  // namespace ravlin

#endif
