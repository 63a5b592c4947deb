// The team views of kestrova-server, against a real server process on loopback.
//  1. A big day: one device uploads RECORDS records for one day (a conversation in every other
//     pair of records, so folding merges as well as sums), then the administrator's team view,
//     its JSON and a 7-day range are asked for, each REPEAT times, on SQLite.
//  2. A big team: TEAM_DEVICES devices (10,000, in 1,000 accounts) with 30 days of the upload
//     bench's records (30 a device and day, five folders a device), written through the
//     service's own storage, on SQLite and on a throw-away PostgreSQL cluster; then
//     /api/team for the 30 days and the range's page. Target: /api/team under 200 ms.
// Prints the median time and the answer's size of each. KESTROVA_BENCH_TEAM_DEVICES sets another
// device count; KESTROVA_BENCH_SERVER_BIN serves with another kestrova-server program (an older
// build); KESTROVA_BENCH_BEFORE_BIN times an older build too, first, on the same data (the older
// server leaves the newer schema as it is); KESTROVA_BENCH_ONLY=sqlite or postgresql.
// Bounded in count and time; everything lives under one temp folder.
#include <cstdlib>

namespace {
constexpr const char* BUILT_SERVER_BIN = KESTROVA_SERVER_BIN;
const char* serving_bin = nullptr;  // the build being timed, when not the default
const char* bench_server_bin() {
    if (serving_bin) return serving_bin;
    const char* other = std::getenv("KESTROVA_BENCH_SERVER_BIN");
    return other && *other ? other : BUILT_SERVER_BIN;
}
}  // namespace
#undef KESTROVA_SERVER_BIN
#define KESTROVA_SERVER_BIN bench_server_bin()

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "server/db.h"
#include "server/records.h"
#include "server/storage.h"

#include "server/server_fixture.h"
#include "server/upload_records.h"
#include "support/test_support.h"
#include "util/json_text.h"
#include "util/time.h"

using namespace kestrova;
using testing::Browser;
using testing::ServerProcess;
using util::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RECORDS = 60000;
constexpr int PER_UPLOAD = 20000;
constexpr int REPEAT = 5;

Json post(int port, const std::string& path, const std::string& body, const std::string& token, int* status) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    auto r = c.Post(path.c_str(), h, body, "application/json");
    *status = r ? r->status : -1;
    return r ? Json::parse(r->body, nullptr, false) : Json();
}

struct Timed {
    double median_ms = 0;
    std::size_t bytes = 0;
};

Timed time_get(Browser& b, const std::string& path, int repeat) {
    std::vector<double> ms;
    Timed t;
    for (int i = 0; i < repeat; ++i) {
        const auto t0 = Clock::now();
        auto r = b.get(path);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r || r->status != 200) throw std::runtime_error(path + " failed");
        t.bytes = r->body.size();
    }
    std::sort(ms.begin(), ms.end());
    t.median_ms = ms[ms.size() / 2];
    return t;
}

// 30 records of one device on one day, as the upload bench's window makes them.
std::vector<server::Record> device_day(int device, const std::string& day, int first_id) {
    std::vector<server::Record> out;
    for (int i = 0; i < 30; ++i) {
        server::Record r;
        const int h = 8 + i / 3;
        char start[64], end[64];
        std::snprintf(start, sizeof start, "%sT%02d:%02d:00+00:00", day.c_str(), h, (i * 7) % 60);
        std::snprintf(end, sizeof end, "%sT%02d:%02d:30+00:00", day.c_str(), h, (i * 7) % 60);
        r.agent_session_id = first_id + i;
        r.tool = i % 3 == 0 ? "Codex CLI" : "Claude Code";
        r.source = "cli";
        r.repo = "/home/dev" + std::to_string(device) + "/projects/service-" + std::to_string(i % 5);
        r.terminal = "gnome-terminal";
        r.command = "claude --model sonnet";
        r.tier = "max";
        r.started_at = start;
        r.ended_at = end;
        r.duration_seconds = 30.0 + i;
        r.tokens.input = 1200 + i;
        r.tokens.output = 800 + i;
        r.tokens.cache_read = 40000 + i;
        r.tokens.cache_creation = 3000;
        r.tokens.total = 45000 + 4 * i;
        r.cost_usd = 0.42 + i / 100.0;
        r.models = "claude-sonnet-4-5";
        r.enrichment_status = "matched";
        r.enrichment_source = "ccusage";
        r.enrichment_external_id = "conv-" + std::to_string(device) + "-" + std::to_string(first_id + i);
        r.enriched_at = end;
        r.day = day;
        out.push_back(std::move(r));
    }
    return out;
}

