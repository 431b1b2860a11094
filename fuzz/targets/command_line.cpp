// The command-line argument: taken apart, then the whole run it asks for,
// against a server that answers nothing.
#include <cstdint>
#include <string>

#include "TestPlatform.h"
#include "updater/CreateMainWindow.h"
#include "updater/frmPrincipal.h"

using namespace updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string argument(reinterpret_cast<const char*>(data), size);
    {
        doubles::UpdaterFixture f;
        TfrmPrincipal frm(*f.ctx);
        frm.TrataParametros(argument);
    }
    doubles::UpdaterFixture f;
    f.p.system.arguments = {argument};
    // Something staged, so that mode 2 writes the script with the program named.
    f.p.fs.AddFile(f.ctx->stDirBpl + "Kal.exe", "new");
    CreateMainWindow(*f.ctx);
    return 0;
}
