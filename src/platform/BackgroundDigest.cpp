/*
 * Collects bytes into batches and feeds them to the hash on a worker thread. The caller fills a
 * vector without locking; once full it moves to queued_, is hashed by Run, and returns through
 * free_ for reuse. One mutex guards the queues and flags, and one condition variable announces
 * every change, so each wait tests its own predicate. Final closes the queue and must follow the
 * last Update.
 */
#include "platform/BackgroundDigest.h"

#include <algorithm>

namespace platform {

BackgroundDigest::BackgroundDigest(std::unique_ptr<Sha256> sha) : sha_(std::move(sha)) {
    filling_.reserve(kBufferSize);
    worker_ = std::thread([this] { Run(); });
}

BackgroundDigest::~BackgroundDigest() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        queued_.clear();  // a transfer that failed: its rest is not wanted
    }
    changed_.notify_all();
    worker_.join();
}

void BackgroundDigest::Update(const char* data, std::size_t size) {
    while (size > 0) {
        // With 100000 bytes already in filling_, at most 31072 more fit before the batch is handed
        // over.
        const std::size_t n = std::min(size, kBufferSize - filling_.size());
        filling_.insert(filling_.end(), data, data + n);
        data += n;
        size -= n;
        if (filling_.size() == kBufferSize) {
            std::vector<char> next;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return inUse_ < kBuffers || failure_; });
                if (failure_) std::rethrow_exception(failure_);
                if (!free_.empty()) {
                    next = std::move(free_.back());
                    free_.pop_back();
                }
                queued_.push_back(std::move(filling_));
                ++inUse_;
            }
            changed_.notify_all();
            filling_ = std::move(next);
            filling_.clear();
            filling_.reserve(kBufferSize);
        }
    }
}

std::string BackgroundDigest::Final() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!filling_.empty()) {
        // The last, partial batch does not wait for room, so inUse_ may exceed kBuffers by one
        // here.
        queued_.push_back(std::move(filling_));
        ++inUse_;
        filling_.clear();
    }
    closing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
    if (failure_) std::rethrow_exception(failure_);
    // The worker has set done_ and no longer touches sha_.
    return sha_->Final();
}

void BackgroundDigest::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !queued_.empty() || closing_; });
        if (queued_.empty()) break;
        std::vector<char> batch = std::move(queued_.front());
        queued_.erase(queued_.begin());
        // After a failure batches are still taken and recycled, so waiting callers wake and the
        // queue drains.
        if (!failure_) {
            lock.unlock();
            try {
                sha_->Update(batch.data(), batch.size());
            } catch (...) {
                lock.lock();
                failure_ = std::current_exception();
                lock.unlock();
            }
            lock.lock();
        }
        free_.push_back(std::move(batch));
        --inUse_;
        changed_.notify_all();
    }
    done_ = true;
    changed_.notify_all();
}

}  // namespace platform
