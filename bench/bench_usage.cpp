// Slicing one large Claude Code conversation to a day, against `ccusage claude session --json`
// over the same logs and `wc -l` of the file as the floor; plus chain grouping of 50 ids, and the
// log read in MB/s under each simdjson kernel this CPU runs, against the one picked at run time.
//
// Targets: slicing at least 15x faster than ccusage, within 4x of wc -l, resident memory growth
// under 32 MB.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/build_config.h"
#include "config/settings.h"
#include "platform/subprocess.h"
#include "usage/report_tools.h"
#include "usage/usage_slice.h"
#include "util/json_lines.h"
#include "util/time.h"
#include "bench_support.h"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::bench;

namespace {

// The log line count printed later is three times this, so 40,000 exchanges make 120,000 lines.
constexpr int EXCHANGES = 40'000;
constexpr int DAYS = 14;
const char* FIRST_DAY = "2026-11-01";

}  // namespace

// The stages share one home folder and one loaded settings object, and their order matters: the
// memory reading comes before the other work, and the chain logs are written only after ccusage
// has read the folder.
int main() {
    const fs::path home = make_run_folder("usage");
    const std::string tz = "UTC";
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
    const std::string vendor = std::string(build_config::SOURCE_ROOT) + "/packaging/vendor";
    auto s = config::load_settings({{"HOME", home.string()}, {"KESTROVA_VENDOR_DIR", vendor}, {"KESTROVA_ENRICHMENT_TIMEOUT", "300"}});
    // The ccusage child gets the same HOME and time zone as this process, so both read the same
    // logs and cut days at the same midnight.
    const config::Environment env = {{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TZ", tz}};

    const fs::path projects = home / ".claude" / "projects" / "-home-u-proj";
    const fs::path big = projects / "big-conversation.jsonl";
    auto start = util::utc_midnight(*util::Day::parse(FIRST_DAY)) + std::chrono::hours(8);
    // Spreads the exchanges evenly: 14 days are 1,209,600 s, and divided by 40,000 that is one
    // exchange every 30.24 s, or about 2,857 in a full day.
    auto step = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::hours(24) * DAYS) / EXCHANGES;
    double gen = seconds([&] { write_conversation(big, "big-conversation", EXCHANGES, start, step); });
    const double mb = static_cast<double>(fs::file_size(big)) / 1e6;
    std::printf("conversation: %d exchanges, %d lines, %.1f MB over %d days (written in %.2f s)\n", EXCHANGES, EXCHANGES * 3, mb, DAYS, gen);

    // Seven days after the first, 2026-11-08, with 2026-11-09 as the other bound. The log runs
    // from 08:00 on the 1st to about 08:00 on the 15th, so this day is filled from midnight to
    // midnight and has history on both sides.
    const std::string day = *util::add_days(FIRST_DAY, DAYS / 2);
    const std::string next = *util::add_days(day, 1);

    // Slicing, with resident memory measured from a reset peak.
    std::optional<usage::UsageSlice> slice;
    long rss_before = status_kb("VmRSS:");
    // Sets the kernel's high-water mark back to the present resident size. Without it VmHWM could
    // still show a peak from writing the log, and the growth would be overstated.
    reset_peak_rss();
    const double cpu_before = cpu_seconds();
    auto [slice_best, slice_median] = timed(7, [&] { slice = usage::slice_usage(s, "claude", "big-conversation", day, next); });
    // The divisor has to match the run count given to timed, as the CPU reading spans all seven
    // calls.
    const double slice_cpu = (cpu_seconds() - cpu_before) / 7;
    // Read before any other stage runs, so that the mark covers the slicing alone.
    long peak = status_kb("VmHWM:");
    if (!slice) {
        std::fprintf(stderr, "slice_usage found nothing\n");
        return 1;
    }
    std::printf("slice_usage(%s): best %.4f s, median %.4f s wall, %.4f s CPU per call on %u hardware threads (window %lld tokens of %lld)\n",
                day.c_str(), slice_best, slice_median, slice_cpu, std::thread::hardware_concurrency(),
                static_cast<long long>(slice->window_total), static_cast<long long>(slice->lifetime_total));
    // The kernel reports kB, so 30,720 at peak against 20,480 before gives 10.0 MB.
    const double growth_mb = static_cast<double>(peak - rss_before) / 1024.0;
    std::printf("resident memory: %.1f MB before, peak %.1f MB during slicing, growth %.1f MB (limit 32 MB)\n", rss_before / 1024.0,
                peak / 1024.0, growth_mb);

    // The same read under each kernel: what the run-time choice is worth over the portable one.
    const std::string picked(util::jsonl::kernel());
    // Zero means not measured. The fallback figure stays zero when no runnable kernel has that
    // name, and the ratio at the end is then left out.
    double picked_cpu = 0, fallback_cpu = 0;
    for (const auto& kernel : util::jsonl::runnable_kernels()) {
        util::jsonl::use_kernel(kernel);
        const double cpu0 = cpu_seconds();
        auto [best, median] = timed(5, [&] { usage::slice_usage(s, "claude", "big-conversation", day, next); });
        const double cpu = (cpu_seconds() - cpu0) / 5;
        if (kernel == picked) picked_cpu = cpu;
        if (kernel == "fallback") fallback_cpu = cpu;
        std::printf("simdjson kernel %-8s%s: %.0f MB/s wall (median %.4f s), %.0f MB/s per CPU second\n", kernel.c_str(),
                    kernel == picked ? " (run-time pick)" : "", mb / median, median, mb / cpu);
        (void)best;
    }
    // Puts the run-time choice back, since the loop leaves the last kernel it tried in force for
    // the rest of the process.
    util::jsonl::use_kernel(picked);

    // The floor: counting the file's lines.
    auto [wc_best, wc_median] = timed(7, [&] {
        auto r = platform::run_subprocess({"wc", "-l", big.string()});
        if (r.exit_code != 0) std::fprintf(stderr, "wc failed\n");
    });
    std::printf("wc -l: best %.4f s, median %.4f s\n", wc_best, wc_median);

    // The peer: ccusage over the same HOME.
    double cc_best = 0, cc_median = 0, cc_cpu = 0;
    // Stays -1 until a ccusage run has returned a total, which tells the closing comparison
    // whether there is one to compare.
    long long cc_total = -1;
    try {
        // Counts children that have ended and been waited for, which includes the wc runs above;
        // taking the difference leaves those out.
        const double children_before = cpu_seconds(RUSAGE_CHILDREN);
        // The times are assigned only once all three runs succeed. If one throws, the median stays
        // 0 and the ratio is skipped, though a total from an earlier run is kept.
        std::tie(cc_best, cc_median) = timed(3, [&] {
            auto reply = usage::run_npx_json(s, {"ccusage", "claude", "session", "--json"}, 300, env);
            // The first session is the big conversation because its log is the only one in this
            // home so far.
            cc_total = reply["sessions"][0]["totalTokens"].get<long long>();
        });
        cc_cpu = (cpu_seconds(RUSAGE_CHILDREN) - children_before) / 3;
        std::printf("ccusage claude session --json: best %.3f s, median %.3f s wall, %.3f s CPU (total %lld tokens; ours %lld)\n",
                    cc_best, cc_median, cc_cpu, cc_total, static_cast<long long>(slice->lifetime_total));
    } catch (const std::exception& e) {
        std::printf("ccusage: not measured (%s)\n", e.what());
    }

    // chain_groups over 50 conversation ids, some of them continuations of others.
    std::vector<std::string> ids;
    for (int c = 0; c < 50; ++c) {
        std::string id = "conv-" + std::to_string(100 + c);
        ids.push_back(id);
        bool continues = c % 5 != 0;  // every fifth starts a chain; the others copy its replies
        // Rounds down to the chain's first id: for c = 7 the remainder is 2, so conv-107 continues
        // conv-105. That makes ten chains of five, and a root's log is written before those that
        // copy from it.
        std::string root = "conv-" + std::to_string(100 + c - c % 5);
        write_conversation(projects / (id + ".jsonl"), id, 400, start + std::chrono::hours(c), std::chrono::seconds(30),
                           continues ? root : "", continues ? 100 : 0);
    }
    std::map<std::string, std::string> groups;
    auto [chain_best, chain_median] = timed(5, [&] { groups = usage::chain_groups(s, "claude", ids); });
    // Ids of one chain share a key, so the number of distinct keys is the number of groups.
    std::set<std::string> keys;
    for (const auto& [id, key] : groups) keys.insert(key);
    std::printf("chain_groups over %zu ids (400 exchanges each): best %.4f s, median %.4f s, %zu groups\n", ids.size(), chain_best,
                chain_median, keys.size());

    std::printf("\nratios (same run, medians):\n");
    if (cc_median > 0)
        std::printf("  ccusage / slice_usage = %.1fx (target >= 15x)  %s\n", cc_median / slice_median,
                    cc_median / slice_median >= 15 ? "ok" : "MISSED");
    std::printf("  slice_usage / wc -l = %.2fx (target <= 4x)  %s\n", slice_median / wc_median, slice_median / wc_median <= 4 ? "ok" : "MISSED");
    if (cc_cpu > 0) std::printf("  ccusage / slice_usage in CPU time = %.1fx\n", cc_cpu / slice_cpu);
    // Both kernels read the same bytes, so the throughput ratio is the inverse of the CPU times:
    // 0.12 s for fallback against 0.04 s for the pick prints 3.00x.
    if (picked_cpu > 0 && fallback_cpu > 0)
        std::printf("  log reading, %s kernel / fallback kernel in MB per CPU second = %.2fx\n", picked.c_str(), fallback_cpu / picked_cpu);
    std::printf("  memory growth %.1f MB (target < 32 MB)  %s\n", growth_mb, growth_mb < 32 ? "ok" : "MISSED");
    if (cc_total >= 0 && cc_total != slice->lifetime_total) std::printf("  note: lifetime totals differ from ccusage\n");

    std::error_code ec;
    // With an error code passed in, a failed removal does not throw and the results already
    // printed stand.
    fs::remove_all(home, ec);
    // A missed target shows only in the printed text; the exit status is still 0.
    return 0;
}
