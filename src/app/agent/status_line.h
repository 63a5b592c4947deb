// The agent's status lines in words: "Detection: failing (database is locked) since 14:02".
#pragma once

#include <chrono>
#include <string>

#include "util/lifecycle.h"
#include "util/text.h"

namespace kestrova::app::agent {

using util::Service;
using util::ServiceState;
using util::ServiceStatus;

// "Detection: failing (database is locked) since 14:02": the status's own line, else `label`
// and the generic words for its state.
std::string status_line(const std::string& label, const ServiceStatus& status);

// "14:02": a moment as local hours and minutes.
std::string local_hh_mm(std::chrono::system_clock::time_point t);

using util::first_line;

}  // namespace kestrova::app::agent
