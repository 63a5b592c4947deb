// The conversation-day ledger against the real ccusage.
//  1. The first sweep over older Claude Code history (KESTROVA_BENCH_HISTORY_MB, default 500,
//     spread over KESTROVA_BENCH_HISTORY_DAYS, default 29) plus today's logs, and an OpenCode
//     database with KESTROVA_BENCH_OPENCODE_PER_DAY replies a day over the same days (default
//     100; 0 leaves it out): wall time, CPU of the agent and of the usage tool, rows written,
//     against one `ccusage claude session` run alone over the same days. Target: within 1.5x.
//  2. A steady sweep with nothing changed, at the agent's cadence of one a minute. Target: under
//     1% of one core on average.
//  3. A sweep after one conversation of today grew (what a minute of use costs).
//  4. The day's payload with the ledger's rows against the same day with an empty ledger (the
//     figures as they were before), in the same run. Target: no slower.
// Everything is written under one temp folder, removed at the end.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <cstdio>

#include "bench_support.h"
#include "config/build_config.h"
#include "config/settings.h"
#include "detection/detectors/catalogue.h"
#include "reporting/payload.h"
#include "usage/ledger.h"
#include "usage/report_tools.h"
#include "usage/shared_caches.h"

using namespace kestrova;
using namespace kestrova::bench;


