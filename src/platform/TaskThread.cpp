/*
 * Runs posted tasks one at a time, in order, on a single worker thread. mutex_ guards queued_,
 * running_ and stopping_, while changed_ wakes both the worker and those waiting for it. The
 * destructor lets the queue drain before it stops the worker.
 */
#include "platform/TaskThread.h"

namespace platform {

TaskThread::TaskThread() : thread_([this] { Run(); }) {}

TaskThread::~TaskThread() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return queued_.empty() && !running_; });
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void TaskThread::Post(std::function<void()> task) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        queued_.push_back(std::move(task));
    }
    changed_.notify_all();
}

void TaskThread::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queued_.empty() && !running_; });
}

void TaskThread::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        std::function<void()> task = std::move(queued_.front());
        queued_.pop_front();
        // Set before the lock is released, so that Wait cannot take the emptied queue for finished
        // work.
        running_ = true;
        lock.unlock();
        // Runs unlocked, so a task may itself call Post; a Wait from inside a task would never
        // return, as running_ stays true.
        task();
        task = nullptr;  // what it holds goes before the task counts as ended
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}

}  // namespace platform
