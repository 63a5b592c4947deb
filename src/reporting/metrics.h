// The agent's figures for Prometheus: cost and tokens since the ledger began, open sessions, and
// the agent's own state, in the text exposition format.
#pragma once

#include <string>

#include "recording/store.h"

namespace kestrova::reporting {

struct AgentState {
    bool detection_running = false;
    bool dashboard_running = true;  // it is answering this
};

std::string metrics_text(recording::Store& store, const AgentState& state);

}  // namespace kestrova::reporting
