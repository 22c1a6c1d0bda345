// The engine's outcomes written to the operation log as they are decided.
#include "engine/engine.h"
#include "oplog/distribution_log.h"

namespace ravlin {

bool settle(context& ctx, const outcome& result) {
  if (result.row) {
    distribution_log::append(ctx, result.row->status_code, result.row->message, result.row->detail);
  }
  return result.ok;
}

bool check_permission(const settings& s, context& ctx) { return settle(ctx, guard(s, ctx)); }

bool replicate(const settings& s, context& ctx) { return settle(ctx, mirror(s, ctx)); }

}  // namespace ravlin
