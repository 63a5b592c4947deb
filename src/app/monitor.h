// `kestrova monitor`: detection in the foreground, one line per recorded event.
#pragma once

#include <chrono>

#include <signal.h>

#include <iosfwd>
#include <stop_token>
#include <string>

#include "app/context.h"
#include "recording/events.h"

namespace kestrova::app {

// The line printed for one event: time, event, tool, pid and the redacted command.
std::string event_line(const recording::Event& event);

// The line printed when a row's enrichment status changes: id, tool, status, tokens, cost.
std::string enrichment_line(const recording::SessionRow& row);

// How long a stop may take once asked for; then the process ends at once. Unfinished work stays
// queued in the database for the next start.
inline constexpr std::chrono::seconds STOP_GRACE{10};

// Runs until SIGINT or SIGTERM (exit status 0; a second one, or STOP_GRACE after the first, ends
// it at once), or fails with a one-line message on `err`.
int run_monitor(const AppContext& ctx, std::ostream& out, std::ostream& err);

}  // namespace kestrova::app
