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
// `slug` and `model` (a conversation-day's models, "a,b" as the views group them) too. Every tool
// of `known` has its series (under model ""), at 0 when it has no usage or no open session.
// kestrova_day_cost_dollars{day} holds each of the last 31 local days as the ledger says now.
std::string metrics_text(recording::Store& store, const AgentState& state,
                         const detection::DetectorMap& known = {});

}  // namespace kestrova::reporting
