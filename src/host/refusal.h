// The answer to a refused request, and the row of a request refused because
// there is no identity to mirror it as.
#ifndef RAVLIN_HOST_REFUSAL_H
#define RAVLIN_HOST_REFUSAL_H

#include <string>

#include "engine/engine.h"
#include "platform/winapi.h"
#include "request/context.h"
#include "request/server_api.h"
#include "settings/settings.h"

namespace ravlin {

// An answer the module gives itself: its status line text, its header
// block (ending with the blank line) and its body.
struct module_answer {
  std::string status;
  std::string headers;
  std::string body;
};

// The module's historic refusal: "500 Internal Server Error" with an empty
// body. Also the answer to every failure that is not a refusal (a failed
// mirror, an unexpected error), whatever the settings choose.
module_answer failure_answer();

// The answer to a request the guard (or the missing identity) refused: the
// failure answer, unless the settings choose 403, which clients take for a
// refusal and do not retry; its body is one line naming the rule and why.
module_answer refusal_for(const settings& s, context& ctx, const outcome& refused);

// The row of a request that would be mirrored but has no identity to be
// mirrored as (error: why the host gave no token; ERROR_NONE_MAPPED: the
// user has no local account). Its code is the method's mirror failure.
outcome no_identity(context& ctx, server_api& api, DWORD error);

}  // namespace ravlin

#endif
