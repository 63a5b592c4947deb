// The conversation-day ledger: what each conversation in the assistants' own logs used on each
// local day, kept in the store. A sweep reads the logs of every day from the last completed sweep
// up to today, so runs the process table never saw (too short for a poll, or made while the
// agent was stopped) are counted too; days whose logs are later deleted keep their figures.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "recording/store.h"
#include "usage/prices.h"
#include "usage/shared_caches.h"
#include "usage/sweep_progress.h"
#include "usage/usage_cache.h"
#include "usage/usage_entry.h"
#include "util/lifecycle.h"

namespace kestrova::usage {

// Every report of the pinned usage tool (in the order of its help), with the name the catalogue
// gives the assistant: each is kept in the ledger.
struct LedgerTool {
    std::string_view slug;
    std::string_view tool;
};
inline constexpr std::array<LedgerTool, 18> LEDGER_TOOLS = {{
    {"claude", "Claude Code"},
    {"codex", "Codex CLI"},
    {"opencode", "OpenCode"},
    {"amp", "Amp"},
    {"droid", "Droid"},
    {"codebuff", "Codebuff"},
    {"hermes", "Hermes"},
    {"pi", "pi-agent"},
    {"goose", "Goose"},
    {"kilo", "Kilo"},
    {"copilot", "GitHub Copilot CLI"},
    {"gemini", "Gemini CLI"},
    {"antigravity", "Antigravity CLI"},
    {"kimi", "Kimi CLI"},
    {"qwen", "Qwen Code"},
    {"openclaw", "OpenClaw"},
    {"grok", "Grok Build CLI"},
    {"zcode", "ZCode"},
}};
bool is_ledger_slug(std::string_view slug);

// The display name of a slug's conversation: the surface its log names ("Claude Code Desktop",
// "Codex Desktop") or the terminal one.
std::string ledger_tool_name(const config::Settings& s, std::string_view slug, std::string_view conversation_id);

// One usage entry (a conversation's lifetime, as the usage tool reports it) cut into its local
// days by its own log: tokens per day as logged, the tool's cost apportioned by token weight.
// A conversation whose log cannot be split (no reader, unreadable, or figures the tool does not
// stand behind) is filed whole under the day of its last activity, so no token is counted twice.
// Days before `floor` are left out. A tool whose logs are not read here gets no rows from this:
// its days come from day-by-day listings (conversation_on_day).
std::vector<recording::LedgerRow> conversation_days(const config::Settings& s, const UsageEntry& entry,
                                                    std::string_view slug, const UserPrices& prices,
                                                    const std::string& floor = "");

// One conversation as the usage tool listed it for a single day (its part of that day alone).
std::optional<recording::LedgerRow> conversation_on_day(const config::Settings& s, const UsageEntry& entry,
                                                        std::string_view slug, const UserPrices& prices,
                                                        const std::string& day);

struct LedgerContext {
    const config::Settings& settings;
    std::optional<config::Environment> tool_environment = std::nullopt;
    SharedCaches* usage_services = nullptr;
};

// The first day a sweep may write: LEDGER_DAYS days back, today included.
std::string ledger_floor(const config::Settings& s, const std::string& today);

// Reads every conversation of `slug` with activity in [from, to] and writes its days (from
// `from` on). Returns the rows written; throws EnrichmentRunError when the tool fails.
std::size_t sweep_slug(const LedgerContext& ctx, recording::Store& store, std::string_view slug, const std::string& from,
                       const std::string& to);

struct SweepReport {
    std::size_t rows_written = 0;
    std::vector<std::string> swept;    // slugs read this time
    std::vector<std::string> skipped;  // slugs whose logs had not changed, or that have none here
    std::vector<std::string> failed;   // slugs whose tool failed (tried again next sweep)
};

// Keeps the ledger up to date: each sweep brings every slug from its last completed day (on the
// first run, ledger_floor) up to today. A slug whose log files are unchanged since this sweeper
// last swept it today is skipped without running the tool, and of a changed slug only the
// conversations whose reported figures moved are re-read. One sweeper per writer thread.
class LedgerSweeper {
public:
    explicit LedgerSweeper(LedgerContext ctx) : ctx_(std::move(ctx)) {}
    SweepReport sweep(recording::Store& store, const std::string& today);

    // Told how much of the logs a sweep has read, when it is the first (some slug read has no
    // completed day yet) or reads BIG_SWEEP_BYTES or more: at its start, as it goes, and at its
    // end (read == total). Called on the sweeping thread.
    using Progress = std::function<void(const SweepProgress&, bool first)>;
    void on_progress(Progress p) { progress_ = std::move(p); }

private:
    struct SlugState {
        std::string day;
        std::optional<Fingerprint> fingerprint;
        std::map<std::string, std::string> signatures;  // conversation id to its entry as last read
    };
    LedgerContext ctx_;
    std::map<std::string, SlugState> state_;
    Progress progress_;
};

}  // namespace kestrova::usage

namespace kestrova::usage {

// The sweeps on a thread of their own ("kestrova-ledger"), so a usage tool run never holds up
// detection. Requests that come while a sweep runs fold into one more sweep after it.
class LedgerService {
public:
    // Opens its own store on `db_path` at the first sweep.
    LedgerService(LedgerContext ctx, std::string db_path);
    ~LedgerService();  // stops
    LedgerService(const LedgerService&) = delete;
    LedgerService& operator=(const LedgerService&) = delete;

    void request_sweep();
    // Waits for the sweep in progress (its tool runs have time limits) and ends the thread.
    void stop();
    void request_stop() { job_.request_stop(); }
    void join() { job_.join(); }
    // Completed sweeps so far; for tests.
    std::size_t sweeps() const;
    // Running once its thread waits for work and while sweeps succeed; failing, with the first
    // failure's reason, while they fail; stopped once asked.
    util::ServiceStatus status() const { return job_.status(); }

private:
    void loop(std::stop_token halt, util::Service& self);

    LedgerSweeper sweeper_;  // the thread's only
    const std::string db_path_;
    const std::string progress_path_;  // written by the thread only
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    bool requested_ = false;   // guarded by mutex_
    std::size_t sweeps_ = 0;   // guarded by mutex_
    util::Service job_;        // last: started once the members it uses exist
};

}  // namespace kestrova::usage
