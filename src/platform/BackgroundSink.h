#pragma once
// The pieces of a download handed to helper threads, each of which consumes
// all of them in order (one hashes, another writes and inflates) while the
// transfer goes on receiving. Pieces are copied (the caller's buffer is
// reused at once) and batched; at most kBuffers batches are held, so memory
// stays flat whatever the size of the download. The threads and the buffers
// serve one download after the other.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class BackgroundSink {
public:
    static constexpr std::size_t kBufferSize = 128 * 1024;
    static constexpr std::size_t kBuffers = 3;
    using Consumer = std::function<void(const char* data, std::size_t size)>;

    // One thread per consumer of a download.
    explicit BackgroundSink(std::size_t consumers);
    ~BackgroundSink();
    BackgroundSink(const BackgroundSink&) = delete;
    BackgroundSink& operator=(const BackgroundSink&) = delete;

    // A download starts: its consumers, as many as the threads.
    void Begin(std::vector<Consumer> consumers);
    // Waits only while every batch is held. A failure of a consumer is
    // thrown here, at the latest from Finish, and nothing more is consumed.
    void Push(const char* data, std::size_t size);
    // Returns once every consumer has had every piece; the download ends.
    void Finish();
    // The download is given up: what is queued is dropped, the batches
    // being consumed are waited for.
    void Abandon();

private:
    struct Batch {
        std::vector<char> bytes;
        std::size_t left = 0;  // consumers still to take it
    };
    void Hand(std::unique_ptr<Batch> batch);
    void Release();  // front batches every consumer has had go back to spare_
    void End();
    void Run(std::size_t index);

    std::size_t count_;
    std::vector<Consumer> consumers_;
    std::unique_ptr<Batch> filling_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Batch>> held_;  // in order; held_[0] is batch number base_
    std::vector<std::unique_ptr<Batch>> spare_;
    std::uint64_t base_ = 0;
    std::vector<std::uint64_t> next_;  // per consumer: the number of its next batch
    std::size_t busy_ = 0;             // consumers inside a batch
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace platform
