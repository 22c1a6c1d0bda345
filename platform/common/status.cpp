// What both implementations share of status; see platform/status.h.
#include "platform/status.h"

namespace ravlin_platform {

std::string status::reason() const {
  if (ok()) return std::string();
  if (words_ != nullptr) return words_;
#ifdef _WIN32
  // Windows has a text for every code, also for those the layer sets itself.
  return system_error_text(os_error_ != 0 ? os_error_ : static_cast<int>(code_));
#else
  if (os_error_ != 0) return system_error_text(os_error_);
  return "error " + std::to_string(code_);
#endif
}

std::string status::to_string() const {
  if (ok()) return std::string();
  return path_.empty() ? reason() : path_ + ": " + reason();
}

}  // namespace ravlin_platform
