// The process-wide cache of usage listings and the narrow log views, against a stand-in usage
// tool that lists the Claude Code logs it can see and leaves one mark per run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/subprocess.h"
#include "support/claude_log.h"
#include "support/test_support.h"
#include "usage/report_tools.h"
#include "usage/shared_caches.h"
#include "usage/surfaces.h"
#include "usage/usage_slice.h"

using namespace kestrova;
using namespace kestrova::usage;
using kestrova::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Lists every .jsonl under the Claude folders it is pointed at (a hard link counts, a symbolic
// link does not, as with the real tool), with the file's size as its input tokens.
const char* STANDIN_JS = R"JS(
const fs = require('fs'); const path = require('path');
fs.appendFileSync(process.env.STANDIN_MARKS, 'run\n');
if (process.env.STANDIN_SLEEP_MS) { const end = Date.now() + Number(process.env.STANDIN_SLEEP_MS); while (Date.now() < end) {} }
if (process.env.STANDIN_FAIL && fs.existsSync(process.env.STANDIN_FAIL)) { process.stderr.write('broken'); process.exit(3); }
const dirs = process.env.CLAUDE_CONFIG_DIR
  ? process.env.CLAUDE_CONFIG_DIR.split(',').map(d => path.join(d, 'projects'))
  : [path.join(process.env.HOME, '.config/claude/projects'), path.join(process.env.HOME, '.claude/projects')];
const sessions = [];
function walk(d) {
  let ents; try { ents = fs.readdirSync(d, {withFileTypes: true}); } catch (e) { return; }
  for (const e of ents) {
    const p = path.join(d, e.name);
    if (e.isDirectory()) walk(p);
    else if (e.isFile() && e.name.endsWith('.jsonl')) sessions.push({sessionId: path.basename(e.name, '.jsonl'), inputTokens: fs.statSync(p).size});
  }
}
dirs.forEach(walk);
sessions.sort((a, b) => a.sessionId < b.sessionId ? -1 : 1);
// As the real tool lists them: priced, the dearest first.
if (process.env.STANDIN_BY_COST) {
  sessions.forEach(s => { s.totalCost = s.inputTokens / 1000; });
  sessions.sort((a, b) => b.totalCost - a.totalCost);
}
if (process.env.STANDIN_SEEN) fs.appendFileSync(process.env.STANDIN_SEEN, sessions.map(s => s.sessionId).join(',') + '\n');
process.stdout.write(JSON.stringify({sessions}));
)JS";

constexpr const char* SINCE = "2026-12-10";
constexpr const char* UNTIL = "2026-12-11";

void set_mtime(const std::string& path, std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Inside the window: noon UTC of SINCE.
std::chrono::system_clock::time_point in_window() {
    return std::chrono::sys_days{std::chrono::year{2026} / 12 / 10} + std::chrono::hours(12);
}

struct Standin {
    TempDir tmp;
    std::string marks = tmp.str("marks");
    config::Settings s;
    config::Environment env;
    std::unique_ptr<SharedCaches> services;

    explicit Standin(config::Environment extra = {}) {
        auto node = platform::find_executable("node");
        if (!node) ADD_FAILURE() << "node is not installed (scripts/setup installs it)";
        fs::create_directories(tmp.str("vendor"));
        fs::create_symlink(node.value_or("/nonexistent/node"), tmp.str("vendor/node"));
        tmp.write("vendor/node_modules/ccusage/package.json", R"({"name":"ccusage","bin":{"ccusage":"./cli.js"}})");
        tmp.write("vendor/node_modules/ccusage/cli.js", STANDIN_JS);
        extra.emplace("HOME", tmp.str("home"));
        extra.emplace("KESTROVA_VENDOR_DIR", tmp.str("vendor"));
        extra.emplace("KESTROVA_DB_PATH", tmp.str("data/kestrova.db"));
        s = config::load_settings(extra);
        env = {{"HOME", tmp.str("home")}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"STANDIN_MARKS", marks}};
        fs::create_directories(tmp.path() / "data");  // the agent's data folder, where the views go
        services = std::make_unique<SharedCaches>(s);
    }

    // A conversation log, last written inside the window.
    std::string log(const std::string& rel, const std::string& text = "{}\n") const {
        auto p = tmp.write("home/.claude/projects/" + rel, text);
        set_mtime(p, in_window());
        return p;
    }

    int runs() const {
        std::ifstream in(marks);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    SharedEntries cached(Freshness f = Freshness::Exact) const {
        return cached_ccusage_sessions(*services, s, "claude", SINCE, UNTIL, f, env);
    }
    std::vector<UsageEntry> uncached() const {
        auto e = env;
        e["STANDIN_MARKS"] = tmp.str("uncached-marks");
        return fetch_ccusage_sessions(s, "claude", SINCE, UNTIL, e);
    }
};

std::vector<std::string> ids(const std::vector<UsageEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(entry_id(e).value_or("?"));
    return out;
}

}  // namespace

