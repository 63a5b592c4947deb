// `kestrova monitor` watching a real process that renames itself mid-run, in a process
// namespace of its own (ctest starts this program under unshare).
#include <fstream>

#include "monitor_fixture.h"

using namespace kestrova::testing::e2e;

TEST_F(MonitorTest, ARunThatRenamesItselfKeepsOneOpenRow) {
    // node24 running the qwen launcher; the runtime is named by its versioned executable.
    const fs::path node24 = bin / "node24";
    fs::copy_file(KESTROVA_RETITLING_STANDIN_BIN, node24);
    const fs::path script = project / "node_modules" / ".bin" / "qwen";
    fs::create_directories(script.parent_path());
    std::ofstream(script) << "#!/usr/bin/env node\n";
    auto m = monitor();
    Child t({node24.string(), script.string(), "--model", "qwen3"}, project, env());
    ASSERT_TRUE(eventually([&] { return rows_of(db, t.pid()).size() == 1; })) << read_file(err(1));
    EXPECT_EQ(rows_of(db, t.pid())[0]["tool"], "Qwen Code");

    // Now "MainThread", its arguments one title: nothing of it matches any more.
    t.signal(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return read_file("/proc/" + std::to_string(t.pid()) + "/comm") == "MainThread\n"; }));
    std::this_thread::sleep_for(1500ms);  // several polls of 0.2 s
    auto rows = rows_of(db, t.pid());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0]["ended_at"]);
    EXPECT_EQ(rows[0]["command"], "node24 <redacted> --model qwen3");

    const pid_t pid = t.pid();
    t.kill_now();
    ASSERT_TRUE(eventually([&] { return rows_of(db, pid).at(0)["ended_at"].has_value(); }));
    EXPECT_EQ(rows_of(db, pid).size(), 1u);
    m.signal(SIGTERM);
    EXPECT_EQ(m.wait(), 0);
}
