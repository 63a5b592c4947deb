#include "recording/enrichment_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>

#include "support/test_support.h"
#include "util/time.h"

using namespace kestrova::recording;
using kestrova::util::Json;

namespace {

// A gate the test opens to let blocked tasks finish.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return open; });
    }
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
};

TEST(EnrichmentPool, NeverTwiceAtOnceAndDrainsOnStop) {
    Gate gate;
    std::mutex m;
    std::map<std::int64_t, int> runs;
    std::atomic<int> running{0}, max_running{0};
    EnrichmentPool pool([&](std::int64_t id) {
        int now = ++running;
        int seen = max_running.load();
        while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
        }
        gate.wait();
        {
            std::lock_guard l(m);
            ++runs[id];
        }
        --running;
        if (id == 3) throw std::runtime_error("boom");  // swallowed; the pool goes on
    });
    EXPECT_TRUE(pool.submit(1));
    EXPECT_FALSE(pool.submit(1));  // queued or running: dropped
    EXPECT_TRUE(pool.submit(2));
    EXPECT_TRUE(pool.submit(3));
    EXPECT_TRUE(pool.submit(4));
    EXPECT_FALSE(pool.submit(3));
    EXPECT_TRUE(pool.in_flight(4));
    gate.release();
    pool.stop();  // returns only after all four have run
    EXPECT_EQ(runs, (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
    EXPECT_LE(max_running.load(), 2);
    EXPECT_FALSE(pool.in_flight(3));
    EXPECT_FALSE(pool.submit(5));  // stopped
}

TEST(EnrichmentPool, ResubmitAfterTaskEnds) {
    std::atomic<int> runs{0};
    EnrichmentPool pool([&](std::int64_t) { ++runs; });
    pool.submit(7);
    for (int i = 0; i < 500 && pool.in_flight(7); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(pool.submit(7));
    pool.stop();
    EXPECT_EQ(runs.load(), 2);
}

TEST(EnrichmentPool, SweepPicksRetryThenTodaysRefresh) {
    kestrova::testing::ScopedTz tz("UTC0");
    kestrova::testing::TempDir dir;
    Store store(dir.str("k.db"));
    auto add = [&](const std::string& start, const char* status, bool close) {
        auto id = store.open_session(
            Event("Claude Code", EventType::SESSION_STARTED, "cli", Json{{"pid", 1}}, start));
        if (close) store.close_session(id, start);
        store.update_enrichment(id, {{"enrichment_status", std::string(status)}});
        return id;
    };
    auto today = kestrova::util::utcnow_iso();
    auto old_error = add("2020-01-01T10:00:00+00:00", "error", true);
    auto old_matched = add("2020-01-01T10:00:00+00:00", "matched", true);
    auto today_pending = add(today, "pending", true);
    auto today_matched = add(today, "matched", true);
    auto today_approx = add(today, "approximate_daily", true);
    auto open_error = add(today, "error", false);
    for (const char* final_status : {"too_short", "unsupported", "no_data", "lost", "duplicate", "browser"})
        add(today, final_status, true);

    std::mutex m;
    std::vector<std::int64_t> order;
    Gate gate;
    {
        EnrichmentPool pool(
            [&](std::int64_t id) {
                gate.wait();
                std::lock_guard l(m);
                order.push_back(id);
            },
            1);
        pool.retry_pending(store);
        gate.release();
        pool.stop();
    }
    // One worker keeps the queue's order: the retry set first, then today's refresh set.
    ASSERT_EQ(order.size(), 4u);
    std::set<std::int64_t> retry(order.begin(), order.begin() + 2), refresh(order.begin() + 2, order.end());
    EXPECT_EQ(retry, (std::set<std::int64_t>{old_error, today_pending}));
    EXPECT_EQ(refresh, (std::set<std::int64_t>{today_matched, today_approx}));
    (void)old_matched;
    (void)open_error;
}

}  // namespace
