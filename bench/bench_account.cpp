// The upload's cost, on two days of 1,000 recorded sessions each (mostly enriched Claude Code
// runs, every tenth a Codex run whose chats travel as conversation records), with the usage
// cache warm (the real ccusage from the vendor folder, empty logs):
//  1. collect_pending over the two days, and the size of the request body it makes;
//  2. one whole upload cycle (collect, encode, POST, the service's upsert) against the real
//     account server (kestrova-server on a loopback port, SQLite), beside building the same
//     day's dashboard payload in this run.
// Everything is written under one temp folder, removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>

#include "account/sync.h"
#include "bench_support.h"
#include "config/build_config.h"
#include "detection/detectors/catalogue.h"
#include "recording/events.h"
#include "recording/store.h"
#include "reporting/payload.h"
#include "support/account_server.h"
#include "usage/shared_caches.h"
#include "util/time.h"

using namespace kestrova;
using namespace kestrova::bench;

namespace {

constexpr int SESSIONS_PER_DAY = 1000;
constexpr int RUNS = 15;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<double> times(int n, const std::function<void()>& f) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(seconds(f));
    return out;
}

}  // namespace

int main() {
    const fs::path root = make_run_folder("account");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const fs::path db = root / "data/kestrova.db";
    const auto settings = config::load_settings({{"HOME", (root / "home").string()},
                                                 {"KESTROVA_VENDOR_DIR", std::string(build_config::SOURCE_ROOT) + "/packaging/vendor"},
                                                 {"KESTROVA_DB_PATH", db.string()},
                                                 {"KESTROVA_KEYRING", "0"}});
    int status = 0;
    {
        const detection::Catalogue catalogue(settings);
        usage::SharedCaches services(settings);
        const reporting::ReportContext rctx{settings, catalogue.by_tool(), std::nullopt, &services};
        recording::Store store(db.string());

        // Two days of closed, enriched sessions, spread over each day.
        const util::Day today = util::today_local();
        const auto now = util::now();
        const double seconds_today = std::chrono::duration<double>(now - util::local_midnight(today)).count();
        std::int64_t pid = 100000;
        const double t0 = seconds([&] {
            for (int back = 1; back >= 0; --back) {
                const auto start = util::local_midnight(today - back);
                const double span = back ? 86000.0 : std::max(60.0, seconds_today - 60);
                for (int i = 0; i < SESSIONS_PER_DAY; ++i) {
                    const bool codex = i % 10 == 0;
                    const auto at = start + std::chrono::microseconds(static_cast<long long>(span * 1e6 * i / SESSIONS_PER_DAY));
                    util::Json meta{{"pid", ++pid}, {"repo", "/home/u/proj" + std::to_string(i % 7)},
                                    {"terminal", "kitty"}, {"command", codex ? "codex" : "claude --resume"}};
                    auto id = store.open_session(recording::Event(codex ? "Codex CLI" : "Claude Code",
                                                                  recording::EventType::SESSION_STARTED, "cli", meta,
                                                                  util::format_iso_utc(at)));
                    store.close_session(id, util::format_iso_utc(at + std::chrono::seconds(30)));
                    store.update_enrichment(id, {{"enrichment_status", std::string("matched")},
                                                 {"enrichment_source", std::string("ccusage")},
                                                 {"tokens_input", std::int64_t{1200 + i}},
                                                 {"tokens_output", std::int64_t{800}},
                                                 {"tokens_total", std::int64_t{2000 + i}},
                                                 {"cost_usd", 0.01 * (i % 13)},
                                                 {"models", std::string("claude-sonnet-4")},
                                                 {"enrichment_external_id", "conv-" + std::to_string(pid)}});
                }
            }
        });
        std::printf("set-up: %d sessions stored in %.1f s\n", 2 * SESSIONS_PER_DAY, t0);

        // Warm the usage cache (the Codex listing of each day).
        auto records = account::collect_pending(rctx, store, 2);
        const std::string body = account::request_body(records);
        auto collect = times(RUNS, [&] { account::collect_pending(rctx, store, 2); });
        std::printf("collect_pending, 2 days x %d sessions (cache warm): median %.2f ms over %d runs; %zu records\n",
                    SESSIONS_PER_DAY, median(collect) * 1e3, RUNS, records.size());
        auto encode = times(RUNS, [&] { account::request_body(records); });
        std::printf("encoding the body: median %.2f ms\n", median(encode) * 1e3);
        std::printf("request body: %zu bytes (%.0f bytes per record)\n", body.size(),
                    static_cast<double>(body.size()) / std::max<size_t>(1, records.size()));

        // A paired machine and the account server, talked to directly.
        testing::AccountServer service((root / "service/accounts.db").string());
        auto account = account::account_context(settings);
        account.api_base_url = service.server_url();
        account.web_base_url = "https://web.example";
        account.poll_interval_seconds = 0.01;
        auto begun = account::begin(account);
        if (!service.claim(begun.nonce, begun.user_code) || !account::wait_for_token(account, begun, 10)) {
            std::fprintf(stderr, "pairing with the account server failed\n");
            status = 1;
        } else {
            account::sync_once(account, rctx, store);  // the service's first inserts
            std::int64_t written = 0;
            auto cycle = times(RUNS, [&] { written = account::sync_once(account, rctx, store); });
            auto payload = times(RUNS, [&] { reporting::build_payload(rctx, store, today); });
            std::printf("one upload cycle (%lld records written): median %.2f ms\n", static_cast<long long>(written),
                        median(cycle) * 1e3);
            std::printf("today's dashboard payload: median %.2f ms\n", median(payload) * 1e3);
            std::printf("upload cycle / dashboard payload: %.1fx\n", median(cycle) / median(payload));
        }
        store.close();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
