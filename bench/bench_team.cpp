// A big day on kestrova-server: one device uploads RECORDS records for one day (a conversation
// in every other pair of records, so folding merges as well as sums), then the administrator's
// team view, its JSON and a 7-day range are asked for, each REPEAT times, against a real
// server process on loopback, on SQLite. Prints the median time and the answer's size of each.
// Bounded in count and time; everything lives under one temp folder.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "server/server_fixture.h"
#include "server/upload_records.h"
#include "support/test_support.h"
#include "util/json_text.h"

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

}  // namespace

int main() {
    testing::TempDir tmp;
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
        std::vector<double> ms;
        std::size_t bytes = 0;
        for (int i = 0; i < REPEAT; ++i) {
            const auto t0 = Clock::now();
            auto r = boss.get(path);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (!r || r->status != 200) {
                std::fprintf(stderr, "%s failed\n", path);
                return 1;
            }
            bytes = r->body.size();
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-44s %10.1f %12zu\n", path, ms[ms.size() / 2], bytes);
    }
    std::printf("before paging and leaner folding: /team took 2500 ms and 21 MB for 60,000 records\n");
    return 0;
}