// TEAM_DEVICES devices' 30 days (and one older day) written through the service's storage (as uploads of a month
// would leave them), then the range asked of the real server.
void big_team(const std::string& name, const std::string& db, int devices) {
    const util::Day last = util::Day::parse("2026-12-30").value();
    const std::string from = (last - 29).text(), to = last.text();
    const auto t0 = Clock::now();
    {
        server::Pool pool(db, 16);
        {
            auto c = pool.acquire();
            server::migrate(*c);
        }
        server::Storage st(pool);
        std::vector<std::int64_t> ids(static_cast<std::size_t>(devices));
        for (int d = 0; d < devices; ++d) {
            const std::string email = "member" + std::to_string(d / 10) + "@bench.test";
            auto account = st.find_account(email);
            const auto id = account ? account->id : *st.create_account(email, "x");
            const std::string nonce = "n" + std::to_string(d);
            st.open_pairing(nonce, "m" + std::to_string(d), std::nullopt, 1, 0, std::nullopt, {"dev-" + std::to_string(d), 120});
            st.claim_pairing(nonce, id, "linux", 0);
            ids[static_cast<std::size_t>(d)] = *st.collect_pairing(nonce, "t" + std::to_string(d), 0, "2026-12-30T12:00:00+00:00");
        }
        std::atomic<int> next{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 12; ++w)
            writers.emplace_back([&] {
                for (int d; (d = next++) < devices;) {
                    std::vector<server::Record> month;
                    // and one day well before the range, so every folder's range is cut from
                    // longer sums, as in a team that has run for a while
                    for (const int k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                                        25, 26, 27, 28, 29, 45}) {
                        auto day = device_day(d, (last - k).text(), 1 + 30 * k);
                        month.insert(month.end(), std::make_move_iterator(day.begin()), std::make_move_iterator(day.end()));
                    }
                    st.upsert_records(ids[static_cast<std::size_t>(d)], month, "2026-12-30T12:00:00+00:00");
                }
            });
        for (auto& t : writers) t.join();
    }
    std::printf("\n%s: %d devices x 30 days x 30 records written in %.0f s\n", name.c_str(), devices,
                std::chrono::duration<double>(Clock::now() - t0).count());
    // The older build first, on the same data (it leaves the schema as it is), then this one.
    std::vector<std::pair<std::string, std::string>> servers;
    if (const char* before = std::getenv("KESTROVA_BENCH_BEFORE_BIN"); before && *before) servers.emplace_back("before", before);
    servers.emplace_back("after", bench_server_bin());
    struct Reset {
        ~Reset() { serving_bin = nullptr; }
    } reset;
    for (const auto& [label, bin] : servers) {
        const auto started = Clock::now();
        serving_bin = bin.c_str();
        ServerProcess s(db, {"--admin", "boss@bench.test"}, {{"KESTROVA_SERVER_ADMIN_PASSWORD", "boss-password"}});
        std::printf("%s (%s): serving after %.1f s\n", label.c_str(), bin.c_str(),
                    std::chrono::duration<double>(Clock::now() - started).count());
        Browser boss(s.port());
        if (boss.sign("boss@bench.test", "boss-password", false)->status != 303) throw std::runtime_error("no sign-in");
        std::printf("%-48s %10s %12s %12s\n", "request", "median ms", "(target)", "bytes");
        const std::string range = "?from=" + from + "&to=" + to;
        for (const auto& [path, target] : {std::pair<std::string, const char*>{"/api/team" + range, "< 200"},
                                           {"/team" + range, "-"}, {"/api/team?date=" + to, "-"}}) {
            const Timed t = time_get(boss, path, REPEAT);
            std::printf("%-48s %10.1f %12s %12zu\n", path.c_str(), t.median_ms, target, t.bytes);
        }
        s.stop();
    }
}

}  // namespace

