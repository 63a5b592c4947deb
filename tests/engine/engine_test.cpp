/*
 * Drives the detection engine tick by tick on scripted process snapshots and a real SQLite file,
 * then checks the session rows, the raw event log and the ids handed on for enrichment. In the
 * fixture, take_snapshot returns whatever `current` holds, so a test sets it, calls start() to
 * reconcile rows left open, and calls tick() to turn changes into events. Ids for enrichment are
 * collected in handed_on and go no further, which is why closed rows stay "pending". Two tests
 * build their own options to make snapshots throw or to keep the event buffer small, and the
 * second of them fills a tmpfs so that writes fail.
 */
#include "recording/engine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/captured_log.h"
#include "support/test_support.h"
#include "support/tmpfs.h"
#include "util/time.h"
#include "support/temp_home_settings.h"

using namespace kestrova;
using namespace kestrova::recording;
using detection::ProcessInfo;
using detection::Snapshot;
using V = std::vector<std::string>;

namespace {

// Shared by row stamps and process creation times; tests shift one against the other by a few
// seconds to probe when a row and a process belong together.
constexpr double T0 = 1781000000.5;

std::string iso(double epoch) { return util::format_iso_utc(util::from_epoch_seconds(epoch)); }

// The last two arguments play the part of a typed prompt: the stored command must show them as
// <redacted> and keep the --model option with its value.
ProcessInfo claude(long pid, double created = T0, long ppid = 50) {
    return ProcessInfo(pid, ppid, "claude", "/usr/bin/claude", V{"claude", "--model", "opus", "fix", "it"}, created, "/src/app");
}

// Opens a connection of its own, so it counts what the store has committed. A query that fails or
// yields no row gives -1, which no expected count can equal.
long long count(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
    long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(h);
    return n;
}

// A row as an earlier run of the engine would have left it open.
std::int64_t open_row(Store& store, const std::string& tool, long pid, const std::string& started_at,
                      const std::string& source = "cli") {
    util::Json md = {{"pid", pid}, {"ppid", 50}, {"repo", "/src/app"}, {"command", "claude"}, {"terminal", "tmux"}, {"tier", nullptr}};
    return store.open_session(Event(tool, EventType::SESSION_STARTED, source, md, started_at));
}

// Members are initialised in the order written, which matters here: db needs dir, and store needs
// db. The engine's callbacks hold `this`, and an engine is a local of the test body, so it is gone
// before the fixture.
struct EngineTest : ::testing::Test {
    kestrova::testing::TempHome home;
    kestrova::testing::TempDir dir;
    std::string db = dir.str("kestrova.db");
    Store store{db};
    Snapshot current;
    std::vector<std::int64_t> handed_on;

    // No argument means the full catalogue, while an empty list means no detectors at all. Copying
    // a list shares the detectors in it, so a test that keeps its own copy can reach into the ones
    // the engine uses.
    DetectionEngine make(std::optional<detection::DetectorList> detectors = std::nullopt) {
        EngineOptions o;
        o.take_snapshot = [this] { return current; };
        o.submit_enrichment = [this](std::int64_t id) { handed_on.push_back(id); };
        return DetectionEngine(store, detectors ? std::move(*detectors) : detection::make_catalogue(home.s), std::move(o));
    }
};

}  // namespace

TEST_F(EngineTest, RecordsAndClosesSessionsAndHandsClosedOnesOn) {
    auto engine = make();
    // `current` is still empty here, so start() has nothing to adopt and the process first shows
    // up in a tick.
    engine.start();
    current = Snapshot({claude(100)});
    auto events = engine.tick();
    ASSERT_EQ(events.size(), 1u);
    auto open = store.get_open_sessions();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].text("tool"), "Claude Code");
    EXPECT_EQ(open[0].text("command"), "claude --model opus <redacted> <redacted>");
    EXPECT_EQ(open[0].text("repo"), "/src/app");
    EXPECT_EQ(open[0].text("started_at"), iso(T0));
    // The same snapshot again must give no event, or a long-running process would be recorded anew
    // on each poll.
    EXPECT_TRUE(engine.tick().empty());

    current = Snapshot{};
    events = engine.tick();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, EventType::SESSION_ENDED);
    auto row = store.get_session(*open[0].integer("id"));
    EXPECT_TRUE(row->text("ended_at"));
    EXPECT_EQ(row->text("enrichment_status"), "pending");  // nothing enriches it yet
    EXPECT_EQ(handed_on, (std::vector<std::int64_t>{*open[0].integer("id")}));
    // One start and one end; the quiet tick in between adds nothing.
    EXPECT_EQ(count(db, "select count(*) from raw_events"), 2);
}

