// The digest taken on a helper thread: the same bytes in the same order
// whatever the pieces, and a failure of the hash reaches the transfer.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "Doubles.h"
#include "platform/BackgroundDigest.h"

namespace {

using platform::BackgroundDigest;

// The fixed seed gives the same bytes on each call, so a failing case can be repeated exactly. The
// bytes vary along the string, so pieces swapped or taken twice would change the digest.
std::string Bytes(std::size_t n) {
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// The reference value: one Update over the whole string on the calling thread, with no batching or
// hand-over in it.
std::string Direct(const std::string& bytes) {
    auto sha = doubles::OpenSslCrypto().NewSha256();
    sha->Update(bytes.data(), bytes.size());
    return sha->Final();
}

TEST(BackgroundDigestTest, SameDigestWhateverThePieces) {
    constexpr std::size_t kBatch = BackgroundDigest::kBufferSize;
    const struct {
        const char* what;
        std::size_t total, piece;
    } cases[] = {
        {"nothing", 0, 1},
        {"one byte", 1, 1},
        {"exactly one batch", kBatch, kBatch},
        {"a batch and a byte", kBatch + 1, kBatch + 1},
        {"odd pieces over many batches", 9 * kBatch + 123, 65521},
        {"pieces larger than a batch", 5 * kBatch + 7, 3 * kBatch + 1},
        {"small pieces", kBatch / 2 + 99, 100},
    };
    for (const auto& c : cases) {
        const std::string bytes = Bytes(c.total);
        BackgroundDigest digest(doubles::OpenSslCrypto().NewSha256());
        // With a total of 0 the loop makes no call, so Final must give the digest of no bytes. The
        // last piece is cut to what is left: 5 * kBatch + 7 in pieces of 3 * kBatch + 1 ends with
        // one of 2 * kBatch + 6.
        for (std::size_t at = 0; at < bytes.size(); at += c.piece)
            digest.Update(bytes.data() + at, std::min(c.piece, bytes.size() - at));
        EXPECT_EQ(digest.Final(), Direct(bytes)) << c.what;
    }
}

// Fails on its n-th Update, like a hash whose provider gave out.
class FailingSha256 : public platform::Sha256 {
public:
    explicit FailingSha256(int n) : left_(n) {}
    void Update(const char*, std::size_t) override {
        // With n = 3 the counter goes 2, 1, 0 and the third call throws; below zero it no longer
        // matches, so the hash fails once.
        if (--left_ == 0) throw std::runtime_error("SHA-256 failed");
    }
    std::string Final() override { return std::string(32, '\0'); }

private:
    int left_;
};

TEST(BackgroundDigestTest, AFailureOfTheHashIsThrownToTheTransfer) {
    const std::string piece = Bytes(BackgroundDigest::kBufferSize);
    for (const int failAt : {1, 3}) {
        BackgroundDigest digest(std::make_unique<FailingSha256>(failAt));
        bool thrown = false;
        try {
            // The error may surface in a later Update or only in Final, so both stand inside the
            // try.
            for (int i = 0; i < 20; ++i) digest.Update(piece.data(), piece.size());
            digest.Final();
        } catch (const std::runtime_error& e) {
            thrown = true;
            EXPECT_STREQ(e.what(), "SHA-256 failed");
        }
        EXPECT_TRUE(thrown) << "failing at batch " << failAt;
    }
}

}  // namespace
