#pragma once
// The timing trace: where a run's time goes, stage by stage. Off unless a
// recorder is installed (the program does so when KALBPL_TRACE names a
// report file); a scope then costs one test of a null pointer.
//
// Time is charged to the innermost open stage only, so nested stages (the
// digest inside a transfer) are not counted twice, and the stages of a
// report add up to its total with what no stage covered as "other".
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::trace {

enum class Stage {
    RemoteCall,      // connecting and remote calls to the application server
    Transfer,        // receiving an archive
    Digest,          // as pieces arrive: SHA-256, the archive written, its member inflated
    SignatureFetch,  // fetching the archive's signature record
    Signature,       // checking the signature record
    Extraction,      // the verified archive's directory; inflating the member, with its CRC, when not done on the way
    ExtractedWrite,  // writing a member extracted from an archive on the disk
    Flush,           // forcing a written file to the disk
    Placement,       // dating and moving files into place
    TempCleanup,     // looking for temporary files left by a cut-short run
    LogFile,         // the log file: open, write, close per line
    LogPane,         // appending to the log pane
    Window,          // setting the progress bar and the labels
    Paint,           // painting the window
    kCount
};

const char* Name(Stage stage);

class Recorder {
public:
    // Nanoseconds of a monotonic clock.
    using Ticks = std::uint64_t (*)();
    explicit Recorder(Ticks ticks);

    void Enter(Stage stage);
    void Leave();

    // One line per stage, "name<TAB>times entered<TAB>milliseconds", then
    // "other" and "total" (the time since the recorder was made).
    std::string Report() const;

    std::uint64_t Nanoseconds(Stage stage) const { return spent_[static_cast<std::size_t>(stage)]; }
    std::uint64_t Count(Stage stage) const { return count_[static_cast<std::size_t>(stage)]; }

private:
    void Charge(std::uint64_t now);

    Ticks ticks_;
    std::uint64_t start_, last_;
    std::vector<Stage> open_;
    std::array<std::uint64_t, static_cast<std::size_t>(Stage::kCount)> spent_{}, count_{};
};

// The process's recorder, or null when the trace is off. The trace follows
// the thread that installed it (the window's): on any other thread a scope
// costs nothing and counts nothing, and the window's thread waiting for one
// is counted where it waits.
Recorder* Active();
void Install(Recorder* recorder);

class Scope {
public:
    explicit Scope(Stage stage) : recorder_(Active()) {
        if (recorder_) recorder_->Enter(stage);
    }
    ~Scope() {
        if (recorder_) recorder_->Leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Recorder* recorder_;
};

}  // namespace platform::trace
