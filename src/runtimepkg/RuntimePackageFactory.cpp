/*
 * Joins the settings, the HTTP channel, the downloader and the alert behind the one RuntimePackage
 * interface. The settings are read once, at construction, and feed both the channel and the
 * downloader; after that the methods mostly forward to these parts.
 */
#include "runtimepkg/RuntimePackageFactory.h"

#include "runtimepkg/Dwnldftp.h"
#include "runtimepkg/HttpRpcChannel.h"
#include "runtimepkg/MsgAlertEx.h"
#include "runtimepkg/Quandor.h"

namespace runtimepkg {
namespace {

// Megabytes to bytes: 1024 becomes 1073741824. ReadSettings accepts at most 1048576, which gives
// 2^40 and fits in 64 bits.
Dwnldftp::Limits LimitsOf(const Quandor::Settings& s) {
    Dwnldftp::Limits limits;
    limits.maxArchiveBytes = s.maxArchiveMB << 20;
    limits.keepFreeBytes = s.keepFreeMB << 20;
    return limits;
}

class KalRuntimePackage : public RuntimePackage {
public:
    // The downloader gets a callback holding this, not a fixed path, so the object must stay at
    // one address, as it does behind the factory's unique_ptr.
    KalRuntimePackage(platform::Platform& os, const std::string& installDir)
        : os_(os),
          settings_(Quandor::ReadSettings(os.profile, installDir)),
          channel_(os.http, os.codec, settings_.portNote),
          downloader_({os.fs, os.http, os.crypto, os.codec, os.clock, [this] { return WorkingDirectory(); },
                       settings_.publicKeyDer, LimitsOf(settings_)}),
          notes_(settings_.notes) {}

    std::string WebURL() override { return settings_.host; }
    int WebPort() override { return settings_.port; }
    std::string WorkingDirectory() override {
        // Checked on each call, so a folder removed while the program runs is created again.
        if (!os_.fs.DirectoryExists(settings_.workingDirectory)) os_.fs.ForceDirectories(settings_.workingDirectory);
        return settings_.workingDirectory;
    }
    void GetBPLFile(const std::string& target, const std::string& archive, platform::DateTime date,
                    const std::string& firstLine) override {
        downloader_.GetBPLFile(target, archive, date, firstLine);
    }
    void ExpectBPLFiles(const std::vector<Dwnldftp::ExpectedBPLFile>& next) override {
        downloader_.ExpectBPLFiles(next);
    }
    void GetExeFile(const std::vector<std::string>& paths, const std::vector<std::string>& lines,
                    const std::string& firstLine, bool& flag) override {
        downloader_.GetExeFile(paths, lines, firstLine, flag);
    }
    std::unique_ptr<HeldArchive> GetAtuGerKal(const std::string& zipPath, const std::string& connectionText,
                                              const std::string& serverDate) override {
        // The signed stamp is digits and serverDate is regional text, so they are matched through
        // the machine's regional settings instead of by equality.
        return downloader_.GetAtuGerKal(
            zipPath, connectionText,
            [&](const std::string& stamp) { return Dwnldftp::StampReadsAs(os_.regional, stamp, serverDate); },
            serverDate);
    }
    std::string LastFailure() override { return downloader_.LastFailure(); }
    // The reference points into this object: connections made over it must not outlive the
    // package.
    RpcChannel& Channel() override { return channel_; }
    int MsgAlertEx(const std::string& text, platform::AlertType type, const std::vector<std::string>& captions, int a,
                   int b, int c) override {
        return runtimepkg::MsgAlertEx(os_.dialogs, text, type, captions, a, b, c);
    }
    // The exchange hands over the lines and leaves the list empty, so a second call returns
    // nothing.
    std::vector<std::string> TakeSettingsNotes() override { return std::exchange(notes_, {}); }

private:
    // Held by reference: the platform must outlive the package.
    platform::Platform& os_;
    // Must stay declared before channel_, downloader_ and notes_: members are initialised in
    // declaration order, and those three are built from it.
    Quandor::Settings settings_;
    HttpRpcChannel channel_;
    Dwnldftp::Downloader downloader_;
    std::vector<std::string> notes_;
};

}  // namespace

std::unique_ptr<RuntimePackage> CreateRuntimePackage(platform::Platform& os, const std::string& installDir) {
    return std::make_unique<KalRuntimePackage>(os, installDir);
}

}  // namespace runtimepkg
