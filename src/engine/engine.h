// The distribution engine: the guard before a request executes and the
// mirroring after it succeeded. Each tells its outcome and the one row it
// owes the operation log.
#ifndef RAVLIN_ENGINE_ENGINE_H
#define RAVLIN_ENGINE_ENGINE_H

#include <cstdint>
#include <optional>
#include <string>

#include "request/context.h"
#include "settings/settings.h"

namespace ravlin {

// One row for the operation log, besides what the request's context tells.
// detail is the operating system's reason for a failure in its own words
// ("Permission denied"); empty on success and for refusals.
struct log_row {
  int32_t status_code;
  std::string message;
  std::string detail = std::string();
};

// What the guard or the mirroring decided, and the row it owes the log (none
// for a request that neither guards nor mirrors).
struct outcome {
  bool ok = true;
  std::optional<log_row> row;
};

// The guard: ok lets the request run; a refusal carries its row.
outcome guard(const settings& s, context& ctx);
// The mirroring: repeats a successful request's file-system effect in every
// target of its rule. Not ok when the request was not fit for replication or
// a target failed. The row is left to the caller, so that a thread acting as
// the request's user can write it once it is itself again.
outcome mirror(const settings& s, context& ctx);

// Whether mirror would act in the targets of a rule for this request: one of
// the five methods on an entry beneath a rule. Only such a request needs the
// identity of its user; mirror decides every other one without touching a
// file. The method is asked first, so a read costs one host lookup.
bool acts_in_targets(const settings& s, context& ctx);

// Writes the outcome's row, if any, and returns whether it was ok.
bool settle(context& ctx, const outcome& result);

// guard and mirror with their rows written at once.
bool check_permission(const settings& s, context& ctx);
bool replicate(const settings& s, context& ctx);

}  // namespace ravlin

#endif
