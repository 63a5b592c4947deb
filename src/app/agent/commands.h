// The agent's commands: `kestrova` (or `kestrova agent`), `kestrova status`,
// `kestrova autostart on|off|status` and `kestrova open`.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "app/context.h"

namespace kestrova::app::agent {

// Size at which kestrova.log is moved aside, and how many old files are kept.
inline constexpr std::size_t LOG_MAX_BYTES = 1024 * 1024;
inline constexpr int LOG_KEEP = 3;

// "kestrova.log" in the database's folder.
std::string agent_log_path(const config::Settings& s);

// Runs the agent until "Quit Kestrova" (or SIGTERM/SIGINT, which the caller has blocked in every
// thread beforehand, see block_stop_signals). With `graphical`, a tray icon when this build has
// one and the desktop takes it; otherwise the status lines go to `out`.
int run_agent(const AppContext& ctx, bool graphical, std::ostream& out, std::ostream& err);

// The menu's three status lines as the running agent shows them: the summary from the
// database, detection from the engine lock's holder, the dashboard from a request to its port.
// The plan limits' lines `kestrova status` prints (none before any was seen).
std::vector<std::string> limit_status_lines(const config::Settings& s);
int run_status(const AppContext& ctx, std::ostream& out);

// "on", "off" or "status" (prints "on" or "off" and the file's path).
int run_autostart(const AppContext& ctx, const std::string& action, std::ostream& out, std::ostream& err);

// What "Open Dashboard" does; a started pairing is waited for.
int run_open(const AppContext& ctx, std::ostream& out, std::ostream& err);

// The dashboard line of run_status: an HTTP request to host:port with a short time-out.
std::string dashboard_probe_text(const std::string& host, int port);
// The network line of run_status: what leaves the machine and when (the upload, when paired;
// the usage tool never fetches prices).
std::string network_text(const config::Settings& s);
// The telemetry line of run_status without an agent: off, another user's port, or not running.
std::string telemetry_probe_text(int port);
// The detection line of run_status: whether a process holds the engine lock of `db_path`.
std::string detection_probe_text(const std::string& db_path);

}  // namespace kestrova::app::agent