// When a second request runs the tool again, and that a fresh run's answer is the uncached one.
TEST(UsageCache, RunsAgainOnlyWhenTheLogsRequireIt) {
    struct Case {
        const char* name;
        Freshness freshness;
        const char* live_refresh;
        std::function<void(Standin&)> change;
        bool runs_again;
    };
    const Case cases[] = {
        {"unchanged", Freshness::Exact, "20", [](Standin&) {}, false},
        {"unchanged, live", Freshness::Live, "20", [](Standin&) {}, false},
        {"grown", Freshness::Exact, "20", [](Standin& t) { t.log("p/a.jsonl", "{}\n{}\n"); }, true},
        {"grown, live and young", Freshness::Live, "20", [](Standin& t) { t.log("p/a.jsonl", "{}\n{}\n"); }, false},
        {"grown, live but older than the refresh age", Freshness::Live, "0",
         [](Standin& t) { t.log("p/a.jsonl", "{}\n{}\n"); }, true},
        {"new conversation file", Freshness::Live, "20", [](Standin& t) { t.log("p/c.jsonl"); }, true},
        {"new project folder", Freshness::Exact, "20", [](Standin& t) { t.log("q/d.jsonl"); }, true},
        {"removed file", Freshness::Live, "20", [](Standin& t) { fs::remove(t.tmp.str("home/.claude/projects/p/b.jsonl")); }, true},
        {"rewritten shorter", Freshness::Live, "20", [](Standin& t) { t.log("p/a.jsonl", "{"); }, true},
        {"second default folder appears", Freshness::Exact, "20",
         [](Standin& t) { set_mtime(t.tmp.write("home/.config/claude/projects/p/e.jsonl", "{}\n"), in_window()); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Standin t(config::Environment{{"KESTROVA_LIVE_REFRESH_SECONDS", c.live_refresh}});
        t.log("p/a.jsonl");
        t.log("p/b.jsonl");
        auto first = t.cached(c.freshness);
        EXPECT_EQ(*first, t.uncached());
        c.change(t);
        auto second = t.cached(c.freshness);
        EXPECT_EQ(t.runs(), c.runs_again ? 2 : 1);
        if (c.runs_again)
            EXPECT_EQ(*second, t.uncached());
        else
            EXPECT_EQ(second, first) << "the same shared list";
    }
}

// A listing past the live refresh age whose logs only grew is run again over the grown
// conversations alone, and comes out as a whole run would have it; anything else runs it whole.
TEST(UsageCache, AGrownListingRunsTheToolOverTheGrownConversationsAlone) {
    const auto reply = [](const std::string& id, const std::string& msg) {
        return kestrova::testing::jsonl({kestrova::testing::claude_reply_line("2026-12-10T12:00:00.000Z", msg, 10, 5, 0, 0, id)});
    };
    struct Case {
        const char* name;
        Freshness freshness;
        std::function<void(Standin&)> change;
        const char* second_run_sees;  // the ids the second run lists, sorted, or "all"
    };
    const auto append = [](Standin& t, const std::string& rel, const std::string& text) {
        std::ofstream(t.tmp.str("home/.claude/projects/" + rel), std::ios::app) << text;
    };
    const Case cases[] = {
        {"one conversation grew", Freshness::Live, [&](Standin& t) { append(t, "p/a.jsonl", std::string(40, 'x') + "\n"); }, "a,agent-1"},
        {"its subagent's log grew", Freshness::Live,
         [&](Standin& t) { append(t, "p/a/subagents/agent-1.jsonl", std::string(40, 'x') + "\n"); }, "a,agent-1"},
        {"two grew", Freshness::Live,
         [&](Standin& t) {
             append(t, "p/a.jsonl", std::string(40, 'x') + "\n");
             append(t, "q/c.jsonl", std::string(90, 'x') + "\n");
         },
         "a,agent-1,c"},
        {"asked for exactly", Freshness::Exact, [&](Standin& t) { append(t, "p/a.jsonl", "{}\n"); }, "all"},
        {"one grew and one came", Freshness::Live,
         [&](Standin& t) {
             append(t, "p/a.jsonl", "{}\n");
             t.log("p/d.jsonl");
         },
         "all"},
        // The tool counts a reply two logs share once, so neither can be run alone.
        {"it shares a reply with another", Freshness::Live,
         [&](Standin& t) { append(t, "p/a.jsonl", reply("a", "same")); }, "all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Standin t(config::Environment{{"KESTROVA_LIVE_REFRESH_SECONDS", "0"}});
        t.env["STANDIN_BY_COST"] = "1";
        t.env["STANDIN_SEEN"] = t.tmp.str("seen");
        t.log("p/a.jsonl", "{}\n");
        t.log("p/a/subagents/agent-1.jsonl", std::string(10, 'x') + "\n");
        t.log("p/b.jsonl", std::string(60, 'x') + "\n");
        t.log("q/c.jsonl", std::string(30, 'x') + "\n");
        t.log("q/shared.jsonl", reply("shared", "same"));
        t.cached(c.freshness);
        c.change(t);
        auto second = t.cached(c.freshness);
        std::ifstream in(t.tmp.str("seen"));
        std::string first_run, second_run;
        std::getline(in, first_run);
        std::getline(in, second_run);
        EXPECT_EQ(t.runs(), 2);
        auto whole = t.env;
        whole.erase("STANDIN_SEEN");
        whole["STANDIN_MARKS"] = t.tmp.str("uncached-marks");
        const auto listed = fetch_ccusage_sessions(t.s, "claude", SINCE, UNTIL, whole);
        EXPECT_EQ(*second, listed) << "as a whole run lists them";
        const auto sorted = [](std::vector<std::string> v) {
            std::sort(v.begin(), v.end());
            std::string out;
            for (const auto& x : v) out += (out.empty() ? "" : ",") + x;
            return out;
        };
        std::vector<std::string> seen;
        for (size_t at = 0; at <= second_run.size();) {
            auto comma = std::min(second_run.find(',', at), second_run.size());
            seen.push_back(second_run.substr(at, comma - at));
            at = comma + 1;
        }
        EXPECT_EQ(sorted(seen), std::string(c.second_run_sees) == "all" ? sorted(ids(listed)) : c.second_run_sees);
    }
}

TEST(UsageCache, ConcurrentRequestsShareOneRun) {
    Standin t;
    t.log("p/a.jsonl");
    t.env["STANDIN_SLEEP_MS"] = "400";
    SharedEntries a, b;
    std::thread one([&] { a = t.cached(); });
    std::thread two([&] { b = t.cached(Freshness::Live); });
    one.join();
    two.join();
    EXPECT_EQ(t.runs(), 1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ids(*a), std::vector<std::string>{"a"});
}

TEST(UsageCache, AFailureIsNotKept) {
    Standin t;
    t.log("p/a.jsonl");
    auto broken = t.tmp.write("broken", "");
    t.env["STANDIN_FAIL"] = broken;
    EXPECT_THROW(t.cached(), EnrichmentRunError);
    fs::remove(broken);
    auto entries = t.cached();
    EXPECT_EQ(ids(*entries), std::vector<std::string>{"a"});
    EXPECT_EQ(t.runs(), 2);
}

TEST(UsageCache, TurnedOffRunsEveryTime) {
    Standin t(config::Environment{{"KESTROVA_USAGE_CACHE", "0"}});
    t.log("p/a.jsonl");
    t.cached();
    t.cached();
    EXPECT_EQ(t.runs(), 2);
}

TEST(UsageCache, KeepsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
    UsageCache cache({true, 20, 2});
    std::map<std::string, int> computed;
    auto get = [&](const std::string& key) {
        return *cache.get<int>(key, {}, Freshness::Exact, [&] { return ++computed[key]; });
    };
    get("a");
    get("b");
    get("a");  // b is now the least recently used
    get("c");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(get("a"), 1) << "kept";
    EXPECT_EQ(get("b"), 2) << "evicted, computed again";
}

// The view holds links to exactly the files that can hold entries of the window, and follows the
// real folders from one run to the next.
TEST(LogViews, HoldOnlyTheWindowsFilesAndFollowTheLogs) {
    Standin t;
    auto recent = t.log("p/recent.jsonl");
    auto old = t.log("p/old.jsonl");
    set_mtime(old, in_window() - std::chrono::hours(24 * 5));
    auto sub = t.log("p/recent/subagents/agent-1.jsonl");
    auto entries = t.cached();
    EXPECT_EQ(ids(*entries), (std::vector<std::string>{"agent-1", "recent"}));
    EXPECT_EQ(t.uncached().size(), 3u) << "the real folders hold the old file too";

    const fs::path view = t.services->views().base() / "claude" / SINCE;
    const fs::path placed = view / "r1/projects/p/recent.jsonl";
    ASSERT_TRUE(fs::exists(placed));
    EXPECT_TRUE(fs::equivalent(placed, recent)) << "a hard link, not a copy";
    EXPECT_EQ(fs::hard_link_count(recent), 2u);

    // Removed at the source, gone from the view; replaced by a new file, linked again.
    fs::remove(sub);
    fs::remove(recent);
    auto again = t.log("p/recent.jsonl", "{}\n{}\n{}\n");
    entries = t.cached();
    EXPECT_EQ(ids(*entries), std::vector<std::string>{"recent"});
    EXPECT_EQ((*entries)[0]["inputTokens"], 9);
    EXPECT_TRUE(fs::equivalent(placed, again));
    EXPECT_FALSE(fs::exists(view / "r1/projects/p/recent/subagents/agent-1.jsonl"));
}

TEST(LogViews, FallBackToTheRealFoldersWhereLinksCannotBeMade) {
    Standin t;
    t.log("p/a.jsonl");
    auto old = t.log("p/old.jsonl");
    set_mtime(old, in_window() - std::chrono::hours(24 * 5));
    // The data folder's place is taken by a file: no view can be made there.
    t.tmp.write("blocked", "");
    SharedCaches services(t.s, t.tmp.path() / "blocked/views");
    auto entries = cached_ccusage_sessions(services, t.s, "claude", SINCE, UNTIL, Freshness::Exact, t.env);
    EXPECT_EQ(ids(*entries), (std::vector<std::string>{"a", "old"}));
}

// chain_groups and the Codex rollout meta read logs too; the cache keys them by those files.
TEST(UsageCache, ChainGroupsAndRolloutMetaFollowTheirFiles) {
    Standin t;
    auto reply = [](const std::string& msg) {
        return util::Json{{"type", "assistant"},
                          {"message", {{"id", msg}, {"usage", {{"input_tokens", 1}}}}},
                          {"requestId", "r-" + msg}}
                   .dump() + "\n";
    };
    auto b = t.tmp.write("home/.claude/projects/p/b.jsonl", reply("m1"));
    t.tmp.write("home/.claude/projects/p/a.jsonl", reply("m2"));
    const std::vector<std::string> both = {"a", "b"};
    EXPECT_EQ(chain_groups(*t.services, t.s, "claude", both), chain_groups(t.s, "claude", both));
    EXPECT_EQ(chain_groups(*t.services, t.s, "claude", both).at("b"), "b");
    // b continues a: it now repeats a's reply.
    std::ofstream(b, std::ios::app) << reply("m2");
    EXPECT_EQ(chain_groups(*t.services, t.s, "claude", both).at("b"), "a");

    const std::string id = "2026/12/10/rollout-x";
    auto rollout = t.tmp.write("home/.codex/sessions/" + id + ".jsonl",
                               R"({"type":"session_meta","payload":{"originator":"codex_cli_rs"}})" "\n");
    EXPECT_EQ(read_codex_rollout_meta(*t.services, t.s, id)["originator"], "codex_cli_rs");
    std::ofstream(rollout, std::ios::trunc) << R"({"type":"session_meta","payload":{"originator":"Codex Desktop","cwd":"/w"}})" "\n";
    EXPECT_EQ(read_codex_rollout_meta(*t.services, t.s, id)["originator"], "Codex Desktop");
}

// Views live as long as the process that made them: a killed program's views go at the next
// start, a running program's stay, and a program's own go when it ends.
TEST(LogViews, LiveOnlyAsLongAsTheirProcess) {
    kestrova::testing::TempDir root;
    const std::string parent = std::to_string(::getppid()) + ".0";
    root.write("999999999.0/claude/2026-12-10/r1/projects/p/gone.jsonl", "x");  // beyond any pid
    root.write(parent + "/claude/2026-12-10/r1/projects/p/kept.jsonl", "x");
    root.write("claude/2026-12-10/r1/projects/p/stray.jsonl", "x");
    {
        LogViews views(root.path());
        EXPECT_EQ(views.base().parent_path(), root.path());
        EXPECT_TRUE(views.base().filename().string().starts_with(std::to_string(::getpid()) + "."));
        EXPECT_FALSE(fs::exists(root.path() / "999999999.0"));
        EXPECT_FALSE(fs::exists(root.path() / "claude"));
        EXPECT_TRUE(fs::exists(root.path() / parent));
        fs::create_directories(views.base() / "claude");
        {
            LogViews second(root.path());  // another in the same process leaves the first alone
            EXPECT_NE(second.base(), views.base());
        }
        EXPECT_TRUE(fs::exists(views.base() / "claude"));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator{}), 1) << "only the parent's";
    EXPECT_TRUE(fs::exists(root.path() / parent));
}

// The watched folders answer as a walk of them would (equal while nothing changed, grown while
// files only grew, otherwise changed) without walking while nothing happens; without inotify
// every ask walks and answers the same.
TEST(FolderWatch, FollowsTheFoldersAsAWalkWouldAndWalksOnlyWhenItMust) {
    for (bool inotify : {true, false}) {
        SCOPED_TRACE(inotify ? "inotify" : "walks");
        TempDir tmp;
        const fs::path root = tmp.str("projects"), missing = tmp.str("later");
        tmp.write("projects/a/x.jsonl", "{}\n");
        FolderWatch watch(inotify);
        auto ask = [&] { return watch.fingerprint({root, missing}, {".jsonl"}); };

        Fingerprint before = ask();
        const std::size_t walks = watch.walks();
        EXPECT_EQ(ask(), before);
        if (inotify) {
            EXPECT_EQ(watch.walks(), walks) << "nothing changed, nothing walked";
        }

        struct Step {
            const char* what;
            std::function<void()> change;
            enum { Same, Grown, Changed } want;
        } steps[] = {
            {"a file grew", [&] { std::ofstream(tmp.str("projects/a/x.jsonl"), std::ios::app) << "{}\n"; }, Step::Grown},
            {"a file of another kind", [&] { tmp.write("projects/a/notes.txt", "x"); }, Step::Same},
            {"a new file", [&] { tmp.write("projects/a/y.jsonl", "{}\n"); }, Step::Changed},
            {"a new folder with a file", [&] { tmp.write("projects/b/sub/z.jsonl", "{}\n"); }, Step::Changed},
            {"a file in the new folder grew", [&] { std::ofstream(tmp.str("projects/b/sub/z.jsonl"), std::ios::app) << "{}\n"; }, Step::Grown},
            {"a file cut down", [&] { std::ofstream(tmp.str("projects/a/x.jsonl"), std::ios::trunc) << "1"; }, Step::Changed},
            {"a file written over at the same size",
             [&] {
                 std::ofstream(tmp.str("projects/a/x.jsonl"), std::ios::trunc) << "2";
                 set_mtime(tmp.str("projects/a/x.jsonl"), std::chrono::system_clock::now() - std::chrono::hours(1));
             },
             Step::Changed},
            {"a file removed", [&] { fs::remove(tmp.str("projects/a/y.jsonl")); }, Step::Changed},
            {"a folder removed", [&] { fs::remove_all(tmp.str("projects/b")); }, Step::Changed},
            {"a missing root made", [&] { tmp.write("later/p/w.jsonl", "{}\n"); }, Step::Changed},
            {"a file in it grew", [&] { std::ofstream(tmp.str("later/p/w.jsonl"), std::ios::app) << "{}\n"; }, Step::Grown},
        };
        for (const auto& step : steps) {
            step.change();
            Fingerprint now = ask();
            switch (step.want) {
                case Step::Same: EXPECT_EQ(now, before) << step.what; break;
                case Step::Grown:
                    EXPECT_NE(now, before) << step.what;
                    EXPECT_TRUE(only_grown(before, now)) << step.what;
                    break;
                case Step::Changed:
                    EXPECT_NE(now, before) << step.what;
                    EXPECT_FALSE(only_grown(before, now)) << step.what;
                    break;
            }
            EXPECT_EQ(ask(), now) << step.what << ": asked again";
            before = now;
        }
    }
}
