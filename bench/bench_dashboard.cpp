// The local dashboard under HTTP load, against the real ccusage, on a day of 500 closed Claude
// sessions matched to their 500 conversations.
//  1. With no open sessions and the usage cache warm: wrk on /api/sessions and on a 404 path of
//     the same running `kestrova dashboard`, beside one whole `ccusage claude daily --json` run
//     for the day. Target: the API's median latency at least 100x below the ccusage run.
//  2. With two open sessions whose logs do not change: how many times the usage tools run during
//     a wrk run on /api/sessions (first argument, seconds, default 60). Target: at most once.
//  3. A big day: 10,000 closed, priced sessions in a database of their own: the API's median
//     latency (target under 30 ms), the size of its answer, and the dashboard's peak resident
//     memory (target under 50 MB). With KESTROVA_BENCH_BASELINE naming another `kestrova`
//     program (an older build), the same day is served by it too, in the same run, for the ratio.
// The usage tool is started through a wrapper that counts its runs and then runs the bundled
// ccusage. Everything is written under one temp folder, removed at the end.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "bench_support.h"
#include "config/build_config.h"
#include "config/settings.h"
#include "recording/events.h"
#include "recording/store.h"
#include "usage/report_tools.h"

using namespace kestrova;
using namespace kestrova::bench;

namespace {

// Fills databases with recorded sessions, starts the real dashboard program on them, loads it with
// wrk, and prints latencies, usage tool runs and memory. A Dashboard object owns the server
// process for one scope: its constructor waits for the port and its destructor stops the child.
// The wrk function turns the load tool's text into WrkFigures, which print shows. This program,
// the server and the counting wrapper share files under the run folder: the database, the
// conversation logs and the list of tool runs. Part 1 has to come before part 2, because it needs
// a day with no open sessions.
constexpr int CLOSED_SESSIONS = 500;
constexpr int CLOSED_EXCHANGES = 130;  // about 390 KB each, as in bench_report
constexpr int OPEN_EXCHANGES = 200;

// Brings clock differences to whole microseconds, so that the slot lengths worked out from them
// have the same type as the lower bounds they meet in std::max.
std::chrono::microseconds micros(util::TimePoint::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d);
}

