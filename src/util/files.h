// Files the program writes for itself are replaced whole: a reader sees the old content or the
// new, never half of one.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace kestrova::util {

// Writes `content` to a temporary file beside `path` with `mode`, flushes it to disk and renames
// it over `path`. Throws std::system_error on failure, leaving `path` as it was.
void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

}  // namespace kestrova::util
