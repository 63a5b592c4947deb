// The usage cache and the narrow log views against the real ccusage.
//  1. A day with about 200 MB of Claude Code logs: a cached listing with unchanged logs against
//     one ccusage run for that day. Target: at least 50x faster.
//  2. An ordinary day beside older history (KESTROVA_BENCH_HISTORY_MB, default 500): one
//     enrichment-style run over the narrow view against one over the real folders. Target: at
//     least 10x faster. Today holds 2 conversations there (about 20 MB).
//  3. What the idle check (the walk that stamps every log file) costs on both trees.
// Ratios are measured in the same run. Everything is written under one temp folder, removed
// at the end.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>

#include "bench_support.h"
#include "config/build_config.h"
#include "config/settings.h"
#include "usage/report_tools.h"
#include "usage/shared_caches.h"

using namespace kestrova;
using namespace kestrova::bench;

namespace {


double write_day(const fs::path& projects, const std::string& prefix, int conversations, int exchanges,
                 util::TimePoint start, bool stamp) {
    double bytes = 0;
    for (int c = 0; c < conversations; ++c) {
        auto file = projects / (prefix + std::to_string(c) + ".jsonl");
        auto begin = start + std::chrono::minutes(30) * c;
        write_conversation(file, prefix + std::to_string(c), exchanges, begin,
                           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::minutes(25)) / exchanges);
        // History keeps the time it was last written; today's files are as fresh as the writes.
        if (stamp) set_mtime(file, begin + std::chrono::minutes(25));
        bytes += static_cast<double>(fs::file_size(file));
    }
    return bytes;
}

}  // namespace

int main() {
    int status = 0;
    const fs::path root = make_run_folder("cache");
    const fs::path home = root / "home";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::string vendor = std::string(build_config::SOURCE_ROOT) + "/packaging/vendor";
    auto s = config::load_settings({{"HOME", home.string()},
                                    {"KESTROVA_VENDOR_DIR", vendor},
                                    {"KESTROVA_DB_PATH", (root / "data/kestrova.db").string()},
                                    {"KESTROVA_ENRICHMENT_TIMEOUT", "300"}});
    const config::Environment env = {{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TZ", "UTC"}};
    // The views live in the data folder, and are made only where it exists (as the agent's does).
    fs::create_directories(root / "data");
    fs::create_directories(root / "data2");
    int history_mb = 500;
    if (const char* v = std::getenv("KESTROVA_BENCH_HISTORY_MB")) history_mb = std::atoi(v);

    // Today: 20 conversations of about 10 MB (3,300 exchanges each).
    const util::Day today = util::local_date(util::now());
    const std::string day = today.text(), next = (today + 1).text();
    const auto day_start = util::utc_midnight(today);
    const fs::path projects = home / ".claude/projects/-home-u-proj";
    double today_bytes = 0;
    double gen = seconds([&] { today_bytes = write_day(projects, "today-", 20, 3300, day_start, false); });
    std::printf("today: %.0f MB of Claude Code logs (written in %.1f s)\n", today_bytes / 1e6, gen);

    // 1. Cached listing against one ccusage run.
    {
        usage::SharedCaches services(s);
        std::vector<usage::UsageEntry> real;
        double run = seconds([&] { real = usage::fetch_ccusage_sessions(s, "claude", day, next, env); });
        usage::SharedEntries cached;
        double first = seconds([&] {
            cached = usage::cached_ccusage_sessions(services, s, "claude", day, next, usage::Freshness::Exact, env);
        });
        auto [best, median] = timed(50, [&] {
            cached = usage::cached_ccusage_sessions(services, s, "claude", day, next, usage::Freshness::Exact, env);
        });
        std::printf("1. ccusage run over the real folders: %.3f s (%zu conversations); first cached call (view + run): %.3f s\n",
                    run, real.size(), first);
        std::printf("   cached listing, logs unchanged: median %.3f ms (best %.3f ms) -> %.0fx faster than the run "
                    "(target >= 50x); same answer: %s\n",
                    median * 1e3, best * 1e3, run / median, *cached == real ? "yes" : "NO");
    }

    // 2. An ordinary day (2 conversations, about 20 MB) beside older history, in a home of its
    // own: the run reads what the view holds, so today's share of the bytes bounds the gain.
    const fs::path home2 = root / "home2";
    const config::Environment env2 = {{"HOME", home2.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TZ", "UTC"}};
    auto s2 = config::load_settings({{"HOME", home2.string()},
                                     {"KESTROVA_VENDOR_DIR", vendor},
                                     {"KESTROVA_DB_PATH", (root / "data2/kestrova.db").string()},
                                     {"KESTROVA_ENRICHMENT_TIMEOUT", "300"}});
    const int history_conversations = std::max(1, history_mb / 10);
    double day2_bytes = 0, history_bytes = 0;
    gen = seconds([&] {
        day2_bytes = write_day(home2 / ".claude/projects/-home-u-proj", "today-", 2, 3300, day_start, false);
        history_bytes = write_day(home2 / ".claude/projects/-home-u-old", "old-", history_conversations, 3300,
                                  day_start - std::chrono::hours(24 * 40), true);
    });
    std::printf("history: %.0f MB today beside %.0f MB 40 days old (written in %.1f s)\n", day2_bytes / 1e6,
                history_bytes / 1e6, gen);
    {
        usage::SharedCaches services(s2);
        std::vector<usage::UsageEntry> real, viewed;
        double real_run = seconds([&] { real = usage::fetch_ccusage_sessions(s2, "claude", day, next, env2); });
        double first_view = seconds([&] { viewed = usage::viewed_ccusage_sessions(services, s2, "claude", day, next, env2); });
        auto [best, view_run] = timed(3, [&] { viewed = usage::viewed_ccusage_sessions(services, s2, "claude", day, next, env2); });
        if (services.views().base().empty() || !fs::is_directory(services.views().base())) {
            std::printf("2. NO VIEW was made under %s: the figure below is of the full folders\n",
                        services.views().base().c_str());
            status = 1;
        }
        std::printf("2. enrichment-style run: real folders %.3f s, narrow view median %.3f s (best %.3f s; the first, "
                    "making the view: %.3f s) -> %.1fx faster (target >= 10x); same answer: %s\n",
                    real_run, view_run, best, first_view, real_run / view_run, viewed == real ? "yes" : "NO");
    }

    // 3. The idle check alone, on the whole tree.
    {
        const std::vector<fs::path> roots = {home2 / ".config/claude/projects", home2 / ".claude/projects"};
        size_t files = 0;
        auto [best, median] = timed(30, [&] { files = usage::fingerprint_folders(roots, {".jsonl"}).size(); });
        std::printf("3. idle check: %zu files stamped in median %.3f ms (best %.3f ms) (no target; the sweep's own "
                    "look is in bench/agent_idle.sh)\n", files, median * 1e3, best * 1e3);
        // A heavy user's tree has thousands of files: the same walk over 5,000 small ones.
        const fs::path many = root / "many";
        for (int i = 0; i < 5000; ++i) {
            auto p = many / ("p" + std::to_string(i % 100)) / ("c" + std::to_string(i) + ".jsonl");
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "{}\n";
        }
        auto [b2, m2] = timed(30, [&] { files = usage::fingerprint_folders({many}, {".jsonl"}).size(); });
        std::printf("   idle check: %zu files stamped in median %.3f ms (best %.3f ms)\n", files, m2 * 1e3, b2 * 1e3);
    }

    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
