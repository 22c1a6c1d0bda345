// One line for the host's error log.
#include "request/host_line.h"

#include <cstdio>

namespace ravlin {

void tell_host(host_line level, const std::string& text) noexcept {
  try {
    std::string line = "<" + std::to_string(static_cast<int>(level)) + ">" + text;
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Out of memory: the event log still has the report.
  }
}

}  // namespace ravlin
