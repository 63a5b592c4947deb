// Runs a real assistant's command line against an ApiStandin: one-shot with standard input
// closed, or an interactive session typed into a pseudo-terminal. The child gets exactly the
// environment it is given, built from base_environment: nothing inherited that could point it
// at a real service.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/api_standin.h"

namespace kestrova::testing::cli {

using Environment = std::map<std::string, std::string>;

struct Program {
    std::vector<std::string> argv;  // argv[0] is a full path
    std::filesystem::path cwd;
    Environment env;  // the whole environment
};

// What every assistant starts from: HOME, the XDG folders and TMPDIR inside `home` (made
// here), a PATH of `node_bin` (when given) and the system's folders, every proxy variable
// pointing at a closed local port (so anything that still tries a real host fails at once),
// and the generic do-not-track switch. The caller adds the tool's own settings.
Environment base_environment(const std::filesystem::path& home, const std::filesystem::path& node_bin = {});

struct Run {
    int exit_code = -1;  // -1 when it was killed
    bool timed_out = false;
    std::string output;  // stdout and stderr, or everything drawn on the terminal
    std::chrono::milliseconds took{0};
    // Interactive only: the stand-in's answer count once each typed prompt had settled.
    std::vector<std::size_t> answered_after_turn;
    // Interactive only: whether the leave command ended it (else it was signalled).
    bool left = false;
    // Why it gave up, when it did.
    std::string stuck;
};

// Runs `program` with standard input on /dev/null until it ends; after `limit` its process
// group is killed.
Run run_once(const Program& program, std::chrono::milliseconds limit = std::chrono::seconds(60));

struct Dialog {
    // Text drawn once the input box is ready (empty: wait only for the drawing to settle).
    std::string ready_mark;
    // Questions it may ask before it is ready (a folder-trust dialog): once the text is shown,
    // the keys are sent, once each.
    std::vector<std::pair<std::string, std::string>> answers;
    std::vector<std::string> prompts;
    // Typed like a prompt at the end; control keys ("\x04") are sent as they are.
    std::string leave = "/exit";
    // Quiet for this long (no new answer, nothing drawn) counts as the turn being done.
    std::chrono::milliseconds quiet{1500};
    // The session lasts at least this long: the prompts after the first are spread over it,
    // and it is left only once it has passed.
    std::chrono::milliseconds at_least{0};
};

// Starts `program` in a 40x120 pseudo-terminal, types each prompt (then Enter on its own) once
// the terminal shows it, waits until the stand-in has answered and the tool has gone quiet,
// then types `leave`. A tool that does not end after that gets Ctrl-C, then SIGTERM, then
// SIGKILL. Replies to the terminal queries TUIs send at start (cursor position, device
// attributes). On timeout the process group is killed.
Run run_dialog(const Program& program, const ApiStandin& api, const Dialog& dialog,
               std::chrono::milliseconds limit = std::chrono::seconds(150));

// Terminal output with escape sequences removed, for failure messages.
std::string plain_text(const std::string& screen);

// The last `n` characters of `text`, for failure messages.
std::string tail(const std::string& text, std::size_t n = 4000);

}  // namespace kestrova::testing::cli