int main() {
    const fs::path root = make_run_folder("ledger");
    const fs::path home = root / "home";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::string vendor = std::string(build_config::SOURCE_ROOT) + "/packaging/vendor";
    const std::string db = (root / "data/kestrova.db").string();
    auto s = config::load_settings({{"HOME", home.string()},
                                    {"KESTROVA_VENDOR_DIR", vendor},
                                    {"KESTROVA_DB_PATH", db}});
    const config::Environment env = {{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TZ", "UTC"}};
    int history_mb = 500, history_days = 29, opencode_per_day = 100;
    if (const char* v = std::getenv("KESTROVA_BENCH_HISTORY_MB")) history_mb = std::atoi(v);
    if (const char* v = std::getenv("KESTROVA_BENCH_HISTORY_DAYS")) history_days = std::max(1, std::atoi(v));
    if (const char* v = std::getenv("KESTROVA_BENCH_OPENCODE_PER_DAY")) opencode_per_day = std::max(0, std::atoi(v));

    const util::Day today_day = util::local_date(util::now());
    const std::string today = today_day.text();
    const fs::path projects = home / ".claude/projects/-home-u-proj";
    // History: conversations of about 2.7 MB (1,000 exchanges), spread over the days before today.
    double bytes = 0;
    int conversations = 0;
    double gen = seconds([&] {
        for (int c = 0; bytes < history_mb * 1e6; ++c, ++conversations) {
            auto begin = util::utc_midnight(today_day - 1 - c % history_days) + std::chrono::hours(8) +
                         std::chrono::minutes(20) * (c / history_days);
            auto file = projects / ("hist-" + std::to_string(c) + ".jsonl");
            write_conversation(file, "hist-" + std::to_string(c), 1000, begin, std::chrono::seconds(1));
            set_mtime(file, begin + std::chrono::minutes(17));
            bytes += static_cast<double>(fs::file_size(file));
        }
    });
    // Today: 4 conversations of 500 exchanges.
    const auto morning = std::max(util::utc_midnight(today_day) + std::chrono::minutes(1), util::now() - std::chrono::hours(2));
    double today_bytes = 0;
    for (int c = 0; c < 4; ++c) {
        auto file = projects / ("today-" + std::to_string(c) + ".jsonl");
        write_conversation(file, "today-" + std::to_string(c), 500, morning + std::chrono::minutes(c),
                           std::chrono::milliseconds(100));
        today_bytes += static_cast<double>(fs::file_size(file));
    }
    std::printf("history: %.0f MB in %d conversations over %d days, today: %.1f MB (written in %.1f s)\n", bytes / 1e6,
                conversations, history_days, today_bytes / 1e6, gen);
    if (opencode_per_day > 0) {
        // OpenCode keeps every reply in one SQLite database; ten conversations a day.
        const fs::path oc = home / ".local/share/opencode/opencode.db";
        fs::create_directories(oc.parent_path());
        sqlite3* h = nullptr;
        sqlite3_open(oc.c_str(), &h);
        sqlite3_exec(h,
                     "CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL, time_created integer NOT "
                     "NULL, time_updated integer NOT NULL, data text NOT NULL); BEGIN",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, "INSERT INTO message VALUES (?, ?, ?, ?, ?)", -1, &st, nullptr);
        for (int d = 0; d <= history_days; ++d) {
            for (int i = 0; i < opencode_per_day; ++i) {
                auto at = util::utc_midnight(today_day - d) + std::chrono::hours(9) + std::chrono::seconds(20 * i);
                if (d == 0 && at > util::now()) at = util::utc_midnight(today_day) + std::chrono::seconds(i);
                long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
                std::string id = "msg_" + std::to_string(d) + "_" + std::to_string(i);
                std::string session = "ses_" + std::to_string(d) + "_" + std::to_string(i % 10);
                std::string data = R"({"role":"assistant","path":{"cwd":"/home/u/proj","root":"/home/u/proj"},"cost":0.01,)"
                                   R"("tokens":{"total":1200,"input":1000,"output":200,"reasoning":0,"cache":{"write":0,"read":0}},)"
                                   R"("modelID":"claude-sonnet-4-5","providerID":"anthropic","time":{"created":)" +
                                   std::to_string(ms) + "}}";
                sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(st, 2, session.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(st, 3, ms);
                sqlite3_bind_int64(st, 4, ms);
                sqlite3_bind_text(st, 5, data.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(st);
                sqlite3_reset(st);
            }
        }
        sqlite3_finalize(st);
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(h);
        std::printf("opencode: %d replies a day over %d days in one database (%.1f MB)\n", opencode_per_day,
                    history_days + 1, static_cast<double>(fs::file_size(oc)) / 1e6);
    }

    usage::SharedCaches services(s);
    recording::Store store(db);
    usage::LedgerSweeper sweeper({s, env, &services});

    // 1. The first sweep.
    double cpu0 = cpu_seconds(), child0 = cpu_seconds(RUSAGE_CHILDREN);
    usage::SweepReport first;
    double first_wall = seconds([&] { first = sweeper.sweep(store, today); });
    double first_cpu = cpu_seconds() - cpu0, first_child = cpu_seconds(RUSAGE_CHILDREN) - child0;
    std::printf("1. first sweep: %.2f s wall, %.2f s CPU here + %.2f s in ccusage; %zu conversation-days written"
                " (%zu reports read, %zu skipped, %zu failed)\n",
                first_wall, first_cpu, first_child, first.rows_written, first.swept.size(), first.skipped.size(),
                first.failed.size());
    {
        // The floor: the usage tool alone, once per report the sweep read, over the same days.
        const std::string from = usage::ledger_floor(s, today), until = (today_day + 1).text();
        double alone = 0;
        std::string reports;
        for (const auto& slug : first.swept) {
            alone += seconds([&] { usage::fetch_ccusage_sessions(s, slug, from, until, env); });
            reports += (reports.empty() ? "" : " + ") + slug;
        }
        std::printf("   ccusage %s session alone over %s..%s: %.2f s wall -> the first sweep is %.2fx of it "
                    "(target <= 1.5x)\n",
                    reports.c_str(), from.c_str(), today.c_str(), alone, first_wall / alone);
    }

    // 2. Steady sweeps with nothing changed.
    const int steady_runs = 20;
    cpu0 = cpu_seconds();
    child0 = cpu_seconds(RUSAGE_CHILDREN);
    double steady_wall = seconds([&] {
        for (int i = 0; i < steady_runs; ++i) sweeper.sweep(store, today);
    });
    double per_sweep_cpu = (cpu_seconds() - cpu0 + cpu_seconds(RUSAGE_CHILDREN) - child0) / steady_runs;
    std::printf("2. steady sweep, nothing changed: %.2f ms wall, %.2f ms CPU each; at one a minute %.4f%% of one core"
                " (target under 1%%: %.0fx under)\n",
                steady_wall / steady_runs * 1e3, per_sweep_cpu * 1e3, per_sweep_cpu / 60 * 100,
                1.0 / std::max(per_sweep_cpu / 60 * 100, 1e-9));

    // 3. One of today's conversations grows.
    write_conversation(projects / "today-0.jsonl", "today-0", 520, morning, std::chrono::milliseconds(100));
    cpu0 = cpu_seconds();
    child0 = cpu_seconds(RUSAGE_CHILDREN);
    usage::SweepReport grown;
    double grown_wall = seconds([&] { grown = sweeper.sweep(store, today); });
    std::printf("3. sweep after a conversation of today grew: %.2f s wall, %.2f s CPU (ccusage included); %zu rows\n",
                grown_wall, cpu_seconds() - cpu0 + cpu_seconds(RUSAGE_CHILDREN) - child0, grown.rows_written);

    // 4. The day's payload: 4 sessions carrying today's conversations, with and without the ledger.
    detection::Catalogue catalogue(s);
    const reporting::ReportContext rctx{s, catalogue.by_tool(), env, &services};
    for (int c = 0; c < 4; ++c) {
        auto start = util::format_iso_utc(morning + std::chrono::minutes(c));
        auto id = store.open_session(recording::Event("Claude Code", recording::EventType::SESSION_STARTED, "cli",
                                                      util::Json{{"pid", 100 + c}, {"repo", "/home/u/proj"}}, start));
        store.close_session(id, util::format_iso_utc(morning + std::chrono::minutes(c + 1)));
        store.update_enrichment(id, {{"enrichment_status", std::string("matched")},
                                     {"enrichment_external_id", "today-" + std::to_string(c)},
                                     {"tokens_total", std::int64_t{1000}}, {"cost_usd", 1.0}});
    }
    auto shown = reporting::build_payload(rctx, store, today_day);  // warm the listing caches
    std::printf("   (%zu rows shown with the ledger)\n", shown.sessions.size());
    auto [with_best, with_median] = timed(20, [&] { reporting::build_payload(rctx, store, today_day); });
    // The same day as it was before the ledger: its rows gone, the stored figures shown.
    {
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        sqlite3_exec(h, "DELETE FROM ledger", nullptr, nullptr, nullptr);
        sqlite3_close(h);
    }
    reporting::build_payload(rctx, store, today_day);
    auto [without_best, without_median] = timed(20, [&] { reporting::build_payload(rctx, store, today_day); });
    // And with it again, read afresh, so the order of the runs does not decide.
    usage::LedgerSweeper({s, env, &services}).sweep(store, today);
    reporting::build_payload(rctx, store, today_day);
    auto [again_best, again_median] = timed(20, [&] { reporting::build_payload(rctx, store, today_day); });
    std::printf("4. payload of today: with the ledger best %.2f ms, median %.2f ms (again: %.2f, %.2f); without best"
                " %.2f ms, median %.2f ms (ratio of medians %.2f)\n",
                with_best * 1e3, with_median * 1e3, again_best * 1e3, again_median * 1e3, without_best * 1e3,
                without_median * 1e3, std::min(with_median, again_median) / std::max(without_median, 1e-9));
    fs::remove_all(root);
    return 0;
}
