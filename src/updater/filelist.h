#pragma once
// The server file list that the executable and package phases ask for: the
// reply's pieces, the entry list, the stamps and the local dates they are
// compared with.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "runtimepkg/Variant.h"

namespace updater::filelist {

// A reply that the server marks as failed, or a stamp that does not convert.
class FileListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Retorno {
    std::string stPrimeiraLinha;  // handed on to the download functions unread
    std::string stLista;          // the entries, one a line
    std::string stConfirma;       // "0": no confirmation needed
};

// The remote result as text: strings as they are, null as "", numbers in
// decimal. Anything else is a reply of the wrong shape and raises.
std::string TextoRetorno(const runtimepkg::Variant& v);

// The failure form: the first six characters are "EXCEPT" (upper case).
bool EhFalha(const std::string& stRetorno);
// The server's message of a failure-form reply: from the eighth character on.
std::string MensagemFalha(const std::string& stRetorno);

// Takes a reply in list form apart.
Retorno SeparaRetorno(std::string stRetorno);

// "YYYYMMDDhhmmss", anything after the 14th character ignored. Raises
// FileListError for a short stamp, a non-digit in a field or an impossible
// date or time.
platform::DateTime DataServidor(const std::string& stData);

// The local file's last-write time in the two-second form of the MS-DOS file
// date (odd seconds lowered, milliseconds dropped). Empty for a missing file,
// a folder or a year outside 1980..2107.
std::optional<platform::DateTime> DataLocal(platform::FileSystem& fs, const std::string& stArquivo);

// stDirSistema + the entry's name, cut at the first ".zip" (any letter case)
// of that whole path; "" when there is none.
std::string CaminhoLocal(const std::string& stDirSistema, const std::string& stNomeZip);

// An entry is newer only when its stamp is strictly later than the local date.
inline bool MaisNovo(platform::DateTime dtServidor, platform::DateTime dtLocal) { return dtServidor > dtLocal; }

// The entries of a reply, in the server's order. Lines end at CR LF, a lone CR
// or a lone LF; a break at the very end adds no line; a NUL ends the text.
class ListaServidor {
public:
    void SetText(const std::string& text);
    void Clear() { linhas_.clear(); }
    std::size_t Count() const { return linhas_.size(); }
    const std::string& Linha(std::size_t i) const { return linhas_.at(i); }
    // The text before the line's first "=", or "" when it has none.
    std::string Nome(std::size_t i) const;
    // The text after the first "=" of the first line whose name equals
    // stNome without regard to letter case; "" when no line has that name.
    std::string Valor(const std::string& stNome) const;

private:
    std::vector<std::string> linhas_;
};

}  // namespace updater::filelist
