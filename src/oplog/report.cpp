// The log's reports.
#include "oplog/report.h"

#include "request/host_line.h"

namespace ravlin {
namespace distribution_log {

// Each call registers the source anew and deregisters it after its one event, so no event-log
// handle outlives the call.
void report(const std::string& source, WORD type, DWORD id, const std::string& text) {
  HANDLE events = RegisterEventSourceA(nullptr, source.c_str());
  if (events != nullptr) {
    LPCSTR strings[1] = {text.c_str()};
    ReportEventA(events, type, 0, id, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(events);
  }
  // The host line is written even when the event log could not be reached; every type other than
  // error or warning goes out as info.
  tell_host(type == EVENTLOG_ERROR_TYPE     ? host_line::error
            : type == EVENTLOG_WARNING_TYPE ? host_line::warning
                                            : host_line::info,
            text);
}

}  // namespace distribution_log
}  // namespace ravlin
