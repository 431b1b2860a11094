#pragma once
// A SHA-256 taken on a thread of its own: a transfer hands its pieces over
// and goes on receiving while they are hashed. Pieces are copied (the
// caller's buffer is reused at once) and batched; at most kBuffers batches
// are queued, so memory stays flat whatever the size of the download.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Crypto.h"

namespace platform {

class BackgroundDigest {
public:
    static constexpr std::size_t kBufferSize = 128 * 1024;
    static constexpr std::size_t kBuffers = 2;

    explicit BackgroundDigest(std::unique_ptr<Sha256> sha);
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Waits only while every batch is queued. A failure of the hash is
    // thrown here, at the latest from Final.
    void Update(const char* data, std::size_t size);
    // The 32 raw bytes, once every piece has been hashed.
    std::string Final();

private:
    void Run();

    std::unique_ptr<Sha256> sha_;
    std::vector<char> filling_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<char>> queued_, free_;  // queued_ in order
    std::size_t inUse_ = 0;                         // batches queued or being hashed
    bool closing_ = false, done_ = false;
    std::exception_ptr failure_;
    std::thread worker_;
};

}  // namespace platform
