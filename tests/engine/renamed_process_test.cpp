// The engine over polls in which a running assistant changes what it calls itself: one open
// row from the first poll that sees it to its exit, across a restart of the engine too.
#include "recording/engine.h"

#include <gtest/gtest.h>

#include "support/temp_home_settings.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::recording;
using detection::ProcessInfo;
using detection::Snapshot;
using V = std::vector<std::string>;

namespace {

constexpr double T0 = 1781000000.5;
const std::string NODE24 = "/opt/node24/bin/node24";

struct RenamedProcessTest : ::testing::Test {
    kestrova::testing::TempHome home;
    kestrova::testing::TempDir dir;
    Store store{dir.str("kestrova.db")};
    Snapshot current;
    std::vector<std::int64_t> handed_on;

    DetectionEngine make() {
        EngineOptions o;
        o.take_snapshot = [this] { return current; };
        o.submit_enrichment = [this](std::int64_t id) { handed_on.push_back(id); };
        return DetectionEngine(store, detection::make_catalogue(home.s), std::move(o));
    }
    std::vector<SessionRow> rows() { return store.get_open_sessions(); }
};

ProcessInfo qwen(std::string comm, V argv, std::optional<std::string> exe, long pid = 100, long ppid = 50) {
    return ProcessInfo(pid, ppid, std::move(comm), std::move(exe), std::move(argv), T0, "/src/app");
}

}  // namespace

TEST_F(RenamedProcessTest, MainThreadMidSessionKeepsOneOpenRow) {
    const V launcher = {"node", "/p/node_modules/.bin/qwen", "--model", "qwen3", "fix the tests"};
    V env_stage = {"/usr/bin/env", "node"};
    env_stage.insert(env_stage.end(), launcher.begin() + 1, launcher.end());
    const ProcessInfo child(101, 100, "MainThread", NODE24, V{NODE24, "--expose-gc", "/p/node_modules/@qwen-code/qwen-code/cli.js"},
                            T0 + 0.1);
    // The polls of one run: env still starting node; node; node 24 renamed "MainThread"
    // with its relaunched child; then retitled to a name no rule knows.
    const std::vector<Snapshot> polls = {
        Snapshot({qwen("qwen", env_stage, "/usr/bin/env")}),
        Snapshot({qwen("node", launcher, NODE24)}),
        Snapshot({qwen("MainThread", launcher, NODE24), child}),
        Snapshot({qwen("MainThread", {"qwen worker"}, std::nullopt), child}),
    };
    auto engine = make();
    engine.start();
    std::vector<Event> events;
    for (const auto& s : polls) {
        current = s;
        for (auto& e : engine.tick()) events.push_back(std::move(e));
        auto open = rows();
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].text("tool"), "Qwen Code");
        EXPECT_EQ(open[0].integer("pid"), 100);
        // Recorded as the program env starts, not as "env <redacted> ...".
        EXPECT_EQ(open[0].text("command"), "node <redacted> --model qwen3 <redacted>");
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, EventType::SESSION_STARTED);

    // The engine restarts while node 24 runs it as "MainThread": the row is taken over, not
    // lost, and neither a rename after that nor the child opens another.
    engine.stop();
    auto again = make();
    current = Snapshot({qwen("MainThread", launcher, NODE24), child});
    again.start();
    current = Snapshot({qwen("MainThread", {"qwen worker"}, std::nullopt), child});
    EXPECT_TRUE(again.tick().empty());
    ASSERT_EQ(rows().size(), 1u);
    const auto id = *rows()[0].integer("id");
    EXPECT_EQ(store.get_session(id)->text("enrichment_status"), "pending");

    // Its exit closes that one row.
    current = Snapshot{};
    auto ended = again.tick();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].event, EventType::SESSION_ENDED);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(store.get_session(id)->text("ended_at"));
    EXPECT_EQ(handed_on, (std::vector<std::int64_t>{id}));
}
