#include "usage/report_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/subprocess.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::usage;
using kestrova::testing::ScopedTz;
using kestrova::testing::TempDir;
using util::Json;

namespace {

// Stand-in for a usage tool: what it does is chosen by STANDIN_MODE in its environment.
const char* STANDIN_JS = R"JS(
const fs = require('fs');
const { spawn } = require('child_process');
const args = process.argv.slice(2);
const env = process.env;
if (env.STANDIN_LOG) fs.appendFileSync(env.STANDIN_LOG, JSON.stringify(args) + '\n');
const mode = env.STANDIN_MODE || 'args';
if (mode === 'args') {
  process.stdout.write(JSON.stringify({ sessions: [{ sessionId: 'argv', args, home: env.HOME }] }));
} else if (mode === 'file') {
  if (args[0] !== 'parse') process.stdout.write(fs.readFileSync(env.STANDIN_FILE));
} else if (mode === 'exit2') {
  process.exit(2);
} else if (mode === 'stderr') {
  process.stderr.write('  \n boom: no logs found \n');
  process.exit(1);
} else if (mode === 'garbage') {
  process.stdout.write('Loading usage data... done');
} else if (mode === 'ingest-fails') {
  if (args[0] === 'parse') process.exit(3);
  process.stdout.write('[]');
} else if (mode === 'hang') {
  const child = spawn('sleep', ['300'], { stdio: 'ignore' });
  fs.writeFileSync(env.STANDIN_PIDFILE, String(child.pid));
  setInterval(() => {}, 1000);
}
)JS";

std::string node_binary() {
    auto node = platform::find_executable("node");
    if (!node) ADD_FAILURE() << "node is not installed (scripts/setup installs it); the usage tool tests need it";
    return node.value_or("/nonexistent/node");
}

// A vendor folder with node and stand-in packages for ccusage (bin as a map) and the aiusage
// package (bin as a text).
struct Vendor {
    TempDir tmp;
    std::string root = tmp.str("vendor");

    Vendor() {
        std::filesystem::create_directories(root);
        std::filesystem::create_symlink(node_binary(), root + "/node");
        tmp.write("vendor/node_modules/ccusage/package.json",
                  R"({"name":"ccusage","version":"0.0.0","bin":{"ccusage":"./src/cli.js","ccusage-other":"./other.js"}})");
        tmp.write("vendor/node_modules/ccusage/src/cli.js", STANDIN_JS);
        tmp.write("vendor/node_modules/@aiusage/cli/package.json", R"({"name":"@aiusage/cli","bin":"bin/aiusage.js"})");
        tmp.write("vendor/node_modules/@aiusage/cli/bin/aiusage.js", STANDIN_JS);
    }

    config::Settings settings(config::Environment extra = {}) const {
        extra.emplace("HOME", tmp.str("home"));
        extra.emplace("KESTROVA_VENDOR_DIR", root);
        return config::load_settings(extra);
    }

