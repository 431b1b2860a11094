#pragma once
// What the updater needs of the product's shared runtime package: settings,
// downloads, the connection transport and the alert. The phases reach it
// only through this interface.
#include <memory>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Dialogs.h"
#include "runtimepkg/ExpectedBPLFile.h"
#include "runtimepkg/HeldArchive.h"
#include "runtimepkg/TNetConnection.h"

namespace runtimepkg {

class RuntimePackage {
public:
    virtual ~RuntimePackage() = default;

    // Quandor
    virtual std::string WebURL() = 0;
    virtual int WebPort() = 0;
    virtual std::string WorkingDirectory() = 0;  // ends with '\'

    // Dwnldftp; GetBPLFile and GetExeFile raise on any failure.
    virtual void GetBPLFile(const std::string& target, const std::string& archive, platform::DateTime date,
                            const std::string& firstLine) = 0;
    // The GetBPLFile calls that come next, in their order, so that the next
    // archive is received while one is placed and logged; an empty list
    // drops what was received ahead. Only a hint: any call may still come.
    virtual void ExpectBPLFiles(const std::vector<Dwnldftp::ExpectedBPLFile>& next) = 0;
    virtual void GetExeFile(const std::vector<std::string>& paths, const std::vector<std::string>& lines,
                            const std::string& firstLine, bool& flag) = 0;
    // Fetches the archive named like zipPath's file name and holds it, proven,
    // for its placement; null on any failure. serverDate: the server's date of
    // the file as regional text; the archive must be signed with that moment,
    // so an older archive is never replayed.
    virtual std::unique_ptr<HeldArchive> GetAtuGerKal(const std::string& zipPath, const std::string& connectionText,
                                                      const std::string& serverDate) = 0;
    // Why the last GetAtuGerKal returned null, for the log; empty after a success.
    virtual std::string LastFailure() = 0;

    // The transport of every TNetConnection the phases create.
    virtual RpcChannel& Channel() = 0;

    // A modal alert; 10 means the user asks to try again.
    virtual int MsgAlertEx(const std::string& text, platform::AlertType type, const std::vector<std::string>& captions,
                           int a, int b, int c) = 0;

    // Settings of _dll.ini that were malformed and fell back to their
    // defaults, one line each; given once, then empty. A caller that keeps a
    // log writes them there.
    virtual std::vector<std::string> TakeSettingsNotes() { return {}; }
};

}  // namespace runtimepkg
