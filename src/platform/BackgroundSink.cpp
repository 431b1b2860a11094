/*
 * Fans one byte stream out to several threads through shared batches that count their remaining
 * readers. Push fills a batch and Hand queues it; each Run thread visits the held batches at its
 * own pace, and Release recycles those that everyone has had. Batch numbers run on from one
 * download to the next. Begin must precede the first Push, and Finish or Abandon must end a
 * download before the next Begin.
 */
#include "platform/BackgroundSink.h"

#include <algorithm>

namespace platform {

BackgroundSink::BackgroundSink(std::size_t consumers) : count_(consumers), next_(consumers, 0) {
    for (std::size_t i = 0; i < count_; ++i) threads_.emplace_back([this, i] { Run(i); });
}

BackgroundSink::~BackgroundSink() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
}

void BackgroundSink::Begin(std::vector<Consumer> consumers) {
    std::lock_guard<std::mutex> lock(mutex_);
    consumers_ = std::move(consumers);
    // Missing consumers become empty functions, which Run skips, so indexing by thread number
    // stays in range.
    consumers_.resize(count_);
    failure_ = nullptr;
}

void BackgroundSink::Push(const char* data, std::size_t size) {
    while (size > 0) {
        if (!filling_) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                filling_ = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (!filling_) filling_ = std::make_unique<Batch>();
        if (filling_->bytes.capacity() < kBufferSize) filling_->bytes.reserve(kBufferSize);
        const std::size_t n = std::min(size, kBufferSize - filling_->bytes.size());
        filling_->bytes.insert(filling_->bytes.end(), data, data + n);
        data += n;
        size -= n;
        if (filling_->bytes.size() == kBufferSize) Hand(std::move(filling_));
    }
}

void BackgroundSink::Hand(std::unique_ptr<Batch> batch) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The batch being filled counts: kBuffers in all.
        changed_.wait(lock, [this] { return held_.size() + 1 < kBuffers || failure_; });
        if (failure_) {
            // The batch goes back to spare_, and filling_ is already null, so nothing of the
            // failed download lingers.
            batch->bytes.clear();
            spare_.push_back(std::move(batch));
            std::rethrow_exception(failure_);
        }
        batch->left = count_;
        held_.push_back(std::move(batch));
    }
    changed_.notify_all();
}

void BackgroundSink::Finish() {
    if (filling_ && !filling_->bytes.empty()) Hand(std::move(filling_));
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return (held_.empty() && busy_ == 0) || failure_; });
    if (failure_) {
        // Abandon locks the same non-recursive mutex, so it must be released first.
        lock.unlock();
        Abandon();
        std::rethrow_exception(failure_);
    }
    consumers_.clear();
}

void BackgroundSink::Abandon() {
    if (filling_) filling_->bytes.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    // A busy thread still uses its batch and its entry in consumers_, so neither may be removed
    // earlier.
    changed_.wait(lock, [this] { return busy_ == 0; });
    while (!held_.empty()) {
        held_.front()->bytes.clear();
        spare_.push_back(std::move(held_.front()));
        held_.pop_front();
        ++base_;
    }
    for (auto& n : next_) n = base_;
    consumers_.clear();
}

void BackgroundSink::Release() {
    while (!held_.empty() && held_.front()->left == 0) {
        held_.front()->bytes.clear();
        spare_.push_back(std::move(held_.front()));
        held_.pop_front();
        ++base_;
    }
}

void BackgroundSink::Run(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || (!failure_ && next_[index] < base_ + held_.size()); });
        if (stopping_) return;
        // With base_ 5 and next_ 6 this is held_[1]. The reference outlives the unlock because the
        // batch stays in held_ until this thread has lowered left.
        Batch& batch = *held_[next_[index] - base_];
        const Consumer& consume = consumers_[index];
        ++busy_;
        lock.unlock();
        std::exception_ptr failed;
        try {
            if (consume) consume(batch.bytes.data(), batch.bytes.size());
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        --busy_;
        // The first failure is kept; later ones are dropped.
        if (failed && !failure_) failure_ = failed;
        ++next_[index];
        --batch.left;
        Release();
        changed_.notify_all();
    }
}

}  // namespace platform
