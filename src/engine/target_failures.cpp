// One small map under a lock: written only when a mirror fails, read only by
// the health answer, so it never stands in the way of a mirror that works.
#include "engine/target_failures.h"

#include <map>
#include <mutex>

namespace ravlin {

namespace {

// The targets are the settings' own, so the map holds at most one entry
// per configured target.
std::mutex failures_lock;
std::map<std::string, target_failure>& failures() {
  static std::map<std::string, target_failure> by_target;
  return by_target;
}

}  // namespace

void note_target_failure(const std::string& target, const std::string& text) noexcept {
  try {
    target_failure failure{std::time(nullptr), text};
    const std::lock_guard<std::mutex> hold(failures_lock);
    failures()[target] = std::move(failure);
  } catch (...) {
    // Out of memory: the row in the operation log still tells.
  }
}

std::optional<target_failure> last_target_failure(const std::string& target) {
  const std::lock_guard<std::mutex> hold(failures_lock);
  const auto found = failures().find(target);
  if (found == failures().end()) return std::nullopt;
  return found->second;
}

}  // namespace ravlin