TEST_F(EngineTest, ReconcileAdoptsClosesDuplicatesAndLosesTheRest) {
    // Two rows for one running process (a restart left the older one), a row whose process is
    // gone, a row whose pid now belongs to a newer process, one whose process no longer matches,
    // one of a tool this engine does not run, an unreadable stamp, and a browser row.
    auto older = open_row(store, "Claude Code", 100, iso(T0 - 1));
    auto newer = open_row(store, "Claude Code", 100, iso(T0));
    auto gone = open_row(store, "Claude Code", 200, iso(T0));
    auto reused = open_row(store, "Claude Code", 300, iso(T0));
    auto changed = open_row(store, "Claude Code", 400, iso(T0));
    auto other_tool = open_row(store, "Nobody's Tool", 500, iso(T0));
    auto bad_stamp = open_row(store, "Claude Code", 600, "yesterday-ish");
    auto browser = open_row(store, "Browser AI", 700, iso(T0), "browser");
    // Process 100 starts 4.9 s after the newer row, inside the five seconds allowed, and is
    // adopted. Process 300 starts 10 s after its row, so the pid has passed to another process.
    // Pid 400 has the right start time but the wrong program, and 200 is absent.
    current = Snapshot({claude(100, T0 + 4.9), claude(300, T0 + 10),
                        ProcessInfo(400, 1, "vim", std::nullopt, V{"vim"}, T0, std::nullopt), claude(500), claude(600)});

    auto engine = make();
    engine.start();
    auto status = [&](std::int64_t id) { return store.get_session(id)->text("enrichment_status").value_or(""); };
    auto ended = [&](std::int64_t id) { return store.get_session(id)->text("ended_at").has_value(); };
    EXPECT_FALSE(ended(newer));
    // This row's start is 5.9 s from the process, past the limit, and yet it ends as "duplicate"
    // and not "lost": the newer row for the same tool and pid decides.
    EXPECT_EQ(status(older), "duplicate");
    EXPECT_TRUE(ended(older));
    // A row whose start cannot be read has no duration: marked, left without an end, and the
    // engine still starts.
    EXPECT_EQ(status(bad_stamp), "lost");
    EXPECT_FALSE(ended(bad_stamp));
    for (auto id : {gone, reused, changed, other_tool}) {
        EXPECT_EQ(status(id), "lost") << id;
        EXPECT_TRUE(ended(id));
        // Lost is a settled state, so the row gets an enriched_at stamp, but no source, because no
        // usage was looked up.
        EXPECT_TRUE(store.get_session(id)->text("enriched_at"));
        EXPECT_FALSE(store.get_session(id)->text("enrichment_source"));
    }
    // No process has pid 700 and the row stays open all the same: reconciling against processes
    // leaves rows from the browser source alone.
    EXPECT_FALSE(ended(browser));
    EXPECT_EQ(status(browser), "pending");
    // Lost and duplicate rows are never handed to enrichment.
    EXPECT_TRUE(handed_on.empty());

    // The adopted process goes on without a second row; new rows for the reused pids.
    auto events = engine.tick();
    // Pid 100 is missing because it was adopted, and 400 because vim matches no detector. Pids 500
    // and 600 do run Claude Code, and with their old rows closed or marked they count as new.
    std::set<long> started;
    for (const auto& e : events) started.insert(e.metadata["pid"].get<long>());
    EXPECT_EQ(started, (std::set<long>{300, 500, 600}));
    // These are the two rows the test wrote itself; a third would mean that the adopted process
    // was recorded again.
    EXPECT_EQ(count(db, "select count(*) from sessions where pid = 100"), 2);

    // Its exit closes the adopted row.
    current = Snapshot({claude(300, T0 + 10), claude(500), claude(600)});
    events = engine.tick();
    ASSERT_EQ(events.size(), 1u);
    // The row was stored with a null tier, and the end event leaves the key out instead of
    // carrying a null.
    EXPECT_FALSE(events[0].metadata.contains("tier"));
    EXPECT_TRUE(ended(newer));
    EXPECT_EQ(handed_on, (std::vector<std::int64_t>{newer}));
}

TEST_F(EngineTest, StampsWithoutOffsetAreLocalTime) {
    // This zone string names no daylight time, so the offset is five hours in July too.
    kestrova::testing::ScopedTz tz("EST5");
    // 10:00 local in a zone five hours behind UTC is 15:00 UTC.
    auto row = open_row(store, "Claude Code", 100, "2026-07-15T10:00:00");
    // Four seconds after the row's start once that is read as local time, so within the limit.
    // Read as UTC, the stamp would be five hours off and the row would be closed as lost.
    double created = util::to_epoch_seconds(*util::parse_instant("2026-07-15T15:00:04+00:00"));
    current = Snapshot({claude(100, created)});
    make().start();
    EXPECT_FALSE(store.get_session(row)->text("ended_at"));
}

