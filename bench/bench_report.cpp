// Report builds with the program's usage cache against the real ccusage, on a day with about
// 200 MB of Claude Code logs, 500 closed and enriched Claude sessions and two open ones.
//  1. A payload build with the logs unchanged since the last one (cache warm) against one run of
//     `ccusage claude session --json` for the day. Target: at least 50x faster.
//  2. CPU of a build every 5 s for a while (first argument, seconds, default 300), cache on
//     against cache off: with the logs unchanged (target: at least 50x less, and under 0.5% of
//     one core with the cache), then with one log appended every 10 s (target: at least 4x less).
//     The runs are sequential in this one process, so each one's CPU is the difference of
//     RUSAGE_SELF + RUSAGE_CHILDREN (the usage tool runs as a child).
//  3. `kestrova today --json`, the whole process, under hyperfine, beside the ccusage run it
//     cannot avoid with a cold cache.
// Ratios are measured in the same run. Everything is written under one temp folder, removed at
// the end.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "bench_support.h"
#include "config/build_config.h"
#include "config/settings.h"
#include "detection/detectors/catalogue.h"
#include "recording/events.h"
#include "recording/store.h"
#include "reporting/payload.h"
#include "usage/report_tools.h"
#include "usage/shared_caches.h"

using namespace kestrova;
using namespace kestrova::bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CLOSED_SESSIONS = 500;
constexpr int CLOSED_EXCHANGES = 130;  // about 390 KB each
constexpr int OPEN_EXCHANGES = 1000;

std::chrono::microseconds micros(util::TimePoint::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d);
}

double process_cpu() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

// One more exchange at the end of a conversation, stamped `at`, with message ids of its own.
void append_exchange(const fs::path& file, const fs::path& scratch, const std::string& id, int n,
                     util::TimePoint at) {
    write_conversation(scratch, id, 1, at, std::chrono::microseconds(0), id + "-more" + std::to_string(n), 1);
    std::ifstream in(scratch, std::ios::binary);
    std::ofstream(file, std::ios::binary | std::ios::app) << in.rdbuf();
}

struct PollResult {
    double cpu = 0;
    int builds = 0;
    double longest = 0;  // the slowest build, seconds
};

// A build every 5 s for `duration` seconds (a build that overruns delays the next one), and with
// `append`, one exchange added to `file` every 10 s.
PollResult poll(const reporting::ReportContext& ctx, recording::Store& store, util::Day day, double duration,
                const std::function<void()>& append) {
    PollResult r;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    auto next_build = start;
    auto next_append = start + std::chrono::seconds(10);
    const double cpu0 = process_cpu();
    while (true) {
        auto wake = append ? std::min(next_build, next_append) : next_build;
        if (wake >= end) break;
        std::this_thread::sleep_until(wake);
        const auto now = Clock::now();
        if (append && now >= next_append) {
            append();
            next_append += std::chrono::seconds(10);
        }
        if (now >= next_build) {
            double took = seconds([&] { reporting::build_payload(ctx, store, day); });
            r.longest = std::max(r.longest, took);
            ++r.builds;
            next_build = std::max(next_build + std::chrono::seconds(5), Clock::now());
        }
    }
    r.cpu = process_cpu() - cpu0;
    return r;
}

