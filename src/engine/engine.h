// The distribution engine: the guard before a request executes and the
// mirroring after it succeeded. Both write their outcome to the operation log.
#ifndef RAVLIN_ENGINE_ENGINE_H
#define RAVLIN_ENGINE_ENGINE_H

#include "request/context.h"
#include "settings/settings.h"

namespace ravlin {

// True lets the request run; false refuses it (the refusal is logged).
bool check_permission(const settings& s, context& ctx);
// Repeats a successful request's file-system effect in every target of its
// rule and logs one row. False when the request was not fit for replication
// or a target failed.
bool replicate(const settings& s, context& ctx);

}  // namespace ravlin

#endif
