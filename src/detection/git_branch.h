// The git branch a folder is on, read from the repository's files: running git from the agent
// would cost a process per session and run whatever hooks and config the folder carries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrova::detection {

// The branch checked out in the working tree that holds `folder` ("main", "feature/x"); for a
// detached head, the commit's first 7 hex digits. Follows a ".git" file's "gitdir:" (worktrees,
// submodules). nullopt outside a working tree or when HEAD does not read.
std::optional<std::string> git_branch(const std::filesystem::path& folder);

}  // namespace kestrova::detection
