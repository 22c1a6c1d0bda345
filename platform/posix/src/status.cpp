// The POSIX side of status: errno and its text.
#include <string.h>

#include "platform/status.h"
#include "win_errors.h"

namespace ravlin_platform {

status status::from_errno(int error, std::string path) {
  return failure(win_error(error), error, std::move(path));
}

std::string system_error_text(int os_error) {
  char buffer[256];
  // The GNU strerror_r, which returns the text (in buffer or a static one).
  return ::strerror_r(os_error, buffer, sizeof buffer);
}

}  // namespace ravlin_platform
