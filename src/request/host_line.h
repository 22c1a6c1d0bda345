// Lines for the host's error log. The library has no log of its own beyond
// the event log; a host such as httpd keeps what a library writes to
// standard error, and the prefix <N> (the syslog priority, as systemd and
// httpd's piped loggers read it) tells a host the line's level. Each line is
// written with one call, so lines of concurrent processes do not interleave.
// A successful start is a notice: httpd shows notices at every LogLevel,
// as it does its own "resuming normal operations".
#ifndef RAVLIN_REQUEST_HOST_LINE_H
#define RAVLIN_REQUEST_HOST_LINE_H

#include <string>

namespace ravlin {

enum class host_line { error = 3, warning = 4, notice = 5, info = 6 };

// Writes text as one line (line ends inside it become blanks); never fails.
void tell_host(host_line level, const std::string& text) noexcept;

}  // namespace ravlin

#endif
