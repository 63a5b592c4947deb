// Everything the program keeps in its data folder is its user's alone: another account on the
// machine must not read the database, the log, the device token or the views of the assistants'
// conversation logs (a hard link ignores the private folder its original sits in).
#pragma once

#include <filesystem>
#include <vector>

namespace kestrova::platform {

// New files owner-only (0600) and folders 0700, for this process and its children.
void owner_only_umask();

// Takes group and other access away from what the program keeps beside its database `db_path`:
// the database and its companion files, the log, the credentials, the engine lock, the usage
// tool's config, the telemetry token and settings record, the budget alerts told, the agent's
// status file, the browser spool, and every folder under the views folder (folders only: the
// files there are links to the assistants' own logs, whose modes are theirs). The folder itself
// is narrowed only when nothing else lives in it: a database placed in a shared folder leaves
// that folder, and everything not ours in it, alone. Returns the paths it changed.
std::vector<std::filesystem::path> make_private(const std::filesystem::path& db_path);

}  // namespace kestrova::platform
