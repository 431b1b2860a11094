/*
 * Splits elapsed time among stages kept on a stack: Enter and Leave first charge the time since
 * the last event to the top stage, then change the stack. Active hands the recorder only to the
 * thread that called Install, so scopes on other threads leave its fields alone.
 */
#include "platform/Trace.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace platform::trace {
namespace {

std::atomic<Recorder*> active = nullptr;
std::atomic<std::thread::id> owner;

// In the order of Stage, which indexes it; a stage without a name here would yield a null pointer.
constexpr std::array<const char*, static_cast<std::size_t>(Stage::kCount)> kNames = {
    "remote calls", "transfer",  "digest",       "signature fetch", "signature", "extraction", "extracted write",
    "flush",        "placement", "temp cleanup", "log file",        "log pane",  "window",     "paint",
};

void AddLine(std::string& out, const char* name, std::uint64_t count, std::uint64_t ns) {
    char line[96];
    std::snprintf(line, sizeof line, "%s\t%llu\t%.1f\n", name, static_cast<unsigned long long>(count),
                  static_cast<double>(ns) / 1e6);
    out += line;
}

}  // namespace

const char* Name(Stage stage) { return kNames[static_cast<std::size_t>(stage)]; }

Recorder* Active() {
    Recorder* recorder = active.load(std::memory_order_relaxed);
    return recorder && owner.load(std::memory_order_relaxed) == std::this_thread::get_id() ? recorder : nullptr;
}

void Install(Recorder* recorder) {
    owner = std::this_thread::get_id();
    active = recorder;
}

Recorder::Recorder(Ticks ticks) : ticks_(ticks), start_(ticks()), last_(start_) {}

// With a transfer entered at 0, a digest inside it from 10 to 14 and the end at 20, the transfer
// gets 16 and the digest 4. Time with no stage open is charged to none.
void Recorder::Charge(std::uint64_t now) {
    if (!open_.empty()) spent_[static_cast<std::size_t>(open_.back())] += now - last_;
    last_ = now;
}

void Recorder::Enter(Stage stage) {
    Charge(ticks_());
    open_.push_back(stage);
    ++count_[static_cast<std::size_t>(stage)];
}

void Recorder::Leave() {
    Charge(ticks_());
    if (!open_.empty()) open_.pop_back();
}

std::string Recorder::Report() const {
    const std::uint64_t total = ticks_() - start_;
    std::uint64_t covered = 0;
    std::string out;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        AddLine(out, kNames[i], count_[i], spent_[i]);
        covered += spent_[i];
    }
    // Includes the time since the last event of a stage still open, as Report charges nothing.
    AddLine(out, "other", 0, total > covered ? total - covered : 0);
    AddLine(out, "total", 0, total);
    return out;
}

}  // namespace platform::trace
