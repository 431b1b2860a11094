#pragma once
// A fault proxy between KalBpl.exe and kalsrv: it forwards every request and,
// on the one request its plan names, breaks the answer the way a network or a
// server breaks: a reset at a chosen byte, a stall, a body cut short under
// its full Content-Length, a flipped byte of an archive, an older archive and
// its signature served under the newer stamp, a 500, garbage JSON, a call
// answered twice as slowly as the call time-out, or a well-formed archive of
// other bytes under the release's signature (its signed digest is of the
// bytes it replaced).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

enum class FaultKind { Reset, Stall, Truncate, FlipByte, Replay, Status500, Garbage, SlowCall, ForeignArchive };
const char* FaultName(FaultKind k);
inline constexpr int kFaultKinds = 9;

// What a request asks for, as the plan counts them.
enum class RequestClass { Open, Call, Archive, Signature, Other };

struct FaultPlan {
    FaultKind kind = FaultKind::Reset;
    RequestClass target = RequestClass::Archive;
    int index = 1;    // the index-th request of that class (1 = the first)
    double at = 0.5;  // where in the answer (0..1) a reset, stall or cut falls
    int stallMs = 3000;
    int slowMs = 60000;  // twice the call time-out
};

// The plan of a seed: the kind seed % kFaultKinds (so consecutive seeds go
// through every kind), the rest drawn from the seed. calls, archives: how
// many of each a clean run makes.
FaultPlan PlanForSeed(unsigned seed, int calls, int archives);
std::string Describe(const FaultPlan& p);

class FaultProxy {
public:
    // upstream: kalsrv's port; older: a kalsrv serving an older state of the
    // same release with the same key (for Replay).
    FaultProxy(int upstream, int older, FaultPlan plan);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int Port() const { return port_; }
    bool Struck() const { return struck_; }  // the plan's request came and was broken
    std::string Hit() const;                 // that request's line

private:
    void Accept();
    void Serve(int client);

    int upstream_, older_, port_ = 0, listen_ = -1;
    FaultPlan plan_;
    std::atomic<bool> stop_{false}, struck_{false};
    mutable std::mutex mutex_;
    int counts_[5] = {};
    std::string hit_, replayed_;  // the request line broken; the archive path served old
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

}  // namespace e2e
