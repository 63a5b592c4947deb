// How far the first reading of the assistants' logs has come. Until it ends the day's figures are
// not yet known, so the views say "reading logs… 40 %" instead of a cost of $0.00. The sweeping
// process keeps a small file beside the database; any process may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/settings.h"

namespace kestrova::usage {

struct SweepProgress {
    std::uint64_t read = 0, total = 0;  // bytes of log
    // 0..99 while reading: 100 is said by the figures themselves.
    int percent() const;
};

// A sweep reads this much log or more and says what it reads in the log.
inline constexpr std::uint64_t BIG_SWEEP_BYTES = 8ull << 20;

// "sweep-progress.json" beside the database.
std::string sweep_progress_path(const config::Settings& s);
void write_sweep_progress(const std::string& path, const SweepProgress& p);
void clear_sweep_progress(const std::string& path);
// The first sweep's progress, when a live process is making it; nullopt otherwise (no file, a
// file left by a process that is gone, or one not written for a long time).
std::optional<int> first_sweep_percent(const config::Settings& s);

}  // namespace kestrova::usage