TEST_F(EngineTest, EndWithoutStartIsLoggedButChangesNoRow) {
    auto detectors = detection::make_catalogue(home.s);
    auto engine = make(detectors);
    engine.start();
    // Plants a process in the detector after start(), so the engine has no row for it. The
    // snapshot is empty, so the next tick reports its end. The cast to a reference throws if the
    // first detector cannot adopt sessions.
    dynamic_cast<detection::SessionAdoption&>(*detectors[0]).adopt(4242, {{"pid", 4242}});
    auto events = engine.tick();
    ASSERT_EQ(events.size(), 1u);
    // The event log keeps the end as it was seen, while the sessions table gets no invented row.
    EXPECT_EQ(count(db, "select count(*) from raw_events"), 1);
    EXPECT_EQ(count(db, "select count(*) from sessions"), 0);
    EXPECT_TRUE(handed_on.empty());
}

TEST_F(EngineTest, EmptyDetectorListRecordsNothing) {
    current = Snapshot({claude(100)});
    // An empty list is a value of its own and must not fall back to the catalogue, which would
    // find the running process.
    auto engine = make(detection::DetectorList{});
    engine.start();
    EXPECT_TRUE(engine.tick().empty());
    EXPECT_EQ(count(db, "select count(*) from sessions"), 0);
}

TEST_F(EngineTest, SweepHandsOnClosedRowsThatNeedWork) {
    // With local time set to UTC, "today" is the same day for the stamps and for the sweep,
    // whatever zone the machine is in.
    kestrova::testing::ScopedTz tz("UTC");
    std::string now = util::utcnow_iso();
    std::string long_ago = "2020-01-01T10:00:00+00:00";
    // Opens, closes and only then sets the status, so that the given status is the one the sweep
    // finds. The end equals the start, and pid 900 can serve for all of these rows because none
    // stays open.
    auto closed = [&](const std::string& started, const char* status) {
        auto id = open_row(store, "Claude Code", 900, started);
        store.close_session(id, started);
        store.update_enrichment(id, {{"enrichment_status", std::string(status)}});
        return id;
    };
    // Pending and error rows are handed on whatever their age, here from 2020. A matched row is
    // handed on when it is from today and left alone when it is old.
    auto pending_old = closed(long_ago, "pending");
    auto error_old = closed(long_ago, "error");
    auto matched_today = closed(now, "matched");
    closed(long_ago, "matched");
    closed(now, "lost");
    closed(now, "too_short");
    // No process 901 is in the snapshot, so start() settles this row as lost, which must not put
    // it among the ids handed on.
    open_row(store, "Claude Code", 901, now);  // open rows never
    auto engine = make();
    engine.start();
    // The set checks which ids were handed on, not their order or how often.
    std::set<std::int64_t> got(handed_on.begin(), handed_on.end());
    EXPECT_EQ(got, (std::set<std::int64_t>{pending_old, error_old, matched_today}));
}