int main() {
    int devices = 10000;
    if (const char* n = std::getenv("KESTROVA_BENCH_TEAM_DEVICES"); n && std::atoi(n) > 0) devices = std::atoi(n);
    const std::string only = std::getenv("KESTROVA_BENCH_ONLY") ? std::getenv("KESTROVA_BENCH_ONLY") : "";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
    std::printf("server: %s\n", bench_server_bin());
    testing::TempDir tmp;
    if (only != "postgresql") big_team("SQLite", tmp.str("team.db"), devices);
    if (only != "sqlite") {
        testing::PgCluster pg;
        big_team("PostgreSQL", pg.fresh_database(), devices);
    }
    if (std::getenv("KESTROVA_BENCH_ONLY")) return 0;
    std::printf("\n");
    ServerProcess s(tmp.str("server.db"), {"--admin", "boss@bench.test"},
                    {{"KESTROVA_SERVER_ADMIN_PASSWORD", "boss-password"}, {"KESTROVA_SERVER_MAX_BODY", "104857600"}});
    Browser boss(s.port());
    if (boss.sign("boss@bench.test", "boss-password", false)->status != 303) return 1;

    const std::string nonce = "benchteamnonce-0123456789abcdefghijklmnopq";
    int st = 0;
    post(s.port(), "/v1/pairing/open", util::json_text(Json{{"nonce", nonce}, {"machine_id", "m1"}}), "", &st);
    boss.get("/dashboard?pair=" + nonce + "&platform=linux");
    boss.post_form("/pair", {{"pair", nonce}, {"platform", "linux"}});
    const Json got = post(s.port(), "/v1/pairing/collect", util::json_text(Json{{"nonce", nonce}}), "", &st);
    if (!got.contains("token")) return 1;
    const std::string token = got["token"].get<std::string>();

    for (int first = 1; first <= RECORDS; first += PER_UPLOAD) {
        Json records = Json::array();
        for (int i = first; i < first + PER_UPLOAD && i <= RECORDS; ++i) {
            Json r = testing::upload_record(i, i % 3 ? "Claude Code" : "Codex CLI");
            r["enrichment_external_id"] = "conv-" + std::to_string((i + 1) / 2);
            r["tokens_total"] = 150 + i;
            records.push_back(std::move(r));
        }
        post(s.port(), "/v1/sessions", testing::upload_body(records), token, &st);
        if (st != 200) {
            std::fprintf(stderr, "upload failed: %d\n", st);
            return 1;
        }
    }

    std::printf("one device, %d records on 2026-12-10 (%d conversations)\n", RECORDS, RECORDS / 2);
    std::printf("%-44s %10s %12s\n", "request", "median ms", "bytes");
    std::fflush(stdout);
    for (const char* path : {"/team?date=2026-12-10", "/api/team?date=2026-12-10", "/dashboard?date=2026-12-10",
                             "/team?from=2026-12-04&to=2026-12-10", "/api/team?from=2026-12-04&to=2026-12-10"}) {
        const Timed t = time_get(boss, path, REPEAT);
        std::printf("%-44s %10.1f %12zu\n", path, t.median_ms, t.bytes);
    }
    std::printf("before paging and leaner folding: /team took 2500 ms and 21 MB for 60,000 records\n");
    return 0;
}
