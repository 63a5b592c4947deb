// `kestrova monitor`: detection in the foreground, one line per recorded event.
#pragma once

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

// Blocks SIGINT and SIGTERM in the calling thread (and so in threads it starts later), so that
// run_monitor's waiting thread takes them; call it first thing. Returns the set.
sigset_t block_stop_signals();

// Blocks them as above and starts the one thread that takes them: the first SIGINT or SIGTERM
// requests a stop on the returned source.
std::stop_source stop_on_signals();

// Runs until SIGINT or SIGTERM (exit status 0), or fails with a one-line message on `err`.
int run_monitor(const AppContext& ctx, std::ostream& out, std::ostream& err);

}  // namespace kestrova::app