TEST_F(EngineTest, RunForeverStopsOnRequest) {
    auto detectors = detection::make_catalogue(home.s);
    auto engine = make(detectors);
    current = Snapshot({claude(100)});
    std::stop_source halt;
    std::atomic<int> seen{0};
    // Waits for a first event before asking for the stop, so the loop is known to have polled. The
    // counter is atomic because this thread reads it while the loop's callback raises it.
    std::thread stopper([&] {
        while (seen.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        halt.request_stop();
    });
    // There is no start() beforehand: run_forever starts the engine itself and also stops it on
    // the way out, as the checks below show.
    engine.run_forever([&](const Event&) { ++seen; }, 0.01, halt.get_token());
    stopper.join();
    EXPECT_EQ(seen.load(), 1);
    EXPECT_FALSE(detectors[0]->health());  // stop() ran
    EXPECT_EQ(engine.status().state, EngineState::Stopped);
}

// A failing start or poll neither ends the loop nor leaves it looking healthy: it is logged once,
// shown in the status, and tried again until it works.
TEST_F(EngineTest, FailedStartAndPollsAreRetriedAndLoggedOnce) {
    kestrova::testing::CapturedLog log;
    int snapshots = 0;
    std::optional<EngineStatus> while_failing;
    // The snapshot callback needs the engine's status but has to exist before the engine does, so
    // it goes through a pointer that is set after construction.
    DetectionEngine* engine_ptr = nullptr;
    EngineOptions o;
    o.take_snapshot = [&]() -> Snapshot {
        ++snapshots;
        // Snapshot 1 fails the start, 2 lets it succeed, 3 to 5 fail three polls and 6 delivers
        // the process. At call 5 two polls have already failed and the third is under way, so the
        // status must read Failing by then.
        if (snapshots == 5) while_failing = engine_ptr->status();
        // Start's first snapshot fails, then its second works; then three polls fail.
        if (snapshots == 1 || (snapshots >= 3 && snapshots <= 5)) throw std::runtime_error("process table unreadable");
        return Snapshot({claude(100)});
    };
    bool enrichment_stopped = false;
    o.stop_enrichment = [&] { enrichment_stopped = true; };
    DetectionEngine engine(store, detection::make_catalogue(home.s), o);
    engine_ptr = &engine;
    std::stop_source halt;
    std::optional<EngineStatus> after_recovery;
    // The interval of a millisecond keeps the growing pauses between retries short.
    engine.run_forever(
        [&](const Event&) {
            // Taken inside the callback, so the status must be back to Running by the time an
            // event is passed on.
            after_recovery = engine.status();
            halt.request_stop();
        },
        0.001, halt.get_token());

    ASSERT_TRUE(while_failing);
    EXPECT_EQ(while_failing->state, EngineState::Failing);
    EXPECT_EQ(while_failing->reason, "poll: process table unreadable");
    ASSERT_TRUE(after_recovery);
    EXPECT_EQ(after_recovery->state, EngineState::Running);
    EXPECT_EQ(count(db, "select count(*) from sessions where pid = 100"), 1);
    EXPECT_EQ(engine.status().state, EngineState::Stopped);
    EXPECT_TRUE(enrichment_stopped);
    // Two episodes (start, then polls), each logged once when it begins and once when it ends.
    EXPECT_EQ(log.count("poll failed: process table unreadable"), 2) << log.text();
    EXPECT_EQ(log.count("poll recovered after 1 failed attempt(s)"), 1) << log.text();
    EXPECT_EQ(log.count("poll recovered after 3 failed attempt(s)"), 1) << log.text();
}

TEST(PollBackoff, DoublesFromTheIntervalUpToTheCap) {
    // With an interval of 2, four failures give 2 * 2^4 = 32; a fifth would give 64, so the cap
    // applies. A thousand failures must still give the cap, and an interval of zero must still
    // pause, for 0.02 s after one failure.
    struct Case {
        double interval;
        int failures;
        double pause;
    };
    for (const auto& c : {Case{2.0, 0, 2.0}, Case{2.0, 1, 4.0}, Case{2.0, 4, 32.0}, Case{2.0, 5, POLL_BACKOFF_CAP_SECONDS},
                          Case{2.0, 1000, POLL_BACKOFF_CAP_SECONDS}, Case{0.0, 1, 0.02}})
        EXPECT_DOUBLE_EQ(poll_backoff(c.interval, c.failures), c.pause) << c.interval << " " << c.failures;
}

// The database's volume fills up: detection goes on, what cannot be written waits in memory
// (the oldest kept), and is written in order, and closed sessions handed on, once space returns.
TEST(EngineFullDisk, KeepsDetectingAndCatchesUpInOrder) {
    kestrova::testing::TempHome home;
    kestrova::testing::TempDir dir;
    kestrova::testing::Tmpfs volume(dir.path() / "volume", "1m");
    ASSERT_TRUE(volume.mounted()) << "this test needs to mount a small tmpfs (root or CAP_SYS_ADMIN): "
                                  << volume.error();
    const std::string db = (dir.path() / "volume" / "kestrova.db").string();
    kestrova::testing::CapturedLog log;
    Store store(db);
    Snapshot current;
    std::vector<std::int64_t> handed_on;
    EngineOptions o;
    o.take_snapshot = [&] { return current; };
    o.submit_enrichment = [&](std::int64_t id) { handed_on.push_back(id); };
    // The polls below produce six events: three in the first (100 ends, 200 and 300 start), one in
    // the second (200 ends), none in the third and two in the fourth. Four fit, so the starts of
    // 400 and 500 are dropped.
    o.max_pending_events = 4;
    DetectionEngine engine(store, detection::make_catalogue(home.s), o);
    engine.start();
    current = Snapshot({claude(100)});
    ASSERT_EQ(engine.tick().size(), 1u);
    const auto first = *store.find_open_session("Claude Code", 100)->integer("id");

    // Filled only after the tables and the row for 100 are written, so it is later writes that
    // fail.
    volume.fill();
    // While full: 100 ends, 200 and 300 start, 200 ends, then 400 and 500 start (one too many).
    std::vector<Snapshot> polls = {Snapshot({claude(200, T0 + 10), claude(300, T0 + 11)}),
                                   Snapshot({claude(300, T0 + 11)}), Snapshot({claude(300, T0 + 11)}),
                                   Snapshot({claude(300, T0 + 11), claude(400, T0 + 20), claude(500, T0 + 21)})};
    for (const auto& snap : polls) {
        current = snap;
        std::vector<Event> written;
        // tick() returns the events it has written, not those it has detected, so it must come
        // back empty without throwing.
        ASSERT_NO_THROW(written = engine.tick());
        EXPECT_TRUE(written.empty());
        // Holds for the third poll too, which detects nothing new: events still waiting keep the
        // engine in Failing.
        EXPECT_EQ(engine.status().state, EngineState::Failing);
    }
    EXPECT_NE(engine.status().reason.find("full"), std::string::npos) << engine.status().reason;
    EXPECT_EQ(engine.pending_events(), 4u);
    EXPECT_TRUE(handed_on.empty());  // the close of 100 is not written yet
    // Four polls fail to write and two events are dropped, yet each condition is logged once, not
    // on each poll.
    EXPECT_EQ(log.count("recording events failed"), 1) << log.text();
    EXPECT_EQ(log.count("event buffer full (4 events)"), 1) << log.text();

    volume.free_space();
    // 400 and 500 are still running, but their detector has already reported them, so the dropped
    // starts do not come back.
    current = Snapshot({claude(300, T0 + 11), claude(400, T0 + 20), claude(500, T0 + 21)});
    auto written = engine.tick();
    ASSERT_EQ(written.size(), 4u);
    std::vector<std::pair<std::string, long>> order;
    for (const auto& e : written) order.emplace_back(std::string(e.event.text()), e.metadata["pid"].get<long>());
    // Within the first poll the two starts come before the end of 100, and the buffer keeps that
    // order when it is written out.
    EXPECT_EQ(order, (std::vector<std::pair<std::string, long>>{
                         {"session_started", 200}, {"session_started", 300}, {"session_ended", 100}, {"session_ended", 200}}));
    // Each row carries the time its event was detected, not the time it was written.
    EXPECT_EQ(store.get_session(first)->text("ended_at"), written[2].timestamp);
    // The closes of 100 and 200 reach enrichment now that their rows are stored, in the order they
    // were written.
    ASSERT_EQ(handed_on.size(), 2u);
    auto row200 = store.get_session(handed_on[1]);
    ASSERT_TRUE(row200);
    EXPECT_EQ(row200->integer("pid"), 200);
    EXPECT_EQ(row200->text("ended_at"), written[3].timestamp);
    EXPECT_EQ(handed_on[0], first);
    // One event from before the disk was full and the four that waited.
    EXPECT_EQ(count(db, "select count(*) from raw_events"), 5);
    EXPECT_EQ(count(db, "select count(*) from sessions where pid in (400, 500)"), 0);  // dropped
    EXPECT_EQ(engine.status().state, EngineState::Running);
    EXPECT_EQ(log.count("recording events recovered"), 1) << log.text();
    EXPECT_EQ(log.count("2 events were dropped"), 1) << log.text();
}

TEST_F(EngineTest, OwnProcessTest) {
    auto detectors = detection::make_catalogue(home.s);
    const auto row = SessionRow::from_pairs({{"started_at", iso(T0)}});
    // The limit is inclusive: exactly 5 s after the row's start still counts and 5.01 s does not.
    // A creation time of 0 means unknown, and then the detector's match alone decides.
    const auto same = claude(100, T0), within = claude(100, T0 + 5.0), later = claude(100, T0 + 5.01),
               unknown = claude(100, 0.0);
    // Process and detector are pointers because a missing one is a case of its own, and either one
    // missing means the row has no process.
    struct Case {
        const char* label;
        const ProcessInfo* process;
        detection::BaseDetector* detector;
        bool own;
    } cases[] = {
        {"created at the row's start", &same, detectors[0].get(), true},
        {"created five seconds after it", &within, detectors[0].get(), true},
        {"created just over five seconds after it", &later, detectors[0].get(), false},
        {"creation time unknown", &unknown, detectors[0].get(), true},
        {"no process", nullptr, detectors[0].get(), false},
        {"no detector", &same, nullptr, false},
        {"a detector that does not match it (Codex)", &same, detectors[1].get(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(DetectionEngine::is_rows_own_process(row, c.process, c.detector), c.own) << c.label;
}
