// `kestrova telemetry on | off | status`: points the assistants' own telemetry at the agent's
// receiver, takes back exactly that, and says where each assistant stands.
#pragma once

#include <iosfwd>
#include <map>
#include <string>

#include "app/context.h"
#include "app/telemetry_port.h"

namespace kestrova::app {

// The variables `on` writes into Claude Code's settings ("env"), for this port and token. Prompt
// logging is never among them.
std::map<std::string, std::string> claude_telemetry_variables(int port, const std::string& token);

// 0 on success; 1 with one line on `err` when a settings file cannot be read, is not valid JSON
// (nothing is changed then) or cannot be written.
int run_telemetry(const AppContext& ctx, const std::string& action, std::ostream& out, std::ostream& err);

}  // namespace kestrova::app
