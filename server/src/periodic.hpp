// Work done now and then again after each wait, on a thread of its own,
// until the object is destroyed: the release checks, the channel's polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "log.hpp"

namespace kalsrv {

class Periodic {
public:
    // what names the work in the line logged when it throws; first_now: work
    // at once, else after the first wait.
    Periodic(std::string what, std::function<void()> work, std::function<std::chrono::milliseconds()> wait, Log& log,
             bool first_now)
        : what_(std::move(what)), work_(std::move(work)), wait_(std::move(wait)), log_(log), first_now_(first_now) {
        thread_ = std::thread([this] { loop(); });
    }
    ~Periodic() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Periodic(const Periodic&) = delete;
    Periodic& operator=(const Periodic&) = delete;

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (bool now = first_now_; now || !cv_.wait_for(lock, wait_(), [this] { return stopping_; }); now = false) {
            lock.unlock();
            try {
                work_();
            } catch (const std::exception& e) {
                log_.warn(what_ + " failed: " + e.what());
            }
            lock.lock();
        }
    }

    std::string what_;
    std::function<void()> work_;
    std::function<std::chrono::milliseconds()> wait_;
    Log& log_;
    bool first_now_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kalsrv
