// Opening a store (done per menu refresh and per dashboard request) and the write path of one
// session (raw event, open, close).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "recording/store.h"

using namespace kestrova::recording;

namespace {

std::string temp_db(const char* name) {
    // The process id in the folder name keeps two runs at once out of each other's databases; main
    // rebuilds the same name to delete it, so change both together.
    auto dir = std::filesystem::temp_directory_path() / ("kestrova-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

Event start_event(std::int64_t pid) {
    return Event("Claude Code", EventType::SESSION_STARTED, "cli",
                 {{"pid", pid}, {"ppid", 1}, {"repo", "/home/ada/src/app"}, {"terminal", "tmux"},
                  {"command", "claude --model opus <redacted>"}, {"tier", "max"}});
}

void BM_OpenExistingStore(benchmark::State& state) {
    auto path = temp_db("open.db");
    {
        // This scope ends the filling store's life before timing starts, so the loop opens a file
        // that already holds sessions.
        Store s(path);
        for (int i = 0; i < 2000; ++i) s.open_session(start_event(i));
    }
    for (auto _ : state) {
        // The store is destroyed at the end of each pass, so the time covers closing as well as
        // opening.
        Store s(path);
        benchmark::DoNotOptimize(&s);
    }
}
BENCHMARK(BM_OpenExistingStore)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SessionWriteCycle(benchmark::State& state) {
    Store s(temp_db("cycle.db"));
    std::int64_t pid = 0;
    for (auto _ : state) {
        // A new pid per pass (1, 2, 3...) keeps each start event distinct from the earlier ones in
        // the same database.
        auto start = start_event(++pid);
        s.insert_event(start);
        auto id = s.open_session(start);
        Event end("Claude Code", EventType::SESSION_ENDED, "cli", start.metadata);
        s.insert_event(end);
        s.close_session(id, end.timestamp);
    }
    // One item is one whole cycle, so the items-per-second figure reads as sessions written per
    // second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionWriteCycle)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("kestrova-bench-" + std::to_string(getpid())));
    return 0;
}
