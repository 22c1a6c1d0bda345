// status: what one call of the file layer came to. Either ok, or what
// failed: the Windows error code (what callers branch on, and what the
// module's messages are built for), the operating system's own error number
// behind it (errno on POSIX, GetLastError on Windows; 0 when the layer
// itself refused, such as a link where a folder should be), and the path it
// concerns. reason() gives the failure in the system's own words ("Permission
// denied", "No space left on device"), for the log's detail and the error
// log; no caller between the system call and the report drops it.
//
// Cheap to pass when ok: nothing is allocated.
#ifndef RAVLIN_PLATFORM_STATUS_H
#define RAVLIN_PLATFORM_STATUS_H

#include <string>
#include <utility>

#include "platform/win_types.h"

namespace ravlin_platform {

class status {
 public:
  status() noexcept = default;

  static status success() noexcept { return status(); }
  // A failure the system reported: code as the layer reports it, os_error
  // the system's number (errno on POSIX, the Win32 code on Windows).
  static status failure(DWORD code, int os_error, std::string path) {
    return status(code, os_error, nullptr, std::move(path));
  }
  // A refusal of the layer's own, in its own words (a static text).
  static status refusal(DWORD code, const char* words, std::string path) {
    return status(code, 0, words, std::move(path));
  }
#ifndef _WIN32
  // The failure errno error tells, as a Windows code.
  static status from_errno(int error, std::string path);
#else
  // The failure the thread's last error tells (GetLastError).
  static status from_last_error(std::string path);
#endif

  bool ok() const noexcept { return code_ == ERROR_SUCCESS; }
  // ERROR_SUCCESS when ok.
  DWORD code() const noexcept { return code_; }
  int os_error() const noexcept { return os_error_; }
  const std::string& path() const noexcept { return path_; }

  // The failure in the system's words ("" when ok).
  std::string reason() const;
  // The path and the reason, "path: reason" ("" when ok).
  std::string to_string() const;

  // The same failure, said of another path (a display path for messages).
  status with_path(std::string path) const {
    status s = *this;
    s.path_ = std::move(path);
    return s;
  }

 private:
  status(DWORD code, int os_error, const char* words, std::string path)
      : code_(code), os_error_(os_error), words_(words), path_(std::move(path)) {}

  DWORD code_ = ERROR_SUCCESS;
  int os_error_ = 0;
  const char* words_ = nullptr;
  std::string path_;
};

// The system's text for its error number (strerror; FormatMessage on
// Windows), without a trailing period or line break.
std::string system_error_text(int os_error);

}  // namespace ravlin_platform

#endif
