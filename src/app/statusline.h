// `kestrova statusline [--spool FILE] [--command CMD]`: Claude Code's status line command once
// `kestrova limits on` has set it. It reads the object Claude Code hands a status line on
// standard input, gives the plan-limit snapshots in it to the agent through the spool file
// (nothing else of the object is kept), then runs the user's own status line command with the
// same input and prints its output, or prints a short line of its own. It always exits 0: a
// status line must never break.
#pragma once

namespace kestrova::app {

// The arguments after "statusline".
int run_statusline(int argc, char** argv);

}  // namespace kestrova::app
