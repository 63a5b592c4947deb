#include "recording/enrichment_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>


using namespace kestrova::recording;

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

}  // namespace
