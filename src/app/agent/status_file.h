// The running agent's status lines in a small file beside the database, so `kestrova status`
// in another process shows what the agent's menu shows. The file names its writer (pid and
// start time): lines left by an agent that died are not taken for a running one's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"

namespace kestrova::app::agent {

// "agent-status.json" in the database's folder.
std::filesystem::path status_file_path(const config::Settings& s);

// Writes `lines` as this process's (in place, so a full disk does not stop it); no lines
// removes the file when it is still this process's. Never throws: a status
// that cannot be written is logged once and the agent runs on.
void write_status_file(const std::filesystem::path& path, const std::vector<std::string>& lines);

// The lines of the file when the process that wrote them is still running; else absent.
std::optional<std::vector<std::string>> read_live_status(const std::filesystem::path& path);

}  // namespace kestrova::app::agent