std::string hyperfine_figures(const fs::path& json_file, size_t index) {
    std::ifstream in(json_file);
    auto doc = util::Json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("results") || doc["results"].size() <= index) return "no result";
    const auto& r = doc["results"][index];
    char buf[128];
    std::snprintf(buf, sizeof buf, "mean %.3f s, sigma %.3f s over %zu runs", r.value("mean", 0.0),
                  r.value("stddev", 0.0), r["times"].size());
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a long run shows its figures as they come
    double duration = 300;
    if (argc > 1) duration = std::atof(argv[1]);
    if (duration <= 0) {
        std::fprintf(stderr, "usage: %s [seconds per CPU run, default 300]\n", argv[0]);
        return 2;
    }
    const fs::path root = make_run_folder("report");
    const fs::path home = root / "home";
    const fs::path db = root / "data/kestrova.db";
    const std::string zone = midday_zone();
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    const std::string vendor = std::string(build_config::SOURCE_ROOT) + "/packaging/vendor";
    auto settings_with_cache = [&](bool on) {
        return config::load_settings({{"HOME", home.string()},
                                      {"KESTROVA_VENDOR_DIR", vendor},
                                      {"KESTROVA_DB_PATH", db.string()},
                                      {"KESTROVA_ENRICHMENT_TIMEOUT", "300"},
                                      {"KESTROVA_USAGE_CACHE", on ? "1" : "0"}});
    };
    const auto s_on = settings_with_cache(true);
    const auto s_off = settings_with_cache(false);
    const config::Environment env = {{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TZ", zone}};
    int status = 0;

    // Today's logs: 500 finished conversations before the last hour, then the two open ones.
    const auto now = util::now();
    const util::Day today = util::local_date(now);
    const std::string day = today.text(), next = (today + 1).text();
    // A minute into the local day, so the first session (opened a few seconds before its
    // conversation) still belongs to it.
    const auto day_start = util::local_midnight(today) + std::chrono::minutes(1);
    const auto slot = std::max(micros(now - std::chrono::hours(1) - day_start) / CLOSED_SESSIONS,
                               std::chrono::microseconds(std::chrono::seconds(6)));
    const fs::path projects = home / ".claude/projects/-home-u-proj";
    struct Conversation {
        std::string id;
        util::TimePoint begin, end;
    };
    std::vector<Conversation> closed, open;
    for (int c = 0; c < CLOSED_SESSIONS; ++c) {
        auto begin = day_start + slot * c;
        closed.push_back({"closed-" + std::to_string(c), begin, begin + slot * 8 / 10});
    }
    for (int c = 0; c < 2; ++c)
        open.push_back({"open-" + std::to_string(c), now - std::chrono::minutes(50 - 10 * c), now - std::chrono::minutes(1)});
    double bytes = 0;
    double gen = seconds([&] {
        auto write = [&](const Conversation& c, int exchanges) {
            auto file = projects / (c.id + ".jsonl");
            write_conversation(file, c.id, exchanges, c.begin, micros(c.end - c.begin) / exchanges);
            bytes += static_cast<double>(fs::file_size(file));
        };
        for (const auto& c : closed) write(c, CLOSED_EXCHANGES);
        for (const auto& c : open) write(c, OPEN_EXCHANGES);
    });
    std::printf("%s: %.0f MB of Claude Code logs in %zu conversations (written in %.1f s)\n", day.c_str(), bytes / 1e6,
                closed.size() + open.size(), gen);

    // The day's store: each closed conversation's session, enriched as the worker leaves it.
    recording::Store store(db.string());
    gen = seconds([&] {
        auto session = [&](const Conversation& c, int pid) {
            recording::Event start("Claude Code", recording::EventType::SESSION_STARTED, "cli",
                                   {{"pid", pid}, {"repo", "/home/u/proj"}, {"terminal", "tmux"}, {"command", "claude"}},
                                   util::format_iso_utc(c.begin - std::chrono::seconds(5)));
            return store.open_session(start);
        };
        for (size_t i = 0; i < closed.size(); ++i) {
            const auto& c = closed[i];
            auto id = session(c, 10000 + static_cast<int>(i));
            store.close_session(id, util::format_iso_utc(c.end + std::chrono::seconds(5)));
            const std::int64_t in = 4000, out = 40000, read = 3'000'000, made = 80000;
            store.update_enrichment(id, {{"enrichment_status", std::string("matched")},
                                         {"enrichment_source", std::string("ccusage")},
                                         {"enrichment_external_id", c.id},
                                         {"enriched_at", util::format_iso_utc(now)},
                                         {"repo", std::string("/home/u/proj")},
                                         {"models", testing::SONNET},
                                         {"messages", std::int64_t{2 * CLOSED_EXCHANGES}},
                                         {"tokens_input", in},
                                         {"tokens_output", out},
                                         {"tokens_cache_read", read},
                                         {"tokens_cache_creation", made},
                                         {"tokens_total", in + out + read + made},
                                         {"cost_usd", 1.8},
                                         {"api_equivalent_usd", 1.8}});
        }
        for (size_t i = 0; i < open.size(); ++i) session(open[i], 20000 + static_cast<int>(i));
    });
    std::printf("store: %zu closed sessions matched to their conversations, %zu open (written in %.1f s)\n",
                closed.size(), open.size(), gen);

    const detection::Catalogue catalogue(s_on);
    usage::SharedCaches services_on(s_on, root / "views-on");
    usage::SharedCaches services_off(s_off, root / "views-off");
    const reporting::ReportContext on{s_on, catalogue.by_tool(), env, &services_on};
    const reporting::ReportContext off{s_off, catalogue.by_tool(), env, &services_off};

    // 1. A warm build against one ccusage run over the real folders.
    {
        std::vector<usage::UsageEntry> real;
        double run = seconds([&] { real = usage::fetch_ccusage_sessions(s_on, "claude", day, next, env); });
        reporting::DashboardPayload payload;
        double first = seconds([&] { payload = reporting::build_payload(on, store, today); });
        auto [best, median] = timed(20, [&] { payload = reporting::build_payload(on, store, today); });
        std::int64_t live = 0;
        for (const auto& r : payload.sessions) live += r.is_live;
        std::printf("1. ccusage claude session --json: %.3f s (%zu conversations); first build (fills the cache): %.3f s\n",
                    run, real.size(), first);
        std::printf("   warm build (%lld rows, %lld live): median %.2f ms (best %.2f ms) -> %.0fx faster than the run "
                    "(target >= 50x)\n",
                    static_cast<long long>(payload.totals.session_count), static_cast<long long>(live), median * 1e3,
                    best * 1e3, run / median);
        if (payload.totals.session_count != CLOSED_SESSIONS + 2 || live != 2) {
            std::printf("   UNEXPECTED payload: want %d rows, 2 live\n", CLOSED_SESSIONS + 2);
            status = 1;
        }
    }

    // 2. CPU of a build every 5 s, cache on against cache off.
    std::printf("2. a build every 5 s for %.0f s per run (cache on, then off; the off run's cache is never warm)\n",
                duration);
    auto report = [&](const char* what, const PollResult& with, const PollResult& without, double target) {
        std::printf("   %s: cache on %.3f s CPU (%d builds, %.3f%% of one core, slowest %.3f s); "
                    "off %.3f s CPU (%d builds, slowest %.3f s) -> %.1fx less (target >= %.0fx)\n",
                    what, with.cpu, with.builds, 100 * with.cpu / duration, with.longest, without.cpu, without.builds,
                    without.longest, without.cpu / std::max(with.cpu, 1e-9), target);
    };
    {
        reporting::build_payload(on, store, today);  // warm
        auto with = poll(on, store, today, duration, nullptr);
        auto without = poll(off, store, today, duration, nullptr);
        report("logs unchanged", with, without, 50);
        std::printf("   (target with the cache: under 0.5%% of one core)\n");
    }
    {
        const auto file = projects / (open[0].id + ".jsonl");
        const auto scratch = root / "append.jsonl";
        int n = 0;
        auto append = [&] { append_exchange(file, scratch, open[0].id, n++, util::now()); };
        reporting::build_payload(on, store, today);
        auto with = poll(on, store, today, duration, append);
        auto without = poll(off, store, today, duration, append);
        report("one log appended every 10 s", with, without, 4);
        // The listing kept up to date from the grown log alone is the one a whole run gives.
        auto kept = usage::cached_ccusage_sessions(services_on, s_on, "claude", day, next, usage::Freshness::Live, env);
        auto whole = usage::fetch_ccusage_sessions(s_on, "claude", day, next, env);
        const bool same = *kept == whole;
        std::printf("   the listing brought up to date from the grown log %s a whole run's (%zu conversations)\n",
                    same ? "equals" : "DIFFERS FROM", whole.size());
        if (!same) status = 1;
    }
    store.close();

    // 3. The whole command, cold cache and all, beside the ccusage run for the same day.
    {
        const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/app/kestrova";
        std::string kenv = "env -i HOME=" + home.string() + " PATH=/usr/local/bin:/usr/bin:/bin TZ=" + zone + " KESTROVA_DB_PATH=" +
                           db.string() + " KESTROVA_VENDOR_DIR=" + vendor + " KESTROVA_ENRICHMENT_TIMEOUT=300 ";
        std::string today = kenv + exe.string() + " today --json";
        std::string ccusage = kenv;
        for (const auto& a : usage::tool_argv(s_on, {"ccusage", "claude", "session", "--json", "--since", day, "--until", next}))
            ccusage += a + " ";
        const fs::path out = root / "hyperfine.json";
        std::string cmd = "hyperfine -N --style none --warmup 1 --runs 5 --export-json " + out.string() + " '" + today +
                          "' '" + ccusage + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::printf("3. hyperfine failed: %s\n", cmd.c_str());
            status = 1;
        } else {
            std::printf("3. kestrova today --json (whole process): %s\n", hyperfine_figures(out, 0).c_str());
            std::printf("   ccusage claude session --json, same day: %s\n", hyperfine_figures(out, 1).c_str());
        }
    }

    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
