// Stands in for a program of the installation: records that it started
// (its own file name and its arguments, one line appended to started.txt
// beside it) and then waits, so that it can be found and terminated. It
// ends by itself after two minutes at the latest.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR args, int) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring self(path, n);
    const auto slash = self.find_last_of(L"\\/");
    const std::wstring dir = self.substr(0, slash + 1);
    const std::wstring line = self.substr(slash + 1) + L"\t" + (args ? args : L"") + L"\r\n";

    const int bytes =
        WideCharToMultiByte(CP_ACP, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, 0, line.data(), static_cast<int>(line.size()), ansi.data(), bytes, nullptr, nullptr);
    HANDLE f = CreateFileW((dir + L"started.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(f, ansi.data(), static_cast<DWORD>(ansi.size()), &written, nullptr);
        CloseHandle(f);
    }
    Sleep(120000);
    return 0;
}
