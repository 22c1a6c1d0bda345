// The last failed mirror of each target, as this process saw it: what the
// health answer tells a monitor besides the target's state now. Kept in
// memory only; a restart forgets it (the operation log keeps every row).
#ifndef RAVLIN_ENGINE_TARGET_FAILURES_H
#define RAVLIN_ENGINE_TARGET_FAILURES_H

#include <ctime>
#include <optional>
#include <string>

namespace ravlin {

struct target_failure {
  std::time_t when = 0;
  std::string text;  // the row's message for that target
};

// Records a failure of a mirror into target (the path as the settings name
// it). Never throws: a monitor's note must not fail a request.
void note_target_failure(const std::string& target, const std::string& text) noexcept;

// The last failure recorded for target, if any.
std::optional<target_failure> last_target_failure(const std::string& target);

}  // namespace ravlin

#endif