    config::Environment env(const std::string& mode, config::Environment extra = {}) const {
        extra.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
        extra.emplace("HOME", tmp.str("home"));
        extra.emplace("STANDIN_MODE", mode);
        return extra;
    }
};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const EnrichmentRunError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(ToolArgv, VendorFolderOrNpx) {
    const std::vector<std::string> args = {"ccusage", "claude", "session", "--json", "--since", "2026-08-25", "--until", "2026-08-26"};
    TempDir tmp;
    auto none = config::load_settings({{"HOME", tmp.str()}, {"KESTROVA_VENDOR_DIR", ""}});
    EXPECT_EQ(tool_argv(none, args), (std::vector<std::string>{"npx", "--yes", "ccusage", "claude", "session", "--json", "--since",
                                                               "2026-08-25", "--until", "2026-08-26"}));
    auto own_npx = config::load_settings({{"HOME", tmp.str()}, {"KESTROVA_VENDOR_DIR", ""}, {"KESTROVA_NPX_BIN", "/opt/npx"}});
    EXPECT_EQ(tool_argv(own_npx, {"@aiusage/cli", "export"}), (std::vector<std::string>{"/opt/npx", "--yes", "@aiusage/cli", "export"}));

    Vendor v;
    auto s = v.settings();
    auto argv = tool_argv(s, args);
    ASSERT_EQ(argv.size(), 9u);
    EXPECT_EQ(argv[0], v.root + "/node");
    EXPECT_EQ(argv[1], std::filesystem::weakly_canonical(v.root + "/node_modules/ccusage/src/cli.js").string());  // first bin entry
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
              std::vector<std::string>(args.begin() + 1, args.end()));
    auto ai = tool_argv(s, {"@aiusage/cli", "export"});
    EXPECT_EQ(ai[1], std::filesystem::weakly_canonical(v.root + "/node_modules/@aiusage/cli/bin/aiusage.js").string());

    // A package the folder lacks, or one whose package.json names no script, runs through npx.
    v.tmp.write("vendor/node_modules/broken/package.json", "{\"bin\": ");
    v.tmp.write("vendor/node_modules/empty/package.json", "{\"bin\": {}}");
    for (const char* package : {"ccusage-missing", "broken", "empty"}) EXPECT_EQ(tool_argv(s, {package})[0], "npx") << package;
    EXPECT_THROW(tool_argv(s, {}), EnrichmentRunError);
}

