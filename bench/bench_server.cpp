// Load on kestrova-server: simulated paired devices, each uploading its two-day window of 60
// records every 120 s, against a real server process on loopback, once on SQLite and once on a
// throw-away PostgreSQL cluster, in the same run.
//  1. The p50 of an empty upload (token check only) on the idle server, for reference.
//  2. DEVICES devices (10,000: 83 uploads of 60 records a second) upload on their real schedule
//     (spread evenly over the interval) for the given seconds (first argument, default 120: every
//     device once): sustained uploads per second, p50 and p99 latency counted from each upload's
//     scheduled time, so a server that falls behind shows it. Targets: 0 failures, p99 under 3x
//     the p50 of the same upload.
//  3. Database size after a simulated month: MONTH_SAMPLE devices upload 15 two-day windows with
//     new sessions (30 days); the size is scaled to all devices.
// KESTROVA_BENCH_DEVICES sets another device count; KESTROVA_BENCH_SERVER_BIN runs another
// kestrova-server program (an older build, for before and after in the same run).
// Bounded in count and time; loopback only; everything lives under one temp folder.
#include <cstdlib>

namespace {
constexpr const char* BUILT_SERVER_BIN = KESTROVA_SERVER_BIN;
const char* bench_server_bin() {
    const char* other = std::getenv("KESTROVA_BENCH_SERVER_BIN");
    return other && *other ? other : BUILT_SERVER_BIN;
}
}  // namespace
#undef KESTROVA_SERVER_BIN
#define KESTROVA_SERVER_BIN bench_server_bin()

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/db.h"
#include "server/server_fixture.h"
#include "support/test_support.h"
#include "util/json_text.h"
#include "util/time.h"

using namespace kestrova;
using testing::Browser;
using testing::ServerProcess;
using util::Json;
using Clock = std::chrono::steady_clock;

