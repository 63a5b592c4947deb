// Child processes run from an argument vector (never through a shell), with captured output
// and a time limit. A run leaves no process behind: the child gets its own process group, and
// whatever is left in that group when the child ends or times out is killed.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::platform {

using Environment = std::map<std::string, std::string>;

struct SubprocessOptions {
    // nullopt: wait as long as the child runs.
    std::optional<double> timeout_seconds;
    // Replaces the child's whole environment; nullopt: the child inherits ours. A program
    // name without "/" is looked up on this environment's PATH.
    std::optional<Environment> environment;
    // Set on top of the child's environment (ours or `environment`), replacing same-named ones.
    Environment extra_environment;
    // nullopt: our own working folder.
    std::optional<std::string> working_directory;
    // Per stream; output past this is read and dropped so the child never blocks on a full pipe.
    std::size_t max_output_bytes = 64 * 1024 * 1024;
    // Given to the child on standard input (at most 64 KiB, so a secret never has to travel as
    // an argument); nullopt: standard input is /dev/null.
    std::optional<std::string> input;
};

struct SubprocessResult {
    // The exit status, or minus the signal number when a signal ended the child.
    int exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

// The child could not be started.
class SubprocessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The child ran past its time limit; it and its process group were killed and reaped.
class SubprocessTimeout : public SubprocessError {
public:
    using SubprocessError::SubprocessError;
};

// Runs argv[0] with the arguments that follow, standard input from `input` or /dev/null. Throws
// SubprocessError when it cannot start, SubprocessTimeout past the limit. A non-zero exit is
// not an error here: the caller reads exit_code.
SubprocessResult run_subprocess(const std::vector<std::string>& argv, const SubprocessOptions& options = {});

// The full path of an executable file named `name` on `search_path` (a PATH value; nullopt:
// this process's PATH), or nullopt. A name holding "/" is returned as is when executable.
std::optional<std::string> find_executable(const std::string& name,
                                           const std::optional<std::string>& search_path = std::nullopt);

}  // namespace kestrova::platform
