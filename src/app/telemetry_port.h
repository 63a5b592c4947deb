// Where the agent's telemetry receiver listens: a port of this user's choosing, kept by
// `telemetry on` in telemetry-settings.json beside the database, unless a setting names one.
#pragma once

#include "config/settings.h"

namespace kestrova::app {

// The port `telemetry on` chose, or 0 when it chose none.
int chosen_receiver_port(const config::Settings& s);

// KESTROVA_TELEMETRY_PORT when set (0: off), else the chosen port, else the default.
int receiver_port(const config::Settings& s);

}  // namespace kestrova::app