// A file that does not exist yet gives an empty string. The Dashboard constructor relies on this
// while it waits for the child to create its output.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives 0 when the file is missing, which is the case until the wrapper has run once.
int count_lines(const fs::path& p) {
    std::ifstream in(p);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// The tool runs noted after the first `skip`, as "slug report, ..." .
std::string runs_after(const fs::path& p, int skip) {
    std::ifstream in(p);
    std::string out;
    int n = 0;
    // With skip 2 and four lines in the file, the third and fourth are joined by a comma.
    for (std::string line; std::getline(in, line);)
        if (n++ >= skip) out += (out.empty() ? "" : ", ") + line;
    return out.empty() ? "none" : out;
}

// `kestrova dashboard --no-browser --port 0` in the background; its port read from its first line.
struct Dashboard {
    // Stays -1 when fork fails. The destructor tests for that, because kill with -1 would signal
    // every process this user may signal.
    pid_t pid = -1;
    // Stays 0 when no address line appeared in time, which part 1 reports as a failed start.
    int port = 0;

    Dashboard(const fs::path& exe, const std::vector<std::string>& env, const fs::path& out) {
        pid = ::fork();
        if (pid == 0) {
            // The child's standard output goes to the file that the parent polls below for the
            // address line.
            std::FILE* f = std::freopen(out.c_str(), "w", stdout);
            (void)f;
            std::vector<char*> envp;
            // These pointers borrow from env, which stays alive in the child until execve replaces
            // its memory.
            for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            const char* argv[] = {exe.c_str(), "dashboard", "--no-browser", "--port", "0", nullptr};
            ::execve(exe.c_str(), const_cast<char* const*>(argv), envp.data());
            // _exit leaves without running exit handlers or flushing buffers copied from the
            // parent. This line is reached when execve fails.
            _exit(127);
        }
        // The closing slash is part of the pattern, so a half-written line cannot yield a cut-off
        // port number.
        static const std::regex line(R"(dashboard at http://127\.0\.0\.1:(\d+)/)");
        // Up to 200 tries, 50 ms apart, give the server about ten seconds to start. The loop ends
        // as soon as a port is found.
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::smatch m;
            std::string text = slurp(out);
            if (std::regex_search(text, m, line)) port = std::stoi(m[1]);
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Waiting after the signal reaps the child, so one server is gone before the next block starts
    // another.
    ~Dashboard() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Holds latencies as wrk printed them, with their units. A default object, with empty strings and
// a p50_seconds of 0, means that the run gave no figures.
struct WrkFigures {
    std::string requests_per_second, p50, p90, p99, raw;
    double p50_seconds = 0;
};

// atof stops at the unit, and the suffix picks the scale: "850us" gives 0.00085, "1.20ms" gives
// 0.0012 and "2m" gives 120. An empty string gives 0.
double to_seconds(const std::string& v) {
    double x = std::atof(v.c_str());
    if (v.ends_with("us")) return x / 1e6;
    if (v.ends_with("ms")) return x / 1e3;
    if (v.ends_with("m")) return x * 60;
    return x;  // "s"
}

// One thread with one connection sends requests one after another, so the latency holds no
// queueing behind other clients of this run. The duration is cut to whole seconds, which is why
// main turns away values below 1.
WrkFigures wrk(const std::string& url, double seconds_, const fs::path& out) {
    std::string cmd = "wrk -t1 -c1 -d" + std::to_string(static_cast<int>(seconds_)) + "s --latency " + url + " > " +
                      out.string() + " 2>&1";
    WrkFigures f;
    // A non-zero result also covers a machine without wrk. The caller then sees a p50_seconds of
    // 0.
    if (std::system(cmd.c_str()) != 0) return f;
    f.raw = slurp(out);
    std::smatch m;
    if (std::regex_search(f.raw, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.requests_per_second = m[1];
    if (std::regex_search(f.raw, m, std::regex(R"(50%\s+([0-9.]+[a-z]+))"))) f.p50 = m[1];
    if (std::regex_search(f.raw, m, std::regex(R"(90%\s+([0-9.]+[a-z]+))"))) f.p90 = m[1];
    if (std::regex_search(f.raw, m, std::regex(R"(99%\s+([0-9.]+[a-z]+))"))) f.p99 = m[1];
    // A pattern that did not match left p50 empty, and that becomes 0 here, the value callers test
    // before dividing.
    f.p50_seconds = to_seconds(f.p50);
    return f;
}

void print(const char* what, const WrkFigures& f) {
    std::printf("   %s: %s req/s; latency p50 %s, p90 %s, p99 %s\n", what, f.requests_per_second.c_str(), f.p50.c_str(),
                f.p90.c_str(), f.p99.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering shows progress through a pipe too. It also matters for fork: a child that
    // inherited unprinted text would write it a second time when freopen flushes the old stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double duration = 60;
    if (argc > 1) duration = std::atof(argv[1]);
    // atof gives 0 for text that is not a number, so such an argument ends here as well, before
    // any folder is made.
    if (duration < 1) {
        std::fprintf(stderr, "usage: %s [seconds of the open-session wrk run, default 60]\n", argv[0]);
        return 2;
    }
    const fs::path root = make_run_folder("dashboard");
    const fs::path home = root / "home";
    const fs::path db = root / "data/kestrova.db";
    // This zone is set before any date is worked out and is handed to the dashboard and to ccusage
    // as well. All of them must agree on where today begins, or sessions would fall on different
    // days.
    const std::string zone = midday_zone();
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    const std::string vendor = std::string(build_config::SOURCE_ROOT) + "/packaging/vendor";
    // These settings point at the bundled tools. They serve to build the wrapper and the direct
    // ccusage run, not the dashboard, which gets its own environment below.
    const auto s_vendor = config::load_settings({{"HOME", home.string()}, {"KESTROVA_VENDOR_DIR", vendor}});
    int status = 0;

    // The counting wrapper stands where npx would: `npx --yes ccusage ARGS...`.
    const fs::path runs = root / "tool-runs";
    const fs::path wrapper = root / "npx";
    {
        auto prefix = config::bundled_tool_prefix(s_vendor, "ccusage");
        if (!prefix) {
            std::fprintf(stderr, "no bundled ccusage under %s\n", vendor.c_str());
            return 1;
        }
        std::string exec = "exec";
        for (const auto& p : *prefix) exec += " '" + p + "'";
        // For `npx --yes ccusage claude daily --json`, $3 and $4 are "claude daily", which is the
        // line noted. `shift 2` then drops "--yes" and "ccusage", leaving the arguments the
        // bundled tool expects. exec puts the tool in the shell's place, so its exit status
        // reaches the caller unchanged.
        std::ofstream(wrapper) << "#!/bin/sh\necho \"$3 $4\" >> '" << runs.string() << "'\nshift 2\n" << exec
                               << " \"$@\"\n";
        // A file written through ofstream has no execute permission, and the wrapper could not be
        // started without it.
        fs::permissions(wrapper, fs::perms::owner_all);
    }

    // One reading of the clock serves the whole set-up, so every time below is measured from the
    // same moment.
    const auto now = util::now();
    const util::Day today = util::local_date(now);
    const std::string day = today.text();
    // The minute after midnight leaves room for sessions that open 5 seconds before their
    // conversation: the first one starts at 00:00:55, still today.
    const auto day_start = util::local_midnight(today) + std::chrono::minutes(1);
    // Spreads the sessions from 00:01 to an hour before now. At 13:01 that is 12 hours over 500
    // sessions, or 86.4 s each. Early in the day the span is short or even negative, and the 6 s
    // minimum takes over.
    const auto slot = std::max(micros(now - std::chrono::hours(1) - day_start) / CLOSED_SESSIONS,
                               std::chrono::microseconds(std::chrono::seconds(6)));
    const fs::path projects = home / ".claude/projects/-home-u-proj";
    recording::Store store(db.string());
    double gen = seconds([&] {
        for (int c = 0; c < CLOSED_SESSIONS; ++c) {
            const std::string id = "closed-" + std::to_string(c);
            // The conversation fills 80% of its slot: 69.12 s of 86.4 s. The rest keeps it apart
            // from the next one, even with the 5 s that the session adds at both ends.
            auto begin = day_start + slot * c, end = begin + slot * 8 / 10;
            write_conversation(projects / (id + ".jsonl"), id, CLOSED_EXCHANGES, begin, micros(end - begin) / CLOSED_EXCHANGES);
            auto sid = store.open_session(recording::Event(
                "Claude Code", recording::EventType::SESSION_STARTED, "cli",
                {{"pid", 10000 + c}, {"repo", "/home/u/proj"}, {"terminal", "tmux"}, {"command", "claude"}},
                util::format_iso_utc(begin - std::chrono::seconds(5))));
            store.close_session(sid, util::format_iso_utc(end + std::chrono::seconds(5)));
            // Stores the match directly instead of having a usage tool find it. The external id is
            // the id that the conversation file was written with, which ties the row to its log.
            store.update_enrichment(sid, {{"enrichment_status", std::string("matched")},
                                          {"enrichment_source", std::string("ccusage")},
                                          {"enrichment_external_id", id},
                                          {"enriched_at", util::format_iso_utc(now)},
                                          {"models", testing::SONNET},
                                          {"tokens_total", std::int64_t{3'000'000}},
                                          {"cost_usd", 1.8},
                                          {"api_equivalent_usd", 1.8}});
        }
    });
    std::printf("%s: %d closed Claude sessions matched to their conversations (written in %.1f s)\n", day.c_str(),
                CLOSED_SESSIONS, gen);

    // Found from this program's own place in the build tree: two levels up from the executable,
    // then down to src/app.
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/app/kestrova";
    // execve passes exactly this list, so settings in the caller's shell do not reach the server.
    // KESTROVA_NPX_BIN names the counting wrapper.
    const std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/local/bin:/usr/bin:/bin", "TZ=" + zone,
                                          "KESTROVA_DB_PATH=" + db.string(), "KESTROVA_VENDOR_DIR=",
                                          "KESTROVA_NPX_BIN=" + wrapper.string(), "KESTROVA_ENRICHMENT_TIMEOUT=300"};
    {
        // The braces end this server's life before part 2 changes the day.
        Dashboard dash(exe, env, root / "dashboard-1.out");
        if (!dash.port) {
            std::printf("kestrova dashboard did not start\n");
            return 1;
        }
        // Warm the usage cache, then load the API and a 404 path of the same server.
        std::system(("wrk -t1 -c1 -d2s " + dash.url("/api/sessions") + " >/dev/null 2>&1").c_str());
        // Taken after the warm-up, so the runs that filled the cache are not counted against the
        // measured load.
        int before = count_lines(runs);
        auto api = wrk(dash.url("/api/sessions"), 10, root / "wrk-api.txt");
        auto missing = wrk(dash.url("/no-such-page"), 10, root / "wrk-404.txt");
        int during = count_lines(runs) - before;
        // One whole ccusage daily run for the same day, through the same bundled tool.
        std::string compact = day;
        std::erase(compact, '-');
        // `env -i` clears the environment, then sets the same home, path and zone as the dashboard
        // has. The command comes from s_vendor, so this run goes past the counting wrapper.
        std::string daily = "env -i HOME=" + home.string() + " PATH=/usr/local/bin:/usr/bin:/bin TZ=" + zone;
        for (const auto& a : usage::tool_argv(s_vendor, {"ccusage", "claude", "daily", "--json", "--since",
                                                         compact, "--until", compact}))
            daily += " '" + a + "'";
        daily += " >/dev/null";
        // A failing run marks the benchmark as failed but does not stop it, and its time still
        // enters the median.
        auto [best, median] = timed(3, [&] {
            if (std::system(daily.c_str()) != 0) status = 1;
        });
        std::printf("1. no open sessions, cache warm (%d usage tool runs during the two wrk runs)\n", during);
        print("/api/sessions", api);
        print("404 path", missing);
        std::printf("   ccusage claude daily --json, same day: median %.3f s (best %.3f s) of 3 runs\n", median, best);
        // Both medians are divisors below, so both must be above zero. A 2 s ccusage run against a
        // p50 of 4 ms prints as 500x.
        if (api.p50_seconds > 0 && missing.p50_seconds > 0)
            std::printf("   API p50 is %.0fx below one ccusage daily run (target >= 100x); %.1fx the 404's p50\n",
                        median / api.p50_seconds, api.p50_seconds / missing.p50_seconds);
        else {
            std::printf("   wrk gave no figures:\n%s\n%s\n", api.raw.c_str(), missing.raw.c_str());
            status = 1;
        }
    }

    // 2. Two open sessions whose logs do not change.
    for (int c = 0; c < 2; ++c) {
        const std::string id = "open-" + std::to_string(c);
        // The two conversations begin 50 and 40 minutes ago and end a minute ago. The first
        // spreads 200 exchanges over 49 minutes, one every 14.7 s.
        auto begin = now - std::chrono::minutes(50 - 10 * c), end = now - std::chrono::minutes(1);
        write_conversation(projects / (id + ".jsonl"), id, OPEN_EXCHANGES, begin, micros(end - begin) / OPEN_EXCHANGES);
        // With no close_session call, these rows stay open.
        store.open_session(recording::Event("Claude Code", recording::EventType::SESSION_STARTED, "cli",
                                            {{"pid", 20000 + c}, {"repo", "/home/u/proj"}, {"terminal", "tmux"}},
                                            util::format_iso_utc(begin - std::chrono::seconds(5))));
    }
    store.close();
    {
        // A new server, so its cache starts cold: the run includes filling it.
        Dashboard dash(exe, env, root / "dashboard-2.out");
        int before = count_lines(runs);
        auto api = wrk(dash.url("/api/sessions"), duration, root / "wrk-open.txt");
        int during = count_lines(runs) - before;
        std::printf("2. two open sessions, logs unchanged, a %.0f s wrk run on /api/sessions from a cold start\n", duration);
        print("/api/sessions", api);
        std::printf("   usage tool runs during the run: %d (%s) (target <= 1)\n", during, runs_after(runs, before).c_str());
        std::system(("curl -s " + dash.url("/api/sessions") + " > " + (root / "payload.json").string()).c_str());
        const std::string body = slurp(root / "payload.json");
        // Without a live row the low count of tool runs would prove nothing, so its absence fails
        // the run. The search includes the space after the colon and depends on the JSON being
        // written that way.
        if (body.find("\"is_live\": true") == std::string::npos) {
            std::printf("   UNEXPECTED: no live row in the payload\n");
            status = 1;
        }
    }

    // 3. A big day.
    {
        const fs::path big_db = root / "big/kestrova.db";
        // A home with an empty projects folder keeps the conversation logs of parts 1 and 2 out of
        // this measurement.
        const fs::path big_home = root / "big-home";
        fs::create_directories(big_home / ".claude/projects");
        recording::Store big(big_db.string());
        const int rows = 10000;
        // The same spread as in part 1, over 10,000 rows: at 13:01 each gets 4.32 s. The minimum
        // is 1 s here, as no logs are written and the sessions have no margins to fit in.
        const auto slot = std::max(micros(now - std::chrono::hours(1) - day_start) / rows,
                                   std::chrono::microseconds(std::chrono::seconds(1)));
        double gen = seconds([&] {
            for (int c = 0; c < rows; ++c) {
                auto begin = day_start + slot * c, end = begin + slot * 8 / 10;
                auto sid = big.open_session(recording::Event(
                    "Claude Code", recording::EventType::SESSION_STARTED, "cli",
                    {{"pid", 30000 + c}, {"repo", "/home/u/proj" + std::to_string(c % 40)}, {"terminal", "tmux"},
                     {"command", "claude"}},
                    util::format_iso_utc(begin)));
                big.close_session(sid, util::format_iso_utc(end));
                big.update_enrichment(sid, {{"enrichment_status", std::string("matched")},
                                            {"enrichment_source", std::string("ccusage")},
                                            {"enrichment_external_id", "big-" + std::to_string(c)},
                                            {"enriched_at", util::format_iso_utc(now)},
                                            {"models", testing::SONNET},
                                            {"tokens_input", std::int64_t{400}},
                                            {"tokens_output", std::int64_t{4000}},
                                            {"tokens_total", std::int64_t{4400}},
                                            {"cost_usd", 0.07}});
            }
        });
        big.close();
        std::vector<std::string> big_env = env;
        // Just the home and the database change. The zone, the wrapper and the timeout stay as
        // they were for the first two servers.
        for (auto& e : big_env) {
            if (e.starts_with("HOME=")) e = "HOME=" + big_home.string();
            if (e.starts_with("KESTROVA_DB_PATH=")) e = "KESTROVA_DB_PATH=" + big_db.string();
        }
        struct BigDay {
            WrkFigures api;
            double mb = 0;
            // Stays -1 when the VmHWM line could not be read.
            long hwm_kb = -1;
        };
        // Serves the big day with the given program and measures it. One curl request comes first,
        // for the size and content of the answer, and then the wrk load. The name goes into the
        // output files, so the two programs do not overwrite each other's.
        auto serve = [&](const fs::path& program, const std::string& name) {
            BigDay b;
            Dashboard dash(program, big_env, root / ("dashboard-3-" + name + ".out"));
            const fs::path body = root / ("big-" + name + ".json");
            std::system(("curl -s " + dash.url("/api/sessions") + " > " + body.string()).c_str());
            b.mb = static_cast<double>(fs::file_size(body)) / 1e6;
            const std::string text = slurp(body);
            // Every row is in the totals, whatever part of them the answer lists.
            if (text.find("\"session_count\": " + std::to_string(rows)) == std::string::npos) {
                std::printf("   UNEXPECTED: %s's totals do not count all %d rows\n", name.c_str(), rows);
                status = 1;
            }
            b.api = wrk(dash.url("/api/sessions"), 10, root / ("wrk-big-" + name + ".txt"));
            // Read while dash is still in scope, because the status entry goes away with the
            // process. VmHWM is the highest resident size so far, so it covers the load that has
            // just ended.
            std::ifstream in("/proc/" + std::to_string(dash.pid) + "/status");
            for (std::string line; std::getline(in, line);)
                if (line.rfind("VmHWM:", 0) == 0) b.hwm_kb = std::atol(line.c_str() + 6);
            return b;
        };
        auto report = [&](const char* label, const BigDay& b) {
            std::printf("   %s: answer %.2f MB\n", label, b.mb);
            print("/api/sessions", b.api);
            // The ratios are shares of the target, so below 1 is within it: 12 ms prints as 0.40x,
            // and 40960 kB prints as 40.0 MB and 0.80x.
            std::printf("   API p50 %.1f ms (target < 30 ms: %.2fx of it); dashboard peak RSS %.1f MB (target < 50 MB: "
                        "%.2fx of it)\n",
                        b.api.p50_seconds * 1e3, b.api.p50_seconds * 1e3 / 30, b.hwm_kb / 1024.0, b.hwm_kb / 1024.0 / 50);
        };
        std::printf("3. a day of %d rows (written in %.1f s)\n", rows, gen);
        const char* baseline = std::getenv("KESTROVA_BENCH_BASELINE");
        std::optional<BigDay> before;
        // An empty variable counts as not set.
        if (baseline && *baseline) {
            before = serve(baseline, "baseline");
            report("baseline", *before);
        }
        // Uses the database that the baseline, if there was one, has just served, so both answers
        // cover the same rows.
        const auto now_figures = serve(exe, "this");
        report("this build", now_figures);
        if (before && before->api.p50_seconds > 0 && now_figures.api.p50_seconds > 0)
            std::printf("   this build against the baseline: p50 %.2fx, peak RSS %.2fx, answer %.2fx\n",
                        now_figures.api.p50_seconds / before->api.p50_seconds,
                        static_cast<double>(now_figures.hwm_kb) / static_cast<double>(before->hwm_kb),
                        now_figures.mb / before->mb);
        // A missing figure fails the run. A missed target does not: it shows in the printed ratios
        // and leaves the exit status alone.
        if (now_figures.api.p50_seconds <= 0) status = 1;
    }

    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up cannot replace the benchmark's own
    // result.
    fs::remove_all(root, ec);
    return status;
}
