// The agent's figures for Prometheus: cost and tokens since the ledger began, open sessions, and
// the agent's own state, in the text exposition format.
#pragma once

#include <string>

#include "detection/detectors/catalogue.h"
#include "recording/store.h"

namespace kestrova::reporting {

struct AgentState {
    bool detection_running = false;
    bool dashboard_running = true;  // it is answering this
};

// Tools are named as the views name them ("Claude Code CLI"); series per usage report carry its
// `slug` too. Every tool of `known` has its series, at 0 when it has no usage or no open session.
std::string metrics_text(recording::Store& store, const AgentState& state,
                         const detection::DetectorMap& known = {});

}  // namespace kestrova::reporting
