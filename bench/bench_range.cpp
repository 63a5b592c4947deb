// A range of days over a year of a heavy user's ledger: 365 days of 80 conversation-days each
// (Claude Code, Codex, Gemini across 12 folders and 5 models, branches on a quarter of them),
// and the assistant's own telemetry for a third of the Claude conversations (30 requests each).
//  1. The 30-day range (days a month back, so no live part) built and written as JSON in this
//     process, and `GET /api/range` answered by the real dashboard server over loopback.
//     Target: under 20 ms.
//  2. The same for a whole year (366 days), for scale.
// Everything is written under one temp folder, removed at the end.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "bench_support.h"
#include "support/test_support.h"
#include "detection/detectors/catalogue.h"
#include "recording/store.h"
#include "reporting/dashboard/server.h"
#include "reporting/range.h"

using namespace kestrova;
using namespace kestrova::bench;

namespace {

constexpr int DAYS = 365;
// Keep this a multiple of 4. One conversation in 4 gets a session, and the printed session count
// is DAYS * PER_DAY / 4: 80 gives 20 a day and 7,300 in all.
constexpr int PER_DAY = 80;
// The request index becomes the minute of its timestamp, so this must stay at 60 or below.
constexpr int REQUESTS = 30;

// Returns the raw response, status line and headers included, which is what lets the caller look
// for the status in it. A failed connection ends the whole process, so no timing is taken from it.
std::string http_get(int port, const std::string& target) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    const int fd = kestrova::testing::connect_loopback(port, req);
    if (fd < 0) {
        std::perror("connect");
        std::exit(1);
    }
    std::string out;
    char buf[65536];
    // Reads until recv returns 0 or an error, without looking at any content length, so a call
    // finishes only once the server closes the connection.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace

int main() {
    const fs::path dir = make_run_folder("range");
    const std::string db_path = (dir / "k.db").string();
    const util::Day today = util::today_local();
    // Day d is first + d, so the data runs from today - 365 to today - 1 and today itself stays
    // empty.
    const util::Day first = today - DAYS;
    {
        recording::Store store(db_path);
        const char* tools[] = {"Claude Code CLI", "Codex CLI", "Gemini CLI"};
        const char* slugs[] = {"claude", "codex", "gemini"};
        const char* models[] = {"claude-sonnet-4-5", "claude-opus-4-5", "gpt-5", "gpt-5-codex", "gemini-2.5-pro"};
        std::vector<recording::LedgerRow> rows;
        std::vector<recording::TelemetryRequest> requests;
        // Runs on across days, unlike i, which keeps each conversation id unique over the whole
        // year.
        int n = 0;
        for (int d = 0; d < DAYS; ++d) {
            const std::string day = (first + d).text();
            for (int i = 0; i < PER_DAY; ++i, ++n) {
                recording::LedgerRow r;
                // Because 12 is a multiple of 3, each folder belongs to one tool: project-0 is
                // always Claude, project-1 always Codex.
                const int t = i % 3;
                r.slug = slugs[t];
                r.tool = tools[t];
                r.conversation_id = "conv-" + std::to_string(n);
                r.day = day;
                r.repo = "/home/dev/project-" + std::to_string(i % 12);
                // Adding d moves the models on by one each day, so a given i does not keep the
                // same model all year.
                r.models = models[(i + d) % 5];
                r.first_at = day + "T09:00:00Z";
                r.last_at = day + "T10:00:00Z";
                r.tokens.input = 1000 + i;
                r.tokens.output = 2000;
                r.tokens.cache_read = 50000;
                r.tokens.total = r.tokens.input + r.tokens.output + r.tokens.cache_read;
                // Costs cycle from 0.05 to 0.45; i = 10 gives 10 % 9 + 1 = 2, so 0.10.
                r.cost_usd = 0.05 * (i % 9 + 1);
                rows.push_back(r);
                // Picks i = 0, 9, ... 72, which is 9 of the day's 27 Claude conversations, or
                // 98,550 requests over the year.
                if (t == 0 && i % 9 == 0)
                    for (int q = 0; q < REQUESTS; ++q)
                        requests.push_back({"claude", r.conversation_id, r.conversation_id + "-" + std::to_string(q),
                                            day + "T09:" + (q < 10 ? "0" : "") + std::to_string(q) + ":00Z",
                                            "claude-sonnet-4-5", std::nullopt, {100, 200, 3000, 0}, 0.004});
                if (i % 4 == 0) {
                    auto id = store.open_session(recording::Event(
                        "Claude Code", recording::EventType::SESSION_STARTED, "cli",
                        util::Json{{"pid", n}, {"repo", *r.repo}, {"branch", "feature-" + std::to_string(i % 5)}},
                        day + "T09:00:00Z"));
                    store.close_session(id, day + "T10:00:00Z");
                    // The ledger row is given no branch here; the session holds it, and the shared
                    // conversation id ties the two together.
                    store.update_enrichment(id, {{"enrichment_external_id", r.conversation_id},
                                                 {"enrichment_status", std::string("matched")}});
                }
            }
        }
        store.upsert_ledger(rows);
        store.add_telemetry(requests);
        std::printf("store: %zu conversation-days, %zu telemetry requests, %d sessions, %.1f MB\n", rows.size(),
                    requests.size(), DAYS * PER_DAY / 4, static_cast<double>(fs::file_size(db_path)) / 1e6);
    }

    // Both ends count: today - 60 to today - 31 is 30 days.
    const util::Day to = today - 31, from = to - 29;
    const util::Day year_from = today - 366, year_to = today - 1;
    recording::Store store(db_path);
    std::size_t bytes = 0;
    auto [best, median] = timed(50, [&] {
        bytes = util::json_text(reporting::build_range(store, from, to).to_json()).size();
    });
    // Timings are in seconds, so a median of 0.010 prints as 10 ms and 0.50x.
    std::printf("30 days in process: best %.2f ms, median %.2f ms (%zu bytes) = %.2fx the 20 ms target\n", best * 1e3,
                median * 1e3, bytes, median / 0.020);
    auto [ybest, ymedian] = timed(10, [&] { reporting::build_range(store, year_from, year_to).to_json(); });
    std::printf("366 days in process: best %.2f ms, median %.2f ms\n", ybest * 1e3, ymedian * 1e3);

    const config::Settings settings = config::load_settings({{"HOME", dir.string()}, {"KESTROVA_DB_PATH", db_path}});
    const detection::DetectorMap detectors = detection::Catalogue(settings).by_tool();
    const reporting::ReportContext ctx{settings, detectors};
    // Port 0 lets the system pick a free port, so server.port() is read only after bind().
    reporting::dashboard::DashboardServer server(ctx, db_path, "127.0.0.1", 0);
    server.bind();
    // serve() needs its own thread because this one acts as the client.
    std::thread serving([&] { server.serve(); });
    const std::string target = "/api/range?from=" + from.text() + "&to=" + to.text();
    // An untimed first request checks the status, since the timed calls below ignore what comes
    // back.
    if (http_get(server.port(), target).find("200 OK") == std::string::npos) {
        std::fprintf(stderr, "the range was not answered\n");
        return 1;
    }
    auto [hbest, hmedian] = timed(50, [&] { http_get(server.port(), target); });
    std::printf("30 days over HTTP: best %.2f ms, median %.2f ms = %.2fx the 20 ms target\n", hbest * 1e3,
                hmedian * 1e3, hmedian / 0.020);
    auto [yhbest, yhmedian] = timed(10, [&] {
        http_get(server.port(), "/api/range?from=" + year_from.text() + "&to=" + year_to.text());
    });
    std::printf("366 days over HTTP: best %.2f ms, median %.2f ms\n", yhbest * 1e3, yhmedian * 1e3);
    // stop() has to come before join(), which waits for serve() to return.
    server.stop();
    serving.join();
    fs::remove_all(dir);
    return 0;
}
