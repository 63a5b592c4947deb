// Runs the real Claude Code CLI against an ApiStandin: one-shot `claude -p`, or an
// interactive session typed into a pseudo-terminal. The child gets a small, fixed environment
// (nothing inherited that could point it at a real service) plus the caller's additions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/api_standin.h"
#include "support/assistant_cli.h"

namespace kestrova::testing::claude {

// Longer than 20 characters, so the approval the CLI stores (the last 20) differs from the key.
inline constexpr const char* kDummyApiKey = "sk-ant-api03-kestrova-standin-key-0123456789";

// The CLI binary, or "" when it is not installed (scripts/setup installs it).
std::string cli_path();

struct CliOptions {
    std::filesystem::path home;
    std::filesystem::path cwd;
    std::string api_key = kDummyApiKey;
    // Added to the child's environment, replacing a default of the same name.
    std::map<std::string, std::string> env;
};

// Merges into HOME/.claude.json what keeps the first-run dialogs away: onboarding and theme,
// trust in `cwd`, and approval of `api_key`. The run functions call it themselves.
void seed_home(const CliOptions& opt);

// Writes HOME/.claude/settings.json holding just {"env": env}.
void write_settings_env(const std::filesystem::path& home, const std::map<std::string, std::string>& env);

// The whole environment a run gets.
std::map<std::string, std::string> environment(const ApiStandin& api, const CliOptions& opt);

using CliRun = cli::Run;

// `claude -p PROMPT`, stdin closed.
CliRun run_print(const ApiStandin& api, const CliOptions& opt, const std::string& prompt,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));

// Starts `claude` in a pseudo-terminal, types each prompt (one line each) and waits until the stand-in has
// answered it and the CLI has gone quiet, then leaves with /exit. On timeout the process
// group is killed.
CliRun run_interactive(const ApiStandin& api, const CliOptions& opt, const std::vector<std::string>& prompts,
                       std::chrono::milliseconds limit = std::chrono::seconds(120));

using cli::plain_text;

}  // namespace kestrova::testing::claude

// Fails the test when the CLI is missing, or skips it when KESTROVA_ALLOW_SKIP is set.
#define KESTROVA_REQUIRE_CLAUDE_CLI()                                                                    \
    do {                                                                                                 \
        if (::kestrova::testing::claude::cli_path().empty()) {                                           \
            if (std::getenv("KESTROVA_ALLOW_SKIP"))                                                      \
                GTEST_SKIP() << "Claude Code CLI not installed; run scripts/setup";                      \
            FAIL() << "Claude Code CLI not installed (packaging/vendor/node_modules/.bin/claude); run "   \
                      "scripts/setup, or set KESTROVA_ALLOW_SKIP=1 to skip";                             \
        }                                                                                                \
    } while (0)
