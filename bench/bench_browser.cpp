// Browser reports: how many per second the native-messaging host takes from a browser's pipe
// into the spool (checked, written, flushed and renamed), and what 1,000 waiting reports add
// to one engine poll compared with an empty spool, in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "browser/native_host.h"
#include "config/settings.h"
#include "detection/detectors/catalogue.h"
#include "recording/engine.h"
#include "support/host_process.h"

using namespace kestrova;
namespace fs = std::filesystem;
using util::Json;

namespace {

// Times two stretches of the browser report path: from a browser's pipe into the spool, and from
// the spool into the engine. host_rate starts real host processes and feeds them JSON made by
// report. main then writes the same kind of reports straight through SpoolWriter and times
// engine.tick while they wait. Both sets of polls share one engine, store and spool folder, so the
// empty polls have to be timed before the first report is written. A wrong answer from a host, or
// too few results from a tick, aborts the run.
Json report(const char* event, const std::string& id, int n = 0) {
    Json r = {{"event", event}, {"tool", "ChatGPT"}, {"external_id", id}};
    if (std::string(event) == "session_started") r["host"] = "chatgpt.com";
    if (std::string(event) != "session_started") {
        // The figures grow with n, so a session's second update carries 2000 input tokens, 3000 in
        // total and a cost of 0.02.
        r["tokens_input"] = 1000 * n;
        r["tokens_total"] = 1500 * n;
        r["cost_usd"] = 0.01 * n;
        r["models"] = "gpt-5";
    }
    return r;
}

// Reports per second through `hosts` hosts at once, each sent and answered in turn.
double host_rate(const fs::path& root, int hosts, int each) {
    fs::path spool = root / ("spool-" + std::to_string(hosts));
    std::map<std::string, std::string> env = {{"HOME", root.string()}, {"KESTROVA_BROWSER_SPOOL", spool.string()}};
    std::vector<std::string> messages;
    // Encoded before the clock starts, so making the JSON is not part of the rate. The ids cycle
    // through tab-0 to tab-6.
    for (int i = 0; i < each; ++i) messages.push_back(report("usage_update", "tab-" + std::to_string(i % 7), i).dump());
    double secs = bench::seconds([&] {
        std::vector<std::thread> threads;
        // Each thread sends the whole list through its own host, so 4 hosts with 1000 messages
        // make 4000 reports. Starting and ending the hosts falls inside the timed span.
        for (int k = 0; k < hosts; ++k)
            threads.emplace_back([&] {
                testing::HostProcess h(KESTROVA_NATIVE_HOST_BIN, env);
                for (const auto& m : messages)
                    if (h.ask(m) != std::optional<std::string>(R"({"ok":true})")) std::abort();
                h.close_input();
                h.wait();
            });
        for (auto& t : threads) t.join();
    });
    fs::remove_all(spool);
    return hosts * each / secs;
}

// Sorts its own copy. An even count gives the upper of the two middle values: of 30, the
// sixteenth. The list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    fs::path root = fs::temp_directory_path() / ("kestrova-bench-browser-" + std::to_string(::getpid()));
    fs::create_directories(root);

    const double one = host_rate(root, 1, 2000);
    const double four = host_rate(root, 4, 1000);
    std::printf("host, 1 browser pipe:  %8.0f reports/s (2000 reports)\n", one);
    std::printf("host, 4 pipes at once: %8.0f reports/s (4000 reports)\n", four);

    // One engine as `kestrova monitor` runs it with browser sessions on: every detector, the
    // live process table, a real store.
    auto settings = config::load_settings({{"HOME", root.string()},
                                           {"KESTROVA_VENDOR_DIR", ""},
                                           {"KESTROVA_BROWSER_SESSIONS", "1"},
                                           {"KESTROVA_BROWSER_SPOOL", (root / "spool").string()},
                                           {"KESTROVA_BROWSER_ADAPTERS", (root / "adapters.json").string()}});
    std::ofstream(root / "adapters.json") << R"({"adapters": [{"tool": "ChatGPT"}]})";
    recording::Store store((root / "kestrova.db").string());
    detection::Catalogue catalogue(settings);
    recording::DetectionEngine engine(store, catalogue.make_engine_detectors());
    engine.start();
    // An untimed first tick, so that first-poll work stays out of the samples below.
    engine.tick();

    std::vector<double> empty;
    for (int i = 0; i < 30; ++i) empty.push_back(bench::seconds([&] { engine.tick(); }));

    // 1,000 waiting reports: 250 tab sessions, each a start, two updates and an end.
    std::vector<double> full;
    browser::SpoolWriter writer((root / "spool").string());
    for (int round = 0; round < 5; ++round) {
        for (int s = 0; s < 250; ++s) {
            // The round number keeps ids from repeating, so every round opens 250 new sessions.
            std::string id = "r" + std::to_string(round) + "-" + std::to_string(s);
            writer.write(*browser::check_report(report("session_started", id).dump()).report);
            writer.write(*browser::check_report(report("usage_update", id, 1).dump()).report);
            writer.write(*browser::check_report(report("usage_update", id, 2).dump()).report);
            writer.write(*browser::check_report(report("session_ended", id, 3).dump()).report);
        }
        full.push_back(bench::seconds([&] {
            // 250 starts and 250 ends make 500, so a smaller result means that reports were left
            // in the spool or dropped.
            if (engine.tick().size() < 500) std::abort();
        }));
    }
    engine.stop();
    const double e = median(empty), f = median(full);
    std::printf("engine poll, empty spool:          %8.2f ms (median of 30)\n", e * 1e3);
    // The cost per report is the extra time shared over 1,000 reports: 20 ms more than an empty
    // poll is 20 us each.
    std::printf("engine poll, 1,000 reports waiting: %8.2f ms (median of 5); %.1fx the empty poll, %.0f us per report\n",
                f * 1e3, f / e, (f - e) / 1000 * 1e6);
    store.close();
    fs::remove_all(root);
    return 0;
}
