// The Windows side of status: the thread's last error and its text.
#include <windows.h>

#include "platform/status.h"

namespace ravlin_platform {

status status::from_last_error(std::string path) {
  const DWORD code = GetLastError();
  return failure(code, static_cast<int>(code), std::move(path));
}

std::string system_error_text(int os_error) {
  char buffer[512];
  // English first, as the log's other texts are; else the system's language.
  DWORD length = 0;
  for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT)}, DWORD{0}}) {
    length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            static_cast<DWORD>(os_error), language, buffer, sizeof buffer, nullptr);
    if (length != 0) break;
  }
  std::string text(buffer, length);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(os_error) : text;
}

}  // namespace ravlin_platform