namespace {

int DEVICES = 10000;
constexpr int RECORDS = 60;
constexpr double INTERVAL = 120.0;
constexpr int ACCOUNTS = 10;
constexpr int WORKERS = 48;  // the server holds at most 64 connections of one address
constexpr int MONTH_SAMPLE = 50;

std::string nonce(int n) {
    std::string s = "bench-" + std::to_string(n) + "-";
    while (s.size() < 43) s += 'x';
    return s;
}

Json post(httplib::Client& c, const std::string& path, const std::string& body, const std::string& token, int* status) {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    auto r = c.Post(path.c_str(), h, body, "application/json");
    *status = r ? r->status : -1;
    return r ? Json::parse(r->body, nullptr, false) : Json();
}

// The window a device sends: 60 records over yesterday and today, ids stable between uploads.
std::string window_body(int device, const std::string& yesterday, const std::string& today, int first_id = 1) {
    Json list = Json::array();
    for (int i = 0; i < RECORDS; ++i) {
        const std::string day = i < RECORDS / 2 ? yesterday : today;
        const int h = 8 + (i % 30) / 3;
        char start[64], end[64];
        std::snprintf(start, sizeof start, "%sT%02d:%02d:00+00:00", day.c_str(), h, (i * 7) % 60);
        std::snprintf(end, sizeof end, "%sT%02d:%02d:30+00:00", day.c_str(), h, (i * 7) % 60);
        Json r = Json::object();
        r["agent_session_id"] = first_id + i;
        r["tool"] = i % 3 == 0 ? "Codex CLI" : "Claude Code";
        r["source"] = "cli";
        r["external_id"] = nullptr;
        r["repo"] = "/home/dev" + std::to_string(device) + "/projects/service-" + std::to_string(i % 5);
        r["terminal"] = "gnome-terminal";
        r["command"] = "claude --model sonnet";
        r["tier"] = "max";
        r["started_at"] = start;
        r["ended_at"] = end;
        r["duration_seconds"] = 30.0 + i;
        r["tokens_input"] = 1200 + i;
        r["tokens_output"] = 800 + i;
        r["tokens_cache_read"] = 40000 + i;
        r["tokens_cache_creation"] = 3000;
        r["tokens_total"] = 45000 + 4 * i;
        r["cost_usd"] = 0.42 + i / 100.0;
        r["messages"] = nullptr;
        r["api_equivalent_usd"] = nullptr;
        r["models"] = "claude-sonnet-4-5";
        r["enrichment_status"] = "matched";
        r["enrichment_source"] = "ccusage";
        r["enrichment_external_id"] = "0f1e2d3c-" + std::to_string(device) + "-" + std::to_string(first_id + i);
        r["enriched_at"] = end;
        list.push_back(std::move(r));
    }
    return util::json_text(Json{{"sessions", list}});
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
    double empty_p50_ms = 0, p50_ms = 0, p99_ms = 0, per_second = 0, month_mb = 0;
    int uploads = 0, failed = 0;
};

// Pairs DEVICES devices through the real pairing calls, one account per thread; their tokens.
std::vector<std::string> pair_devices(const ServerProcess& s) {
    std::vector<std::string> tokens(static_cast<std::size_t>(DEVICES));
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int a = 0; a < ACCOUNTS; ++a)
        threads.emplace_back([&, a] {
            try {
                httplib::Client api("127.0.0.1", s.port());
                Browser person(s.port());
                person.sign("member" + std::to_string(a) + "@bench.test", "bench-password", true);
                for (int d = 0; d < DEVICES / ACCOUNTS; ++d) {
                    const int n = a * (DEVICES / ACCOUNTS) + d;
                    int st = 0;
                    post(api, "/v1/pairing/open",
                         util::json_text(Json{{"nonce", nonce(n)}, {"machine_id", "m" + std::to_string(n)}, {"hostname", "dev-" + std::to_string(n)}}),
                         "", &st);
                    person.get("/dashboard?pair=" + nonce(n) + "&platform=linux");
                    person.post_form("/pair", {{"pair", nonce(n)}, {"platform", "linux"}});
                    const Json got = post(api, "/v1/pairing/collect", util::json_text(Json{{"nonce", nonce(n)}}), "", &st);
                    if (!got.is_object() || !got.contains("token")) throw std::runtime_error("pairing failed for device " + std::to_string(n));
                    tokens[static_cast<std::size_t>(n)] = got["token"].get<std::string>();
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                ++failed;
            }
        });
    for (auto& t : threads) t.join();
    if (failed) throw std::runtime_error("pairing failed");
    return tokens;
}

Figures run(const std::string& name, const std::string& db, double seconds,
            const std::function<double()>& db_bytes) {
    Figures f;
    ServerProcess s(db, {}, {{"KESTROVA_SERVER_THREADS", "16"}, {"KESTROVA_SERVER_DB_CONNECTIONS", "16"},
                             {"KESTROVA_SERVER_COLLECTS_PER_MINUTE", "1000000"}, {"KESTROVA_SERVER_SIGNUPS_PER_HOUR", "100000"}});
    std::printf("%s: pairing %d devices...\n", name.c_str(), DEVICES);
    std::fflush(stdout);
    const auto tokens = pair_devices(s);

    {  // 1. the yardstick
        httplib::Client c("127.0.0.1", s.port());
        std::vector<double> lat;
        for (int i = 0; i < 300; ++i) {
            const auto t0 = Clock::now();
            int st = 0;
            post(c, "/v1/sessions", R"({"sessions": []})", tokens[static_cast<std::size_t>(i) % tokens.size()], &st);
            lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        f.empty_p50_ms = pct(lat, 0.5);
    }

    // 2. the schedule: device i first uploads at i * INTERVAL / DEVICES, then every INTERVAL.
    const util::Day today_day = util::today_local();
    const std::string today = today_day.text(), yesterday = (today_day - 1).text();
    std::mutex m;
    std::vector<double> lat;
    std::vector<std::pair<double, double>> when;  // (seconds into the load, latency ms)
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    // The write-ahead log's size as the load goes, beside the latencies (SQLite only).
    std::vector<std::pair<double, double>> wal_mb;
    std::jthread wal_watch([&](std::stop_token stop) {
        if (db.starts_with("postgres")) return;
        while (!stop.stop_requested()) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(db + "-wal", ec);
            wal_mb.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), ec ? 0.0 : size / 1e6);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    const auto stop_at = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&, w] {
            httplib::Client c("127.0.0.1", s.port());
            c.set_read_timeout(60, 0);
            std::vector<double> mine;
            std::vector<std::pair<double, double>> mine_when;
            for (int round = 0;; ++round) {
                bool any = false;
                for (int d = w; d < DEVICES; d += WORKERS) {
                    const auto due = start + std::chrono::duration<double>(round * INTERVAL + d * INTERVAL / DEVICES);
                    if (due >= stop_at) break;
                    any = true;
                    const std::string body = window_body(d, yesterday, today);  // made before it is due
                    std::this_thread::sleep_until(due);
                    int st = 0;
                    post(c, "/v1/sessions", body, tokens[static_cast<std::size_t>(d)], &st);
                    if (st != 200) ++failed;
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
                    mine_when.emplace_back(std::chrono::duration<double>(due - start).count(), mine.back());
                }
                if (!any) break;
            }
            std::lock_guard lock(m);
            lat.insert(lat.end(), mine.begin(), mine.end());
            when.insert(when.end(), mine_when.begin(), mine_when.end());
        });
    }
    for (auto& t : workers) t.join();
    wal_watch.request_stop();
    wal_watch.join();
    // KESTROVA_BENCH_SERIES=1: the p50, p99 and worst of each 10 s of the load, the log's largest
    // size in it, and the slowest uploads, to see when the slow ones come.
    if (std::getenv("KESTROVA_BENCH_SERIES")) {
        std::sort(when.begin(), when.end());
        for (double at = 0; at < seconds; at += 10) {
            std::vector<double> part;
            for (const auto& [t, ms] : when)
                if (t >= at && t < at + 10) part.push_back(ms);
            double wal = 0;
            for (const auto& [t, mb] : wal_mb)
                if (t >= at && t < at + 10) wal = std::max(wal, mb);
            if (part.empty()) continue;
            std::printf("  %3.0f-%3.0f s: p50 %6.1f  p99 %6.1f  worst %7.1f ms  log up to %6.1f MB\n", at, at + 10, pct(part, 0.5),
                        pct(part, 0.99), *std::max_element(part.begin(), part.end()), wal);
        }
        auto slow = when;
        std::sort(slow.begin(), slow.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        slow.resize(std::min<std::size_t>(slow.size(), 15));
        std::printf("  slowest:");
        for (const auto& [t, ms] : slow) std::printf(" %.1fs:%.0fms", t, ms);
        std::printf("\n");
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    f.uploads = static_cast<int>(lat.size());
    f.failed = failed;
    f.per_second = f.uploads / took;
    f.p50_ms = pct(lat, 0.5);
    f.p99_ms = pct(lat, 0.99);

    // 3. a month for a sample of devices, new sessions every two days.
    const double before = db_bytes();
    {
        httplib::Client c("127.0.0.1", s.port());
        for (int d = 0; d < MONTH_SAMPLE; ++d) {
            for (int w = 0; w < 15; ++w) {
                const std::string y = (today_day - (2 * w + 1)).text(), t = (today_day - 2 * w).text();
                int st = 0;
                post(c, "/v1/sessions", window_body(d, y, t, 1000 + w * RECORDS), tokens[static_cast<std::size_t>(d)], &st);
                if (st != 200) ++f.failed;
            }
        }
    }
    const double after = db_bytes();
    // Per device a month is 15 windows of 60 records; the load phase already wrote one window.
    f.month_mb = (before + (after - before) / MONTH_SAMPLE * DEVICES) / 1e6;
    s.stop();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(10.0, std::atof(argv[1])) : INTERVAL;
    if (const char* n = std::getenv("KESTROVA_BENCH_DEVICES"); n && std::atoi(n) >= ACCOUNTS) DEVICES = std::atoi(n) / ACCOUNTS * ACCOUNTS;
    std::printf("server: %s\n", bench_server_bin());
    testing::TempDir tmp;
    const std::string file = tmp.str("server.db");
    // KESTROVA_BENCH_ONLY=sqlite or postgresql runs one of the two.
    const std::string only = std::getenv("KESTROVA_BENCH_ONLY") ? std::getenv("KESTROVA_BENCH_ONLY") : "";
    Figures lite, post;
    if (only != "postgresql") lite = run("SQLite", file, seconds, [&] {
        double total = 0;
        for (const char* ext : {"", "-wal"}) {
            std::error_code ec;
            const auto n = std::filesystem::file_size(file + ext, ec);
            if (!ec) total += static_cast<double>(n);
        }
        return total;
    });
    if (only != "sqlite") {
        testing::PgCluster pg;
        const std::string url = pg.fresh_database();
        post = run("PostgreSQL", url, seconds, [&] {
            auto c = server::open_postgres(url);
            return static_cast<double>(server::as_int(c->query("SELECT pg_database_size(current_database())").at(0).at(0)));
        });
    }

    std::printf("\n%d devices x %d records every %.0f s (%.2f uploads/s), %.0f s of load\n", DEVICES, RECORDS, INTERVAL,
                DEVICES / INTERVAL, seconds);
    std::printf("%-11s %10s %9s %9s %9s %12s %9s %9s %11s\n", "database", "uploads/s", "p50 ms", "p99 ms", "p99/p50", "(target)", "failed",
                "(target)", "month MB");
    for (const auto& [name, f] : {std::pair<const char*, Figures>{"SQLite", lite}, {"PostgreSQL", post}})
        std::printf("%-11s %10.2f %9.1f %9.1f %8.2fx %12s %9d %9s %11.1f\n", name, f.per_second, f.p50_ms, f.p99_ms,
                    f.p99_ms / f.p50_ms, "< 3x", f.failed, "0", f.month_mb);
    std::printf("%-11s %10s %12s\n", "database", "empty ms", "p99/empty");
    for (const auto& [name, f] : {std::pair<const char*, Figures>{"SQLite", lite}, {"PostgreSQL", post}})
        std::printf("%-11s %10.2f %11.1fx\n", name, f.empty_p50_ms, f.p99_ms / f.empty_p50_ms);
    return 0;
}
