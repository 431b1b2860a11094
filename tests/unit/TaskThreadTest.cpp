// The thread that runs the tasks handed to it: one after the other, all on
// the same thread, each one ended before the next begins and before its
// owner goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    {
        TaskThread worker;
        for (int i = 0; i < 20; ++i) {
            // Post returns once the task before has ended, so the slow ones
            // would overlap the next if it did not wait.
            worker.Post([&, i] {
                if (++running > 1) overlapped = true;
                if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ran.push_back(std::this_thread::get_id());
                order.push_back(i);
                --running;
            });
        }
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

TEST(TaskThreadTest, ItsEndWaitsForTheTaskThatRuns) {
    std::atomic<bool> ended{false};
    {
        TaskThread worker;
        worker.Post([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ended = true;
        });
    }
    EXPECT_TRUE(ended);
}

}  // namespace