TEST(RunNpx, AsksCcusageForTheDateRangeWithTheGivenHome) {
    Vendor v;
    auto s = v.settings();
    auto entries = fetch_ccusage_sessions(s, "claude", "2026-08-25", "2026-08-26", v.env("args"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["args"],
              Json({"claude", "session", "--json", "--since", "2026-08-25", "--until", "2026-08-26", "--offline"}));
    EXPECT_EQ(entries[0]["home"], v.tmp.str("home"));
}

// Every run of the tool, for the views, the ledger and `check` alike, prices from the list built
// into it: without --offline the tool looks up on the internet each model it does not know.
TEST(RunNpx, EveryRunOfTheToolIsOffline) {
    Vendor v;
    auto s = v.settings();
    const std::string log = v.tmp.str("argv.log");
    const auto env = v.env("file", {{"STANDIN_FILE", v.tmp.str("reply.json")}, {"STANDIN_LOG", log}});
    std::ofstream(v.tmp.str("reply.json")) << "{\"sessions\": [], \"daily\": []}";
    const auto day = util::Day::parse("2026-08-25").value();
    fetch_ccusage_sessions(s, "claude", "2026-08-25", "2026-08-25", env);
    fetch_ccusage_day(s, "codex", day, env);
    fetch_ccusage_day_by_agent(s, day, env);
    std::ifstream in(log);
    std::string line;
    int runs = 0;
    while (std::getline(in, line)) {
        ++runs;
        auto args = Json::parse(line);
        EXPECT_NE(std::find(args.begin(), args.end(), Json("--offline")), args.end()) << line;
    }
    EXPECT_EQ(runs, 3);
}

TEST(RunNpx, RepliesOfTheWrongShapeGiveNoEntries) {
    Vendor v;
    auto s = v.settings();
    struct Case {
        const char* reply;
        size_t entries;
    } cases[] = {
        {"[]", 0},
        {"{}", 0},
        {"{\"sessions\":\"none\"}", 0},
        {"{\"sessions\":[1,\"x\",null,{\"sessionId\":\"a\"}],\"totals\":{}}", 1},
        {"  {\"sessions\":[]}\n", 0},
    };
    for (const auto& c : cases) {
        auto file = v.tmp.write("reply.json", c.reply);
        auto entries = fetch_ccusage_sessions(s, "claude", "2026-08-25", "2026-08-26", v.env("file", {{"STANDIN_FILE", file}}));
        EXPECT_EQ(entries.size(), c.entries) << c.reply;
    }
}

TEST(RunNpx, FailuresRaiseEnrichmentRunError) {
    Vendor v;
    auto s = v.settings();
    struct Case {
        const char* mode;
        const char* error;
    } cases[] = {
        {"exit2", "ccusage exited 2"},
        {"stderr", "boom: no logs found"},  // the tool's own words, trimmed
        {"garbage", "unparsable ccusage output"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { fetch_ccusage_sessions(s, "claude", "2026-08-25", "2026-08-26", v.env(c.mode)); }), c.error)
            << c.mode;

    TempDir tmp;
    auto no_npx = config::load_settings({{"HOME", tmp.str()}, {"KESTROVA_VENDOR_DIR", ""}, {"KESTROVA_NPX_BIN", "/nonexistent/npx"}});
    EXPECT_NE(error_of([&] { fetch_ccusage_sessions(no_npx, "claude", "2026-08-25", "2026-08-26"); }), "<no error>");
}

TEST(RunNpx, HungToolIsKilledWithEverythingItStarted) {
    Vendor v;
    // Long enough for node to start and spawn its child on a loaded machine or a sanitizer build.
    auto s = v.settings({{"KESTROVA_ENRICHMENT_TIMEOUT", "4"}});
    auto pidfile = v.tmp.str("child.pid");
    auto start = std::chrono::steady_clock::now();
    auto err = error_of([&] {
        fetch_ccusage_sessions(s, "claude", "2026-08-25", "2026-08-26", v.env("hang", {{"STANDIN_PIDFILE", pidfile}}));
    });
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(err.find("timed out"), std::string::npos) << err;
    EXPECT_LT(took, 15.0);
    std::ifstream in(pidfile);
    long pid = 0;
    ASSERT_TRUE(in >> pid) << "the stand-in did not start its child";
    EXPECT_TRUE(kestrova::testing::eventually_gone(pid)) << "child " << pid << " of the timed-out tool is still running";
}

TEST(GeminiActivity, FilledFromTheChatWhenFound) {
    ScopedTz tz("UTC0");
    Vendor v;
    auto s = v.settings();
    v.tmp.write("home/.gemini/tmp/abc/chats/session-1.json",
                Json{{"sessionId", "g1"},
                     {"messages", Json::array({{{"id", "1"}, {"timestamp", "2026-08-25T10:00:00.000Z"}},
                                               {{"id", "2"}, {"timestamp", "2026-08-25T10:20:00.000Z"}, {"tokens", {{"input", 5}}}}})}}
                    .dump());
    auto file = v.tmp.write("reply.json", R"({"sessions":[{"sessionId":"g1","inputTokens":5,"outputTokens":0},
                                                         {"sessionId":"g2","inputTokens":1,"outputTokens":0},
                                                         {"inputTokens":1}]})");
    auto entries = fetch_ccusage_sessions(s, "gemini", "2026-08-25", "2026-08-26", v.env("file", {{"STANDIN_FILE", file}}));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["firstActivity"], "2026-08-25T10:00:00.000Z");
    EXPECT_EQ(entries[0]["lastActivity"], "2026-08-25T10:20:00.000Z");
    EXPECT_EQ(entries[0]["inputTokens"], 5);
    EXPECT_FALSE(entries[1].contains("lastActivity"));
    EXPECT_FALSE(entries[2].contains("lastActivity"));

    // Other slugs are returned as parsed.
    auto claude = fetch_ccusage_sessions(s, "claude", "2026-08-25", "2026-08-26", v.env("file", {{"STANDIN_FILE", file}}));
    EXPECT_FALSE(claude[0].contains("firstActivity"));

    // The input list is not changed.
    std::vector<UsageEntry> in = {Json{{"sessionId", "g1"}}};
    auto out = with_gemini_activity(s, in);
    EXPECT_FALSE(in[0].contains("firstActivity"));
    EXPECT_TRUE(out[0].contains("firstActivity"));
}

