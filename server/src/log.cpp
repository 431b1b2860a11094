/*
 * Queues log lines in memory and has one writer thread put them on stderr or in a file. line()
 * stamps the text and adds it to queued_ under mutex_; write_loop() swaps the queue out and writes
 * it with the mutex released, so callers do not wait for the write. Two counters link both sides:
 * queued_gen_ rises with each line kept, written_gen_ follows once a batch is out, and flush()
 * waits until the second reaches the value it saw in the first.
 */
#include "log.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "util.hpp"

namespace kalsrv {

namespace {

// "2024-06-17 10:30:00.123 ": the date part is formatted once a second per thread.
void append_time(std::string& out) {
    thread_local time_t cached = -1;
    thread_local char head[80];
    const auto now = std::chrono::system_clock::now();
    const time_t secs = std::chrono::system_clock::to_time_t(now);
    if (secs != cached) {
        std::tm tm{};
        localtime_r(&secs, &tm);
        std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached = secs;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%03d ", static_cast<int>(ms));
    out += head;
    out += tail;
}

}  // namespace

Log::Log() : out_(stderr) {
    // The writer takes no signals: SIGTERM must reach the thread that stops
    // the server cleanly, not end the process here.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the signals are blocked before the
    // writer starts and the old mask is put back afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    writer_ = std::thread([this] { write_loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Log::~Log() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // write_loop() returns only when the queue is empty, so the join must come before the file is
    // closed.
    writer_.join();
    if (owned_) std::fclose(out_);
}

void Log::open_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) throw Fatal("cannot open log file " + path + ": " + std::strerror(errno));
    // Lines queued so far go to the old output. flush() locks mutex_ itself, so it has to run
    // before the lock below.
    flush();
    std::lock_guard lock(mutex_);
    if (owned_) std::fclose(out_);
    out_ = f;
    owned_ = true;
}

void Log::line(std::string_view text) {
    std::string s;
    s.reserve(text.size() + 32);
    append_time(s);
    s += text;
    s += '\n';
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (queued_.size() + s.size() > kMaxQueued) {
            ++dropped_;
            return;
        }
        // True only for the line that crosses 64 KiB: 65,500 bytes queued plus 100 wakes the
        // writer, the line after that does not.
        wake = queued_.size() < 64 * 1024 && queued_.size() + s.size() >= 64 * 1024;
        queued_ += s;
        ++queued_gen_;
    }
    if (wake) wake_.notify_one();
}

void Log::warn(std::string_view text) { line(std::string("warning: ") + std::string(text)); }

void Log::warn_once(const std::string& key, std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        if (!warned_.insert(key).second) return;
    }
    // line() locks mutex_ again, so the lock above must have ended by here.
    warn(text);
}

void Log::flush() {
    std::unique_lock lock(mutex_);
    const uint64_t want = queued_gen_;
    flush_wanted_ = true;
    wake_.notify_all();
    written_.wait(lock, [&] { return written_gen_ >= want || stop_; });
}

void Log::write_loop() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Every few milliseconds, or at once when much is queued or asked for.
        wake_.wait_for(lock, std::chrono::milliseconds(20),
                       [&] { return stop_ || flush_wanted_ || queued_.size() >= 64 * 1024; });
        flush_wanted_ = false;
        if (queued_.empty() && !dropped_) {
            written_gen_ = queued_gen_;
            written_.notify_all();
            if (stop_) return;
            continue;
        }
        batch.swap(queued_);
        // Lines queued during the write get higher numbers, so a flush() waiting for them is not
        // released by this batch.
        const uint64_t gen = queued_gen_;
        const size_t dropped = dropped_;
        dropped_ = 0;
        FILE* out = out_;
        lock.unlock();
        if (dropped) {
            std::string note;
            append_time(note);
            note += "warning: " + std::to_string(dropped) + " log lines dropped: the log is written too slowly\n";
            std::fwrite(note.data(), 1, note.size(), out);
        }
        std::fwrite(batch.data(), 1, batch.size(), out);
        std::fflush(out);
        batch.clear();
        if (batch.capacity() > (1u << 20)) batch.shrink_to_fit();
        lock.lock();
        written_gen_ = gen;
        written_.notify_all();
    }
}

}  // namespace kalsrv
