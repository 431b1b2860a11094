#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Text.h"

namespace win32 {

namespace {

std::wstring ToWide(const std::string& text, unsigned codePage) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), size, w.data(), n);
    return w;
}

std::string FromWide(const std::wstring& wide, unsigned codePage) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    // No best-fit mapping into a single-byte code page: a look-alike (a
    // typographic or full-width quote becoming '"') could change what a path
    // or a script line means. UTF-8 takes no such flag.
    const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int n = WideCharToMultiByte(codePage, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(codePage, flags, wide.data(), size, s.data(), n, nullptr, nullptr);
    return s;
}

}  // namespace

// A conversion lost something exactly when converting its result back does
// not give its input.
std::wstring ToUtf16(const std::string& text, unsigned codePage, bool* lost) {
    std::wstring w = ToWide(text, codePage);
    if (lost) *lost = FromWide(w, codePage) != text;
    return w;
}

std::string FromUtf16(const std::wstring& wide, unsigned codePage, bool* lost) {
    std::string s = FromWide(wide, codePage);
    if (lost) *lost = ToWide(s, codePage) != wide;
    return s;
}

std::wstring Widen(const std::string& ansi, bool* lost) { return ToUtf16(ansi, CP_ACP, lost); }

std::string Narrow(const std::wstring& wide, bool* lost) { return FromUtf16(wide, CP_ACP, lost); }

std::string ErrorText(std::uint32_t errorCode) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, errorCode, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    if (text.empty()) return "Error " + std::to_string(errorCode);
    return Narrow(text);
}

std::string LastErrorText() { return ErrorText(GetLastError()); }

}  // namespace win32