TEST(Aiusage, IngestThenExportFilteredAndGrouped) {
    Vendor v;
    auto s = v.settings();
    Json records = Json::array({
        {{"tool", "kimi"}, {"timestamp", "2026-12-20T10:00:00Z"}, {"sessionId", "s1"}, {"inputTokens", 100}, {"outputTokens", 10},
         {"thinkingTokens", 5}, {"cacheReadTokens", 50}, {"cacheWriteTokens", 20}, {"cost", 0.125}, {"model", "m-b"}},
        {{"tool", "qwen"}, {"timestamp", "2026-12-20T10:05:00Z"}, {"sessionId", "s1"}, {"inputTokens", 999}},
        {{"tool", "kimi"}, {"timestamp", "2026-12-20T23:30:00-05:00"}, {"sessionId", "s2"}, {"inputTokens", 7}, {"outputTokens", nullptr}},
        {{"tool", "kimi"}, {"timestamp", "2026-12-20T10:10:00.250Z"}, {"sessionId", "s1"}, {"inputTokens", 1}, {"outputTokens", 1},
         {"cost", 0.25}, {"model", "m-a"}},
        {{"tool", "kimi"}, {"timestamp", "2026-12-21T00:00:00Z"}, {"sessionId", "s1"}, {"inputTokens", 1000}},  // the until day
        {{"tool", "kimi"}, {"timestamp", "2026-12-19T23:59:59+00:00"}, {"sessionId", "s1"}, {"inputTokens", 1000}},
        {{"tool", "kimi"}, {"timestamp", "someday"}, {"sessionId", "s1"}, {"inputTokens", 1000}},
        {{"tool", "kimi"}, {"timestamp", "2026-12-20T12:00:00Z"}, {"inputTokens", 3}, {"model", ""}},
        5,
    });
    auto file = v.tmp.write("export.json", records.dump());
    auto log = v.tmp.str("calls.log");
    auto entries = fetch_aiusage_sessions(s, "kimi", "2026-12-20", "2026-12-21",
                                          v.env("file", {{"STANDIN_FILE", file}, {"STANDIN_LOG", log}}));
    std::ifstream calls(log);
    std::string first, second;
    std::getline(calls, first);
    std::getline(calls, second);
    EXPECT_EQ(first, R"(["parse","--tool","kimi","--no-progress"])");
    EXPECT_EQ(second, R"(["export","--format","json"])");

    ASSERT_EQ(entries.size(), 3u);
    const auto& s1 = entries[0];
    EXPECT_EQ(s1["sessionId"], "s1");
    EXPECT_EQ(s1["firstActivity"], "2026-12-20T10:00:00+00:00");
    EXPECT_EQ(s1["lastActivity"], "2026-12-20T10:10:00.250000+00:00");
    EXPECT_EQ(s1["inputTokens"], 101);
    EXPECT_EQ(s1["outputTokens"], 16);
    EXPECT_EQ(s1["cacheReadTokens"], 50);
    EXPECT_EQ(s1["cacheCreationTokens"], 20);
    EXPECT_EQ(s1["totalTokens"], 187);
    EXPECT_DOUBLE_EQ(s1["totalCost"].get<double>(), 0.375);
    EXPECT_EQ(s1["modelsUsed"], Json({"m-a", "m-b"}));
    EXPECT_FALSE(s1.contains("projectPath"));

    EXPECT_EQ(entries[1]["sessionId"], "s2");
    EXPECT_EQ(entries[1]["lastActivity"], "2026-12-20T23:30:00-05:00");
    EXPECT_TRUE(entries[1]["totalCost"].is_number());
    EXPECT_EQ(entries[1]["totalCost"].get<double>(), 0.0);
    EXPECT_EQ(entries[1]["outputTokens"], 0);
    EXPECT_TRUE(entries[2]["sessionId"].is_null());
    EXPECT_EQ(entries[2]["modelsUsed"], Json::array());

    // A failed ingest stops before the export.
    auto log2 = v.tmp.str("calls2.log");
    EXPECT_EQ(error_of([&] { fetch_aiusage_sessions(s, "kimi", "2026-12-20", "2026-12-21", v.env("ingest-fails", {{"STANDIN_LOG", log2}})); }),
              "@aiusage/cli exited 3");
    std::ifstream calls2(log2);
    std::string only, none;
    std::getline(calls2, only);
    EXPECT_FALSE(static_cast<bool>(std::getline(calls2, none)));
}

}  // namespace
