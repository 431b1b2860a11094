// A download's pieces consumed on helper threads: every consumer gets the
// same bytes in the same order whatever the pieces, download after download;
// a failure of a consumer reaches the transfer and ends the download, and a
// download given up leaves the threads ready for the next.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "Doubles.h"
#include "platform/BackgroundSink.h"

namespace {

using platform::BackgroundSink;

// The seed keeps two downloads of one test apart: with different seeds, bytes left over from the
// first cannot pass for the start of the second.
std::string Bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string Direct(const std::string& bytes) {
    auto sha = doubles::OpenSslCrypto().NewSha256();
    sha->Update(bytes.data(), bytes.size());
    return sha->Final();
}

TEST(BackgroundSinkTest, EveryConsumerGetsTheSameBytesWhateverThePieces) {
    constexpr std::size_t kBatch = BackgroundSink::kBufferSize;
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
    BackgroundSink sink(2);  // one for all the downloads, as the downloader keeps it
    for (const auto& c : cases) {
        const std::string bytes = Bytes(c.total);
        auto sha = doubles::OpenSslCrypto().NewSha256();
        std::string copy;
        // Both consumers capture locals by reference, so sha and copy must outlive the download.
        // They are read only after Finish, when the consumers have been given the last, perhaps
        // partly filled, batch.
        sink.Begin({[&](const char* data, std::size_t n) { sha->Update(data, n); },
                    [&](const char* data, std::size_t n) { copy.append(data, n); }});
        for (std::size_t at = 0; at < bytes.size(); at += c.piece)
            sink.Push(bytes.data() + at, std::min(c.piece, bytes.size() - at));
        sink.Finish();
        EXPECT_EQ(sha->Final(), Direct(bytes)) << c.what;
        EXPECT_TRUE(copy == bytes) << c.what;
    }
}

TEST(BackgroundSinkTest, AFailureOfAConsumerIsThrownToTheTransferAndEndsTheDownload) {
    const std::string piece = Bytes(BackgroundSink::kBufferSize);
    BackgroundSink sink(2);
    // The same sink goes through both failures, so the second round also shows that a failed
    // download does not spoil the next Begin.
    for (const int failAt : {1, 3}) {
        int calls = 0;
        sink.Begin({[](const char*, std::size_t) {},
                    [&](const char*, std::size_t) {
                        if (++calls == failAt) throw std::runtime_error("disk full");
                    }});
        bool thrown = false;
        try {
            // The consumer runs on another thread, so its exception may come out of a later Push
            // or of Finish; the test accepts either.
            for (int i = 0; i < 20; ++i) sink.Push(piece.data(), piece.size());
            sink.Finish();
        } catch (const std::runtime_error& e) {
            thrown = true;
            EXPECT_STREQ(e.what(), "disk full");
        }
        // The consumer captures calls, a local of this round, so the download is ended with
        // Abandon before calls is compared and goes out of scope.
        sink.Abandon();
        EXPECT_TRUE(thrown) << "failing at batch " << failAt;
        EXPECT_EQ(calls, failAt) << "nothing consumed after the failure";
    }
    // The next download goes through whole.
    std::string copy;
    sink.Begin({[](const char*, std::size_t) {}, [&](const char* data, std::size_t n) { copy.append(data, n); }});
    const std::string bytes = Bytes(3 * BackgroundSink::kBufferSize + 5, 9);
    sink.Push(bytes.data(), bytes.size());
    sink.Finish();
    EXPECT_TRUE(copy == bytes);
}

TEST(BackgroundSinkTest, ADownloadGivenUpDropsItsRestAndTheNextStartsClean) {
    const std::string first = Bytes(6 * BackgroundSink::kBufferSize, 1);
    BackgroundSink sink(2);
    std::string seen;
    sink.Begin({[](const char*, std::size_t) {}, [&](const char* data, std::size_t n) { seen.append(data, n); }});
    // Ten bytes short of six batches: five are full and the sixth is still filling when the
    // download is given up.
    sink.Push(first.data(), first.size() - 10);  // part of a batch still being filled
    sink.Abandon();
    // How many batches were consumed before Abandon depends on the threads' timing, so the test
    // fixes no amount, only an upper bound and that what was seen is a prefix of the data.
    EXPECT_LE(seen.size(), first.size() - 10);
    EXPECT_TRUE(seen == first.substr(0, seen.size())) << "in order, nothing of another download";
    seen.clear();
    const std::string second = Bytes(2 * BackgroundSink::kBufferSize + 3, 2);
    // The consumer appends to the same string, cleared above, so a late batch of the first
    // download would show up in it.
    sink.Begin({[](const char*, std::size_t) {}, [&](const char* data, std::size_t n) { seen.append(data, n); }});
    sink.Push(second.data(), second.size());
    sink.Finish();
    EXPECT_TRUE(seen == second) << "the given-up download's last bytes are not the next one's first";
}

}  // namespace
