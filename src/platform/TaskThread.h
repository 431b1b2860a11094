#pragma once
// One thread, kept for as long as its owner lives, that runs the tasks handed
// to it one after the other, in the order handed. Under Wine every thread
// started holds about a megabyte and leaves a stack freed only later: work
// handed off again and again goes to one thread started once.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class TaskThread {
public:
    TaskThread();
    // Waits for every task handed over.
    ~TaskThread();
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // Queues task behind those handed over before; returns at once. A task
    // lets nothing escape: what it throws ends the process.
    void Post(std::function<void()> task);
    // Returns once every task handed over has ended.
    void Wait();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queued_;
    bool running_ = false;  // a task taken from the queue has not ended
    bool stopping_ = false;
    std::thread thread_;  // last: started once the rest is in place
};

}  // namespace platform
