/*
 * Supplies a RuntimePackage that answers settings with fixed defaults, while operations that need
 * a transport throw std::runtime_error. One object serves as both the package and its own
 * RpcChannel. Callers obtain it through the factory function, since the class sits in an unnamed
 * namespace.
 */
#include "package/RuntimePackageFactory.h"

#include <stdexcept>

namespace package {
namespace {

// Placeholder until the download layer lands: settings defaults, no transport.
class PendingRuntimePackage : public RuntimePackage, public RpcChannel {
public:
    // Keeps a reference to os, which must therefore outlive the package; dir is stored as a copy.
    explicit PendingRuntimePackage(platform::Platform& os, std::string dir) : os_(os), dir_(std::move(dir)) {}
    std::string WebURL() override { return "127.0.0.1"; }
    int WebPort() override { return 8090; }
    std::string WorkingDirectory() override { return dir_ + "Dados\\Trabalho\\"; }
    void GetBPLFile(const std::string&, const std::string&, platform::DateTime, const std::string&) override {
        throw std::runtime_error("Download not available");
    }
    void GetExeFile(const std::vector<std::string>&, const std::vector<std::string>&, const std::string&,
                    bool&) override {
        throw std::runtime_error("Download not available");
    }
    bool GetAtuGerKal(const std::string&, const std::string&) override { return false; }
    // The returned reference is valid only while this package lives.
    RpcChannel& Channel() override { return *this; }
    int MsgAlertEx(const std::string& text, platform::AlertType type, const std::vector<std::string>& captions,
                   int, int, int) override {
        // Button index 0 is reported as 10 and every other result as 0.
        return os_.dialogs.Alert("", text, type, captions) == 0 ? 10 : 0;
    }
    void Open(const std::string&, int, const std::string&) override {
        throw std::runtime_error("Connection not available");
    }
    Variant Call(const std::string&, int, const std::string&, const std::string&,
                 const std::vector<Variant>&) override {
        throw std::runtime_error("Connection not available");
    }

private:
    platform::Platform& os_;
    std::string dir_;
};

}  // namespace

std::unique_ptr<RuntimePackage> CreateRuntimePackage(platform::Platform& os, const std::string& installDir) {
    return std::make_unique<PendingRuntimePackage>(os, installDir);
}

}  // namespace package
