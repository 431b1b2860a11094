#pragma once
// kalsrv serving a release folder of the test's own, and the file helpers
// that the end-to-end tests of the download phases share.
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "Harness.h"

namespace e2e {

struct Moment {
    int year, month, day, hour, minute, second;
};
std::time_t Local(const Moment& m);  // the moment in this machine's local time

// Writes the file (and its folders) and gives it the date.
void WriteFile(const std::filesystem::path& path, const std::string& bytes, const Moment& when);
std::time_t MTime(const std::filesystem::path& path);  // 0 when missing

// A release folder served by kalsrv on a free loopback port.
class Kalsrv {
public:
    // caixas: the text of caixas.csv (which registers take peripheral updates).
    explicit Kalsrv(bool confirm, const std::string& caixas = "*;*;N\n");
    ~Kalsrv();

    std::string Dir() const { return dir_.string(); }
    std::filesystem::path Programs() const { return dir_ / "programas"; }
    std::filesystem::path Packages() const { return dir_ / "pacotes"; }
    std::filesystem::path Peripherals() const { return dir_ / "perifericos"; }
    const std::string& KeyLine() const { return keyLine_; }

    // Starts the server and waits for its listening line; the port it got.
    int Start();

private:
    std::filesystem::path dir_;
    std::string keyLine_;
    bool confirm_ = false;
    std::unique_ptr<Child> server_;
};

// _dll.ini of an installation: kalsrv's port and the release key.
void WriteSettings(const Installation& inst, int port, const std::string& keyLine);

}  // namespace e2e
