// One enrichment of a Claude Code session whose day holds about 200 MB of logs over 20
// conversations, split into the ccusage run and our own work around it (surface filtering,
// matching, slicing, the write). Target: our own work at most 20% of the ccusage run.
#include <stdlib.h>

#include <cstdio>

#include "bench_support.h"
#include "config/build_config.h"
#include "config/settings.h"
#include "detection/detectors/catalogue.h"
#include "recording/store.h"
#include "usage/enrichment.h"
#include "usage/report_tools.h"
#include "usage/surfaces.h"

using namespace kestrova;
using namespace kestrova::bench;

int main() {
    const fs::path home = make_run_folder("enrich");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::string vendor = std::string(build_config::SOURCE_ROOT) + "/packaging/vendor";
    auto s = config::load_settings(
        {{"HOME", home.string()}, {"KESTROVA_VENDOR_DIR", vendor}, {"KESTROVA_ENRICHMENT_TIMEOUT", "300"}});
    const config::Environment env = {{"HOME", home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TZ", "UTC"}};

    // 20 conversations of about 10 MB, one after another on one day, in one project folder.
    const int conversations = 20, exchanges = 3300;
    const std::string day = "2026-11-10", next = "2026-11-11";
    const auto day_start = util::utc_midnight(*util::Day::parse(day)) + std::chrono::hours(6);
    const auto span = std::chrono::minutes(25);
    const fs::path projects = home / ".claude" / "projects" / "-home-u-proj";
    double bytes = 0;
    double gen = seconds([&] {
        for (int c = 0; c < conversations; ++c) {
            auto file = projects / ("conv-" + std::to_string(c) + ".jsonl");
            write_conversation(file, "conv-" + std::to_string(c), exchanges, day_start + std::chrono::minutes(30) * c,
                               std::chrono::duration_cast<std::chrono::microseconds>(span) / exchanges);
            bytes += static_cast<double>(fs::file_size(file));
        }
    });
    std::printf("logs: %d conversations, %.0f MB on %s (written in %.1f s)\n", conversations, bytes / 1e6, day.c_str(), gen);

    // The session ran conversation 7, with a little slack either side.
    recording::Store store((home / "kestrova.db").string());
    const auto conv_start = day_start + std::chrono::minutes(30) * 7;
    recording::Event start("Claude Code", recording::EventType::SESSION_STARTED, "cli",
                           {{"pid", 4242}, {"repo", "/home/u/proj"}, {"terminal", "tmux"}, {"command", "claude"}},
                           util::format_iso_utc(conv_start - std::chrono::seconds(10)));
    const auto id = store.open_session(start);
    store.close_session(id, util::format_iso_utc(conv_start + span + std::chrono::seconds(10)));
    const auto row = *store.get_session(id);
    const auto by_tool = detection::detectors_by_tool(detection::make_catalogue(s));

    // The ccusage run alone.
    std::vector<usage::UsageEntry> entries;
    auto [cc_best, cc_median] = timed(3, [&] { entries = usage::fetch_ccusage_sessions(s, "claude", day, next, env); });
    std::printf("ccusage claude session (%zu entries): best %.3f s, median %.3f s\n", entries.size(), cc_best, cc_median);

    // Our own work on the same entries: surface filter, claims, matching, slicing, the write.
    std::string chosen;
    auto [own_best, own_median] = timed(5, [&] {
        auto mine = usage::filter_claude_by_surface(s, entries, row);
        auto claimed = store.claimed_external_ids("Claude Code", id);
        auto r = usage::resolve(s, mine, row, &claimed, "claude", day, next);
        if (!r) return;
        auto fields = usage::to_fields(r->usage);
        fields["enrichment_status"] = r->status;
        fields["enrichment_source"] = std::string("ccusage");
        store.update_enrichment(id, fields);
        chosen = r->usage.value("enrichment_external_id", "");
    });
    std::printf("own work (filter, match, slice, write): best %.4f s, median %.4f s; chose %s\n", own_best, own_median,
                chosen.c_str());
    std::printf("own work / ccusage run: %.1f%% (target at most 20%%)\n", 100.0 * own_median / cc_median);

    // The whole thing once, as the worker runs it.
    const usage::EnrichmentContext ctx{s, env};
    double whole = seconds([&] { usage::enrich_session(ctx, store, by_tool, id); });
    auto after = *store.get_session(id);
    std::printf("enrich_session end to end: %.3f s -> %s %s, %lld tokens\n", whole,
                after.text("enrichment_status").value_or("?").c_str(),
                after.text("enrichment_external_id").value_or("-").c_str(),
                static_cast<long long>(after.integer("tokens_total").value_or(-1)));

    store.close();
    std::error_code ec;
    fs::remove_all(home, ec);
    return chosen == "conv-7" ? 0 : 1;
}
