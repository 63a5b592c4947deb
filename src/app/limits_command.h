// `kestrova limits [on | off | status] [--json]`: the plan limits' windows as last seen, and the
// switch that makes Claude Code's status line hand them over.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/context.h"

namespace kestrova::app {

struct LimitsOptions {
    std::string action;  // "", "on", "off", "status"
    bool json = false;
};

// `on` sets Claude Code's statusLine to `kestrova statusline`, keeping the user's own command
// (run by ours) and its other settings; `off` puts back exactly what was there. A settings file
// that is not valid JSON is refused untouched (status 1).
int run_limits(const AppContext& ctx, const LimitsOptions& options, std::ostream& out, std::ostream& err);

// One line per window seen ("Claude 5-hour: 42% · resets 14:05 · at this pace full at 13:40").
std::vector<std::string> limit_lines(const AppContext& ctx, std::ostream& err);

}  // namespace kestrova::app
