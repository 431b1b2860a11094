/*
 * Turns the server's reply into data that can be compared with local files. The remote result
 * becomes text, the failure form is told apart, and a list reply is split into first line, entries
 * and confirmation. ListaServidor then breaks the entries into lines of a name, "=" and a stamp.
 * Server stamps and local write times both end as DateTime values, which is what lets MaisNovo
 * compare them.
 */
#include "updater/filelist.h"

#include <algorithm>

#include "platform/Text.h"

namespace updater::filelist {
namespace {

// A field of the stamp: decimal digits only (no sign, no blank, no "$").
int Campo(const std::string& stData, std::size_t from, std::size_t count) {
    // The caller has checked the length, so the index stays inside the text; with at most four
    // digits the sum cannot overflow. "07" gives 0, then 0 * 10 + 7 = 7.
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        const char c = stData[i];
        if (c < '0' || c > '9')
            throw FileListError("'" + stData.substr(from, count) + "' is not a valid integer value");
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string TextoRetorno(const runtimepkg::Variant& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::string();
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return v.dump();
    throw FileListError("Invalid variant type conversion");
}

// A reply shorter than six characters is compared as far as it goes and so is simply no failure.
bool EhFalha(const std::string& stRetorno) { return stRetorno.compare(0, 6, "EXCEPT") == 0; }

std::string MensagemFalha(const std::string& stRetorno) {
    // The seventh character is skipped whatever it is: "EXCEPT&abc" gives "abc", and a bare
    // "EXCEPT" gives "".
    return stRetorno.size() > 7 ? stRetorno.substr(7) : std::string();
}

Retorno SeparaRetorno(std::string stRetorno) {
    Retorno r;
    // The first line is cut off before the "&" is looked for, so an "&" inside it cannot end the
    // list. "H", CR LF, "A.zip=20240105103000&1" gives "H", the one entry and "1". Without an "&"
    // the list stays empty and the whole rest becomes stConfirma.
    if (const auto crlf = stRetorno.find("\r\n"); crlf != std::string::npos) {
        r.stPrimeiraLinha = stRetorno.substr(0, crlf);
        stRetorno.erase(0, crlf + 2);
    }
    if (const auto amp = stRetorno.find('&'); amp != std::string::npos) {
        r.stLista = stRetorno.substr(0, amp);
        stRetorno.erase(0, amp + 1);
    }
    r.stConfirma = stRetorno.empty() ? "0" : stRetorno;
    return r;
}

platform::DateTime DataServidor(const std::string& stData) {
    if (stData.size() < 14) throw FileListError("'" + stData + "' is not a valid date stamp");
    platform::DateParts p;
    p.year = Campo(stData, 0, 4);
    p.month = Campo(stData, 4, 2);
    p.day = Campo(stData, 6, 2);
    p.hour = Campo(stData, 8, 2);
    p.minute = Campo(stData, 10, 2);
    p.second = Campo(stData, 12, 2);
    p.millisecond = 0;
    const auto d = platform::DateTime::TryEncode(p);
    if (!d) throw FileListError("'" + stData.substr(0, 14) + "' is not a valid date and time");
    return *d;
}

std::optional<platform::DateTime> DataLocal(platform::FileSystem& fs, const std::string& stArquivo) {
    if (stArquivo.empty() || !fs.FileExists(stArquivo)) return std::nullopt;
    const auto written = fs.LastWriteTime(stArquivo);
    if (!written) return std::nullopt;
    platform::DateParts p = written->Decode();
    if (p.year < 1980 || p.year > 2107) return std::nullopt;
    // 10:15:37 becomes 10:15:36.
    p.second -= p.second % 2;
    p.millisecond = 0;
    return platform::DateTime::TryEncode(p);
}

std::string CaminhoLocal(const std::string& stDirSistema, const std::string& stNomeZip) {
    const std::string path = stDirSistema + stNomeZip;
    // Only the search uses the upper-case copy; the result is cut from the original, so the name
    // keeps its letter case. "x.bpl.ZIP" ends as "x.bpl".
    const std::string upper = platform::AsciiUpper(path);
    const auto zip = upper.find(".ZIP");
    return zip == std::string::npos ? std::string() : path.substr(0, zip);
}

void ListaServidor::SetText(const std::string& text) {
    linhas_.clear();
    // Without a NUL, find gives npos, the largest value, and the minimum is the text's size.
    const std::size_t end = std::min(text.find('\0'), text.size());
    std::size_t i = 0;
    while (i < end) {
        std::size_t j = i;
        while (j < end && text[j] != '\r' && text[j] != '\n') ++j;
        linhas_.push_back(text.substr(i, j - i));
        // CR and then LF are consumed together as one break, while two breaks in a row leave an
        // empty line in the list.
        if (j < end && text[j] == '\r') ++j;
        if (j < end && text[j] == '\n') ++j;
        i = j;
    }
}

std::string ListaServidor::Nome(std::size_t i) const {
    const std::string& linha = linhas_.at(i);
    const auto eq = linha.find('=');
    return eq == std::string::npos ? std::string() : linha.substr(0, eq);
}

std::string ListaServidor::Valor(const std::string& stNome) const {
    // The search starts at the top, so of two lines with the same name the first one's value wins.
    for (const auto& linha : linhas_) {
        const auto eq = linha.find('=');
        if (eq != std::string::npos && platform::SameTextAnsi(linha.substr(0, eq), stNome)) return linha.substr(eq + 1);
    }
    return std::string();
}

}  // namespace updater::filelist
