#include "recording/enrichment_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "recording/store.h"
#include "support/captured_log.h"
#include "util/json_text.h"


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

TEST(EnrichmentPool, NeverTwiceAtOnceAndStopLeavesTheQueue) {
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
        return true;
    });
    EXPECT_TRUE(pool.submit(1));
    EXPECT_FALSE(pool.submit(1));  // queued or running: dropped
    EXPECT_TRUE(pool.submit(2));
    EXPECT_TRUE(pool.submit(3));
    EXPECT_TRUE(pool.submit(4));
    EXPECT_FALSE(pool.submit(3));
    EXPECT_TRUE(pool.in_flight(4));
    for (int i = 0; i < 500 && running < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(running.load(), 2);
    // Stop lets the two runs finish and drops the two still queued (their rows wait in the
    // database for the next start).
    std::thread stopper([&] { pool.stop(); });
    // A new id each time: a second submit of a queued one is refused whether or not stopping began.
    for (std::int64_t id = 100; pool.submit(id); ++id) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    gate.release();
    stopper.join();
    EXPECT_EQ(runs, (std::map<std::int64_t, int>{{1, 1}, {2, 1}}));
    EXPECT_LE(max_running.load(), 2);
    EXPECT_FALSE(pool.in_flight(3));
    EXPECT_FALSE(pool.submit(5));  // stopped
}

TEST(EnrichmentPool, ResubmitAfterTaskEnds) {
    std::atomic<int> runs{0};
    EnrichmentPool pool([&](std::int64_t) { return ++runs > 0; });
    pool.submit(7);
    for (int i = 0; i < 500 && pool.in_flight(7); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(pool.submit(7));
    for (int i = 0; i < 500 && pool.in_flight(7); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pool.stop();
    EXPECT_EQ(runs.load(), 2);
}

// A session that keeps failing waits twice as long after each failure, up to the longest wait,
// and is left alone after the last try; the queue holds a bounded number.
TEST(EnrichmentPool, FailuresWaitLongerEachTimeAndStopAfterTheLastTry) {
    using namespace std::chrono_literals;
    std::atomic<int> runs{0};
    // The pool's clock is the real one, and a test's skip ahead of it.
    std::atomic<std::int64_t> ahead_ms{0};
    EnrichmentPool pool([&](std::int64_t) { return ++runs < 0; }, 1, RetryLimits{4, 200ms, 400ms, 3},
                        [&] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead_ms.load()); });
    auto settle = [&](std::int64_t id) {
        for (int i = 0; i < 500 && pool.in_flight(id); ++i) std::this_thread::sleep_for(2ms);
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> tried_at;
    while (runs < 3 && std::chrono::steady_clock::now() - start < 5s) {
        if (pool.submit(1)) {
            tried_at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            settle(1);
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(tried_at.size(), 3u);
    EXPECT_GE(tried_at[1] - tried_at[0], 0.2);  // the first wait
    EXPECT_GE(tried_at[2] - tried_at[1], 0.4);  // doubled, and capped there
    EXPECT_EQ(pool.status().state, kestrova::util::ServiceState::Failing);
    EXPECT_EQ(pool.status().reason, "not settled; tried again later");
    ahead_ms = 1000;  // past any wait: only the count of tries can refuse it now
    EXPECT_FALSE(pool.submit(1));  // three failures: not again in this run
    EXPECT_TRUE(pool.submit(2));   // another session, with the same clock, is taken
    pool.stop();
    EXPECT_EQ(pool.status().state, kestrova::util::ServiceState::Stopped);

    Gate gate;
    std::atomic<bool> started{false};
    EnrichmentPool small([&](std::int64_t) {
        started = true;
        gate.wait();
        return true;
    }, 1, RetryLimits{2, 1ms, 1ms, 1});
    EXPECT_TRUE(small.submit(1));
    for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(small.submit(2));
    EXPECT_TRUE(small.submit(3));
    EXPECT_FALSE(small.submit(4));  // two queued: the rest wait in the database
    gate.release();
    small.stop();
}

// Every failed run is logged, but a session that keeps failing the same way on every sweep
// only once; and errors that may quote what they were reading (a parser's) are named, not quoted.
TEST(EnrichmentPool, FailuresAreLoggedOncePerSessionWithoutTheirContent) {
    kestrova::testing::CapturedLog log;
    std::atomic<int> attempt{0};
    EnrichmentPool pool([&](std::int64_t id) {
        ++attempt;
        if (id == 1) throw StoreError("database error: disk I/O error", 10);
        if (id == 2) {
            auto parsed = kestrova::util::Json::parse("{\"prompt\": \"my secret plan\"");
            (void)parsed;
        }
        if (id == 3 && attempt < 100) throw StoreError("database error: database is locked", 5);
        return true;
    }, 2, RetryLimits{16, std::chrono::milliseconds(0), std::chrono::milliseconds(0), 100});
    auto run = [&](std::int64_t id) {
        ASSERT_TRUE(pool.submit(id));
        for (int i = 0; i < 500 && pool.in_flight(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    for (int sweep = 0; sweep < 3; ++sweep) {
        run(1);
        run(2);
    }
    run(3);
    attempt = 100;
    run(3);  // succeeds: a later failure is news again
    attempt = 0;
    run(3);
    pool.stop();
    const std::string text = log.text();
    EXPECT_EQ(log.count("session 1 failed: database: database error: disk I/O error"), 1) << text;
    EXPECT_EQ(log.count("session 2 failed: unexpected error (nlohmann"), 1) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(log.count("session 3 failed"), 2) << text;
}

}  // namespace
