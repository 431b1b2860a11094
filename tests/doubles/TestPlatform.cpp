/*
 * Answers the updater's remote calls, downloads and alerts from hooks and queues that a test fills
 * in. Each entry point first records its arguments, then hands over to its hook if one is set, and
 * otherwise falls back to a default such as placing a small file in the memory file system. A
 * peripheral download goes further: its zip is read into memory, removed from disk, and returned
 * as a held archive that later extracts one member into place. The fixture ties these parts to an
 * updater context and reads back the log it writes.
 */
#include "TestPlatform.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "ZipBuilder.h"
#include "platform/Errors.h"
#include "platform/Zip.h"
#include "runtimepkg/Dwnldftp.h"

namespace doubles {

void ScriptedChannel::Open(const std::string&, int, const std::string& module) {
    // Recorded before the hook runs, so an open that the hook refuses by throwing still shows up
    // in the list.
    opens.push_back(module);
    if (onOpen) onOpen(module);
}

runtimepkg::Variant ScriptedChannel::Call(const std::string& host, int port, const std::string& module,
                                          const std::string& method, const std::vector<runtimepkg::Variant>& params) {
    calls.push_back({host, port, module, method, params});
    // Without a script the call fails as if the server were silent, though it has already been
    // recorded.
    if (!onCall) throw platform::NetError("No answer from the server");
    return onCall(calls.back());
}

void FakeRuntimePackage::GetBPLFile(const std::string& target, const std::string& archive, platform::DateTime date,
                                    const std::string& firstLine) {
    bplCalls.push_back({target, archive, date, firstLine});
    if (onGetBPLFile) return onGetBPLFile(bplCalls.back());
    p_.fs.AddFile(target, "package " + archive, date);
}

void FakeRuntimePackage::GetExeFile(const std::vector<std::string>& paths, const std::vector<std::string>& lines,
                                    const std::string& firstLine, bool&) {
    exeCalls.push_back({paths, lines, firstLine});
    if (onGetExeFile) return onGetExeFile(exeCalls.back());
    // Paths without ".exe" in them are recorded above but place no file.
    for (const auto& path : paths)
        if (path.find(".exe") != std::string::npos)
            p_.fs.AddFile(workingDirectory + platform::ExtractFileName(path), "program " + path);
}

namespace {

// An archive's bytes read through the reader the zip reader takes.
class StringReader : public platform::FileReader {
public:
    explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t Size() override { return bytes_.size(); }
    // Clamping to the end keeps pos_ within the bytes, so the subtraction in Read cannot wrap
    // round; a read at the end returns 0.
    void Seek(std::uint64_t offset) override { pos_ = std::min<std::size_t>(offset, bytes_.size()); }
    std::size_t Read(char* data, std::size_t size) override {
        const std::size_t n = std::min(size, bytes_.size() - pos_);
        std::copy_n(bytes_.data() + pos_, n, data);
        pos_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

// The fake package's held archive: bytes taken when it was "verified", placed
// through a new file beside the target, dated through its handle, and one move.
class FakeHeldArchive : public runtimepkg::HeldArchive {
public:
    FakeHeldArchive(TestPlatform& p, std::string bytes, std::string stamp)
        : p_(p), bytes_(std::move(bytes)), stamp_(std::move(stamp)) {}
    std::string SignedStamp() override { return stamp_; }
    runtimepkg::Placement Place(const std::string& target, platform::DateTime date) override {
        using runtimepkg::Placement;
        const std::string temp = platform::ExtractFilePath(target) + "~kalbpl_fake.tmp";
        std::unique_ptr<platform::FileStream> out;
        // Shared exit for failures once the temporary file may exist. The stream is closed first,
        // because the file cannot be deleted while it is held open exclusively.
        auto drop = [&](Placement r) {
            out.reset();
            if (p_.fs.FileExists(temp)) p_.fs.DeleteFile(temp);
            return r;
        };
        try {
            platform::ZipArchive zip(p_.fs, p_.codec, std::make_unique<StringReader>(bytes_), "held archive");
            // The member is looked up by the target's file name before anything is created, so a
            // missing member leaves no temporary file.
            const platform::ZipMember* m = zip.Find(platform::ExtractFileName(target));
            if (!m) return Placement::NotExtracted;
            try {
                out = p_.fs.CreateExclusive(temp);
            } catch (const platform::IOError&) {
                // Returns without drop: this call created no file, so whatever already has that
                // name is left alone.
                return Placement::NotPlaced;
            }
            zip.ExtractTo(*m, *out);
        } catch (const platform::ZipError&) {
            return drop(Placement::NotExtracted);
        } catch (const platform::IOError&) {
            return drop(Placement::NotPlaced);
        }
        // The date is set through the open handle before the move, so the target appears with its
        // date already on it. A failed date does not stop the placement; it only turns the answer
        // into Undated.
        const bool dated = out->SetLastWriteTime(date);
        if (!out->MoveTo(target)) return drop(Placement::NotPlaced);
        return dated ? Placement::Placed : Placement::Undated;
    }

private:
    TestPlatform& p_;
    std::string bytes_, stamp_;
};

}  // namespace

std::unique_ptr<runtimepkg::HeldArchive> FakeRuntimePackage::GetAtuGerKal(const std::string& zipPath,
                                                                          const std::string& connectionText,
                                                                          const std::string& serverDate) {
    atuCalls.push_back({zipPath, connectionText, serverDate});
    // This takes over completely: signedStamp keeps its former value and no file is touched here.
    if (downloads) return downloads(atuCalls.back());
    const auto date = p_.regional.ParseDateTime(serverDate);
    // Set before the hook runs, so that a stamp the hook writes is the one the archive receives
    // below. A server date that cannot be parsed gives an empty stamp.
    signedStamp = date ? Dwnldftp::Stamp(*date) : std::string();
    if (onGetAtuGerKal) {
        if (!onGetAtuGerKal(atuCalls.back())) return nullptr;
    } else {
        std::string member = platform::ExtractFileName(zipPath);
        // For example, A.bpl.zip becomes member A.bpl, the name Place looks for when its target is
        // A.bpl.
        member.resize(member.size() - 4);  // without ".zip"
        p_.fs.AddFile(zipPath, ZipBuilder().Add(member, PeripheralContents(member)).Bytes());
    }
    // Contents throws when the file is missing, so a hook that returns true must have left an
    // archive at zipPath.
    std::string bytes = p_.fs.Contents(zipPath);
    p_.fs.DeleteFile(zipPath);
    return std::make_unique<FakeHeldArchive>(p_, std::move(bytes), signedStamp);
}

int FakeRuntimePackage::MsgAlertEx(const std::string& text, platform::AlertType type,
                                   const std::vector<std::string>& captions, int a, int b, int c) {
    alertCalls.push_back({text, type, captions, a, b, c});
    if (alertResults.empty()) return 0;
    const int r = alertResults.front();
    alertResults.pop_front();
    return r;
}

UpdaterFixture::UpdaterFixture() {
    p.system.executablePath = "C:\\Kal\\KalBpl.exe";
    p.fs.AddFile("C:\\Kal\\KalBpl.exe", "updater");
    // Built last, so that the context's constructor already sees the executable's path and file.
    ctx = std::make_unique<updater::UpdaterContext>(p.os, pacote);
}

std::string UpdaterFixture::LogFile() const {
    const auto d = p.clock.now.Decode();
    char name[32];
    // The name follows the clock at the time of the call: June 2024 gives Log_Baixa0624.txt.
    // Moving the clock into another month makes this look for another file.
    std::snprintf(name, sizeof name, "Log_Baixa%02d%02d.txt", d.month, d.year % 100);
    const std::string path = ctx->stDirBpl + name;
    // FileExists is not const in the interface; the cast only lets this const method ask the
    // question.
    auto& fs = const_cast<MemoryFileSystem&>(p.fs);
    return fs.FileExists(path) ? p.fs.Contents(path) : std::string();
}

std::vector<std::string> UpdaterFixture::LogFileLines() const {
    std::vector<std::string> lines;
    const std::string text = LogFile();
    std::size_t start = 0;
    for (std::size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
        lines.push_back(text.substr(start, pos - start));
    // Text after the last CR LF is marked, so a missing line end shows in comparisons: "a", CR LF,
    // "b" gives "a" and "<unterminated>b". An empty log gives no lines.
    if (start != text.size()) lines.push_back("<unterminated>" + text.substr(start));
    return lines;
}

}  // namespace doubles
