// Everything the program keeps in its data folder is its user's alone: another account on the
// machine must not read the database, the log, the device token or the views of the assistants'
// conversation logs (a hard link ignores the private folder its original sits in).
#pragma once

#include <filesystem>
#include <vector>

namespace kestrova::platform {

// New files owner-only (0600) and folders 0700, for this process and its children.
void owner_only_umask();

// Takes group and other access away from `data_dir`, the files directly in it, and every folder
// under its views folder (folders only: the files there are links to the assistants' own logs,
// whose modes are theirs). Returns the paths it changed; a missing folder changes nothing.
std::vector<std::filesystem::path> make_private(const std::filesystem::path& data_dir);

}  // namespace kestrova::platform
