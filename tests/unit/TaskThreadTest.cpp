// The thread that runs the tasks handed to it: queued without waiting, run
// one after the other in that order on the same thread, every one ended
// before its owner goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/TaskThread.h"

namespace {

using platform::TaskThread;

TEST(TaskThreadTest, RunsEachTaskInTurnOnOneThreadOfItsOwn) {
    std::vector<std::thread::id> ran;
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    {
        TaskThread worker;
        // The first task holds the thread until every task is handed over:
        // handing over does not wait for the tasks before.
        worker.Post([&] {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return released; });
        });
        for (int i = 0; i < 20; ++i) {
            worker.Post([&, i] {
                if (++running > 1) overlapped = true;
                if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ran.push_back(std::this_thread::get_id());
                order.push_back(i);
                --running;
            });
        }
        {
            const std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
        worker.Wait();
        EXPECT_EQ(order.size(), 20u) << "Wait returns once the last task has ended";
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(ran.size(), 20u);
    for (const auto& id : ran) {
        EXPECT_EQ(id, ran.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(TaskThreadTest, ItsEndWaitsForEveryTaskHandedOver) {
    std::atomic<int> ended{0};
    {
        TaskThread worker;
        for (int i = 0; i < 3; ++i)
            worker.Post([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                ++ended;
            });
    }
    EXPECT_EQ(ended, 3);
}

}  // namespace
