#pragma once
// Release folders served by kalsrv for the end-to-end tests, and the files
// with their dates on both sides.
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "Harness.h"

namespace e2e {

struct Moment {
    int year, month, day, hour, minute, second;
};
std::time_t Local(const Moment& m);

// Writes bytes with m as the last-write time (parent folders created).
void WriteFile(const std::filesystem::path& path, const std::string& bytes, const Moment& when);
std::time_t MTime(const std::filesystem::path& path);  // 0 when missing

// A release folder served by kalsrv on a free loopback port, with a key of
// its own or the key of another release (the same release, an older state).
class Kalsrv {
public:
    explicit Kalsrv(bool confirm, const Kalsrv* sameKeyAs = nullptr);
    ~Kalsrv();

    std::filesystem::path Programs() const { return dir_ / "programas"; }
    std::filesystem::path Packages() const { return dir_ / "pacotes"; }
    std::filesystem::path Peripherals() const { return dir_ / "perifericos"; }
    // Replaces caixas.csv (which registers take peripheral updates; "*;*;N" by default).
    void SetRegisters(const std::string& caixas) const;
    const std::string& KeyLine() const { return keyLine_; }
    std::string Dir() const { return dir_.string(); }

    // Starts the server and waits for its listening line; the port it got.
    int Start();

private:
    std::filesystem::path dir_, keyFile_;
    std::string keyLine_;
    bool confirm_ = false;
    std::unique_ptr<Child> server_;
};

}  // namespace e2e
