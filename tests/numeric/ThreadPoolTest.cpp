#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "numeric/ThreadPool.h"

TEST(ThreadPool, RunsEveryLaneOnceWithLaneZeroOnTheCaller) {
    const struct {
        int threads;
        int lanes;  // threads <= 1 means no worker
    } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {4, 4}, {7, 7}};
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        ThreadPool pool(cases[i].threads);
        ASSERT_EQ(pool.size(), cases[i].lanes) << "case " << i;
        // Many runs in a row: a lost wake-up or a lane run twice shows as a hang or a count.
        for (int round = 0; round < 200; ++round) {
            std::vector<std::atomic<int>> calls(static_cast<std::size_t>(pool.size()));
            std::thread::id laneZero;
            pool.run([&](int lane) {
                calls[static_cast<std::size_t>(lane)].fetch_add(1);
                if (lane == 0) laneZero = std::this_thread::get_id();
            });
            for (int lane = 0; lane < pool.size(); ++lane)
                ASSERT_EQ(calls[static_cast<std::size_t>(lane)].load(), 1)
                    << "case " << i << " round " << round << " lane " << lane;
            ASSERT_EQ(laneZero, std::this_thread::get_id()) << "case " << i;
        }
    }
}

// Lanes that have gone to sleep between runs (they spin only briefly) still
// take every run.
TEST(ThreadPool, RunsAfterTheLanesSlept) {
    ThreadPool pool(3);
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 == 0 ? 2 : 0));
        std::atomic<int> calls{0};
        pool.run([&](int) { calls.fetch_add(1); });
        ASSERT_EQ(calls.load(), 3) << "round " << round;
    }
}

TEST(ThreadPool, LanesRunConcurrently) {
    // Each lane waits until all have arrived: this ends only if they run at once.
    ThreadPool pool(4);
    std::atomic<int> arrived{0};
    pool.run([&](int) {
        arrived.fetch_add(1);
        while (arrived.load() < 4) std::this_thread::yield();
    });
    EXPECT_EQ(arrived.load(), 4);
}

TEST(ThreadPool, RethrowsTheLowestThrowingLaneAfterAllReturned) {
    for (int threads : {1, 3}) {
        ThreadPool pool(threads);
        std::atomic<int> returned{0};
        try {
            pool.run([&](int lane) {
                returned.fetch_add(1);
                if (lane == threads - 1) throw std::runtime_error(std::to_string(lane));
                if (lane == 0 && threads > 1) throw RequestCancelled();
            });
            FAIL() << "no exception, threads " << threads;
        } catch (const RequestCancelled&) {
            EXPECT_GT(threads, 1);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(threads, 1);
            EXPECT_STREQ(e.what(), "0");
        }
        EXPECT_EQ(returned.load(), threads);
        // The pool still works after a throwing run.
        std::atomic<int> again{0};
        pool.run([&](int) { again.fetch_add(1); });
        EXPECT_EQ(again.load(), threads);
    }
}
