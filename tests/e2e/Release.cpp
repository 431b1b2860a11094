/*
 * Builds a temporary release folder, runs kalsrv on it as a child process and sets file dates so
 * that tests can compare them to the second. The constructor makes the folders and obtains a key,
 * Start launches the server and reads the chosen port from its log, and the destructor stops it
 * and deletes the folder. Files can be written before or after Start, since the server runs with
 * no settling time.
 */
#include "Release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tm structure counts years from 1900 and months from 0, so November 2026 becomes 126 and 10.
// A daylight flag of -1 lets mktime decide whether summer time applies on that date.
std::time_t Local(const Moment& m) {
    std::tm tm{};
    tm.tm_year = m.year - 1900;
    tm.tm_mon = m.month - 1;
    tm.tm_mday = m.day;
    tm.tm_hour = m.hour;
    tm.tm_min = m.minute;
    tm.tm_sec = m.second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void WriteFile(const fs::path& path, const std::string& bytes, const Moment& when) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    // The stream above is already closed here; a later write would replace the date. The first
    // entry is the access time, the second the modification time.
    const timespec times[2] = {{Local(when), 0}, {Local(when), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::time_t MTime(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

namespace {
std::string Binary() { return std::string(KALBPL_DIST_DIR) + "/kalsrv"; }
}  // namespace

Kalsrv::Kalsrv(bool confirm, const Kalsrv* sameKeyAs) : confirm_(confirm) {
    char tmpl[] = "/tmp/kalbpl-e2e-release-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "programas");
    fs::create_directories(dir_ / "pacotes");
    fs::create_directories(dir_ / "perifericos");
    std::ofstream(dir_ / "caixas.csv") << "*;*;N\n";
    if (sameKeyAs) {
        // Just the path of the key file is shared, and the file lies in the other release's
        // folder. That other object must therefore outlive this one's use of the key.
        keyFile_ = sameKeyAs->keyFile_;
        keyLine_ = sameKeyAs->keyLine_;
        return;
    }
    keyFile_ = dir_ / "keys" / "release-key.pem";
    const auto key = RunCommand({Binary(), "keygen", "--out", (dir_ / "keys").string()}, 30s);
    std::istringstream lines(key.output);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("ChavePublica=", 0) == 0) keyLine_ = l;
}

Kalsrv::~Kalsrv() {
    // The server goes first, so that it is not still using or writing files while its folder is
    // removed.
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

int Kalsrv::Start() {
    const std::string log = (dir_ / "kalsrv.log").string();
    std::vector<std::string> argv = {
        Binary(),      "--release", dir_.string(), "--key",   keyFile_.string(),        "--listen",
        "127.0.0.1:0", "--log",     log,           "--cache", (dir_ / "cache").string()};
    if (confirm_) argv.push_back("--confirm");
    // The tests write release files just before a run: serve them at once
    // (the writer check still holds back a file left open).
    argv.insert(argv.end(), {"--settle", "0"});
    // Registers may reach it through the fault proxy: the lists name the
    // address they used, which only a configured name lets through.
    argv.insert(argv.end(), {"--server-name", "127.0.0.1"});
    server_ = std::make_unique<Child>(argv, dir_.string());
    const std::string marker = "listening on http://127.0.0.1:";
    // Up to 200 tries 50 ms apart, about ten seconds, cut short when the server has ended.
    for (int i = 0; i < 200; ++i) {
        const std::string text = ReadFile(log);
        if (const auto p = text.find(marker); p != std::string::npos) {
            const auto digits = text.substr(p + marker.size());
            // The port counts only when something follows its digits. A log caught half-written as
            // "...:80" could otherwise pass for port 80 when 8090 was meant.
            if (digits.find_first_not_of("0123456789") != std::string::npos) return std::stoi(digits);
        }
        if (!server_->Running()) break;
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "kalsrv did not start: " << ReadFile(log);
    return 0;
}

void Kalsrv::SetRegisters(const std::string& caixas) const { std::ofstream(dir_ / "caixas.csv") << caixas; }

}  // namespace e2e
