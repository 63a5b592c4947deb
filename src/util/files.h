// Files the program writes for itself are replaced whole: a reader sees the old content or the
// new, never half of one.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace kestrova::util {

// Writes `content` to a temporary file beside `path` with exactly `mode`, flushes it to disk,
// renames it over `path` and flushes the folder, so the new name survives a crash too. Makes
// the folder when missing. Throws std::system_error on failure, leaving `path` as it was.
void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

// The running program's own file; empty when the system does not say.
std::filesystem::path executable_path();

}  // namespace kestrova::util
