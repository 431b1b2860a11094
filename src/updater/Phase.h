#pragma once
// The shape every phase entry shares: the phase object is created on the
// first call and kept until the process ends, the banner is logged, the
// work runs, and whatever escapes it is logged as one fixed line.
//
// A new phase is a class with a constructor taking the UpdaterContext, a
// slot in UpdaterContext and an entry that calls RunPhase.
#include <functional>
#include <memory>
#include <string>

namespace updater {

struct UpdaterContext;

// Owns one phase object. The deleter is fixed where the object is made,
// where its class is complete, so the owner needs only its declaration.
template <class Phase>
class PhaseSlot {
public:
    explicit operator bool() const { return phase_ != nullptr; }
    Phase* get() const { return phase_.get(); }
    Phase* operator->() const { return phase_.get(); }
    Phase& operator*() const { return *phase_; }

    PhaseSlot& operator=(std::unique_ptr<Phase> phase) {
        phase_ = Owner(phase.release(), [](Phase* p) { delete p; });
        return *this;
    }

private:
    using Owner = std::unique_ptr<Phase, void (*)(Phase*)>;
    Owner phase_{nullptr, nullptr};
};

struct PhaseTexts {
    std::string banner;       // logged before the work
    std::string failureLine;  // logged when anything escapes the work
    // The banner is logged inside the guard, so that a failing log write
    // there is the phase's failure too; the download phases log it before.
    bool bannerInsideGuard = false;
};

// Logs the banner and runs work; anything that escapes it is logged as the
// failure line and goes no further.
void RunGuarded(UpdaterContext& ctx, const PhaseTexts& texts, const std::function<void()>& work);

template <class Phase, class Work>
void RunPhase(UpdaterContext& ctx, PhaseSlot<Phase>& slot, const PhaseTexts& texts, Work work) {
    if (!slot) slot = std::make_unique<Phase>(ctx);
    Phase& phase = *slot;
    RunGuarded(ctx, texts, [&] { work(phase); });
}

}  // namespace updater
