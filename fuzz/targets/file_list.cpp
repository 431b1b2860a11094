// The server file list: the reply taken apart by the shared module, then the
// same reply given to the executable and package phases as the server's
// answer to every call (downloads are recorded, not made).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "TestPlatform.h"
#include "updater/filelist.h"
#include "updater/frmBaixaBpl.h"
#include "updater/frmBaixaExe.h"

using namespace updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);

    if (filelist::EhFalha(reply)) (void)filelist::MensagemFalha(reply);
    const filelist::Retorno r = filelist::SeparaRetorno(reply);
    filelist::ListaServidor lista;
    lista.SetText(r.stLista);
    for (std::size_t i = 0; i < lista.Count(); ++i) {
        const std::string nome = lista.Nome(i);
        const std::string local = filelist::CaminhoLocal("C:\\Kal\\", nome);
        if (!local.empty() && local.rfind("C:\\Kal\\", 0) != 0) std::abort();
        const std::string valor = lista.Valor(nome);
        try {
            const platform::DateTime dt = filelist::DataServidor(valor);
            const auto p = dt.Decode();
            if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > 31) std::abort();
        } catch (const filelist::FileListError&) {}
    }

    doubles::UpdaterFixture f;
    f.p.fs.AddFile("C:\\Kal\\Kal.exe", "old", platform::DateTime::Encode({2021, 1, 1, 0, 0, 0, 0}));
    f.pacote.channel.onCall = [&](const auto&) { return runtimepkg::Variant(reply); };
    f.p.dialogs.confirmAnswers = {true, false, true};
    f.pacote.alertResults = {0};
    AtualizaExe(*f.ctx);
    AtualizaBpl(*f.ctx);
    return 0;
}
