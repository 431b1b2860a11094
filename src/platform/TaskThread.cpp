#include "platform/TaskThread.h"

namespace platform {

TaskThread::TaskThread() : thread_([this] { Run(); }) {}

TaskThread::~TaskThread() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void TaskThread::Post(std::function<void()> task) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        task_ = std::move(task);
        busy_ = true;
    }
    changed_.notify_all();
}

void TaskThread::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
}

void TaskThread::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || busy_; });
        if (stopping_) return;
        std::function<void()> task = std::move(task_);
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes before the task counts as ended
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace platform
