#pragma once
// One thread, kept for as long as its owner lives, that runs the tasks handed
// to it one after the other. Under Wine every thread started costs about a
// megabyte of resident memory and a stack freed only later: work handed off
// again and again goes to one thread started once.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class TaskThread {
public:
    TaskThread();
    // Waits for the task that runs.
    ~TaskThread();
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // Hands task over once the one before has ended. A task lets nothing
    // escape: what it throws ends the process.
    void Post(std::function<void()> task);
    // Returns once the task posted last has ended.
    void Wait();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> task_;
    bool busy_ = false;  // a task is posted and has not ended
    bool stopping_ = false;
    std::thread thread_;  // last: started once the rest is in place
};

}  // namespace platform
