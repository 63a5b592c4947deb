// Plan limits: the 5-hour and weekly windows the assistants' subscriptions meter, as the
// assistants hand them out. From a window's snapshots: how full it is now, when it resets, and
// when it fills at the pace of the last half hour, or that it will not before it resets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/store.h"
#include "util/json_text.h"

namespace kestrova::limits {

using recording::LimitSnapshot;

inline constexpr const char* FIVE_HOUR = "five_hour";
inline constexpr const char* SEVEN_DAY = "seven_day";

// The window a length in minutes names: 300 the 5-hour one, 10080 the week; nullopt otherwise.
std::optional<std::string> window_of_minutes(std::int64_t minutes);
// The window's length in seconds (0 for an unknown name).
std::int64_t window_seconds(std::string_view window);

// The pace is measured over this much time before now.
inline constexpr std::int64_t PACE_SECONDS = 30 * 60;
// Less history than this gives no pace.
inline constexpr std::int64_t MIN_PACE_SECONDS = 5 * 60;

struct LimitView {
    std::string tool, window;
    double used_percent = 0;                // 0 once the window has reset
    std::optional<std::int64_t> resets_at;  // absent once reset, or when never said
    bool reset = false;                     // the last snapshot's window has ended
    std::optional<std::string> plan;
    std::int64_t observed_at = 0;           // the latest snapshot
    std::optional<double> pace_per_hour;    // percent per hour over the last half hour
    // When it reaches 100 % at that pace, when that comes before the reset (or it is full now).
    std::optional<std::int64_t> full_at;

    // Fills at least 30 minutes before it resets, at this pace.
    bool runs_out_early() const;
    util::Json to_json() const;
};

// The latest view of each tool and window in `history` (any order), at `now` (Unix seconds):
// claude before codex, the 5-hour window before the week.
std::vector<LimitView> limit_views(std::vector<LimitSnapshot> history, std::int64_t now);

// "Claude 5-hour: 42% · resets 14:05 · at this pace full at 13:40" (local times; a day name
// when not today), "Codex week: reset".
std::string limit_line(const LimitView& v, std::int64_t now);
// "5h 42% ↻14:05 · week 17%": a status line's own short form.
std::string short_limits_text(const std::vector<LimitView>& views, std::int64_t now);

struct LimitAlert {
    std::string key;   // tool:window:reset — one of each kind per window
    std::string kind;  // "80", "100", "early"
    std::string text;
};
// The alerts the views call for: 80 % and 100 % of a window, and a projected run-out more than
// 30 minutes before its reset.
std::vector<LimitAlert> limit_alerts(const std::vector<LimitView>& views, std::int64_t now);
// Those not told before, recorded as told in `state_file` (only current windows' keys are kept).
std::vector<LimitAlert> untold_limit_alerts(const std::vector<LimitAlert>& alerts,
                                            const std::vector<LimitView>& views,
                                            const std::filesystem::path& state_file);

// ---- Where snapshots come from ----

// The snapshots in a Claude Code status-line object (its "rate_limits"), observed at `now`.
// Empty when it is not such an object or carries none.
std::vector<LimitSnapshot> claude_statusline_snapshots(std::string_view object_text, std::int64_t now);

// The spool the status line hands its latest snapshots to the agent by: one small owner-only
// file, replaced whole. Writing never throws (false on failure); reading a missing or damaged
// file gives nothing.
std::filesystem::path spool_path(const std::string& db_path);
bool write_spool(const std::filesystem::path& path, const std::vector<LimitSnapshot>& snapshots);
std::vector<LimitSnapshot> read_spool(const std::filesystem::path& path);

// The snapshots of one Codex rollout line (an event_msg of payload.type "token_count" with
// payload.rate_limits), each window classified by its window_minutes. Empty for any other line.
std::vector<LimitSnapshot> codex_line_snapshots(std::string_view line, std::optional<std::string> session_id = {});

// Reads Codex's rollouts for rate-limit snapshots: the files under `sessions_dir` changed in
// the last `max_age_seconds`, each from where the last read ended (rollouts only grow).
class CodexRolloutReader {
public:
    explicit CodexRolloutReader(std::filesystem::path sessions_dir) : dir_(std::move(sessions_dir)) {}
    std::vector<LimitSnapshot> read_new(std::int64_t now, std::int64_t max_age_seconds = 8 * 24 * 3600);
    // A first read of each file takes only its last `bytes` (the latest snapshots), for a reader
    // that wants the windows as they stand rather than their history.
    void first_read_tail(std::uintmax_t bytes) { tail_ = bytes; }

private:
    std::filesystem::path dir_;
    std::vector<std::pair<std::string, std::uintmax_t>> offsets_;  // file -> bytes read
    std::uintmax_t tail_ = 0;  // 0: whole files
};

// Tokens a tool spent per minute over the last PACE_SECONDS, from its own logs' latest lines: the
// burn rate beside a window's pace. Claude Code's transcripts (each message once, by its id) and
// Codex's rollouts (the movement of its running total); files untouched in that time are skipped.
struct Burn {
    std::string tool;
    double tokens_per_minute = 0;
};
std::vector<Burn> recent_burn(const std::string& claude_projects_dir, const std::string& codex_sessions_dir,
                              std::int64_t now);

// Every snapshot of the history kept in the store for the views at `now` (the week's windows and
// a little more), with the spool's and the recent rollouts' latest added (not written): what a
// reader shows without waiting for the agent to take them in.
std::vector<LimitSnapshot> current_history(recording::Store* store, const std::string& db_path,
                                           const std::string& codex_sessions_dir, std::int64_t now);

}  // namespace kestrova::limits
