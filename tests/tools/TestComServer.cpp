// A COM server for the tests of the peripheral phase, installed as
// Register.dll: registering it leaves a mark in the registry, unregistering
// removes it, and both append to a history, so a test sees which came first.
// Everything lives under HKCU\Software\KalBplTests\ComServer\<its folder's name>.
#include <windows.h>

#include <string>

namespace {

HMODULE self = nullptr;

std::wstring KeyPath() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    std::wstring folder(path, n);
    folder = folder.substr(0, folder.find_last_of(L"\\/"));
    return L"Software\\KalBplTests\\ComServer\\" + folder.substr(folder.find_last_of(L"\\/") + 1);
}

HRESULT Record(bool registering) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath().c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return E_FAIL;
    wchar_t history[256] = L"";
    DWORD size = sizeof history - sizeof(wchar_t);
    if (RegQueryValueExW(key, L"History", nullptr, nullptr, reinterpret_cast<BYTE*>(history), &size) != ERROR_SUCCESS)
        history[0] = L'\0';
    std::wstring next = std::wstring(history) + (registering ? L"R" : L"U");
    RegSetValueExW(key, L"History", 0, REG_SZ, reinterpret_cast<const BYTE*>(next.c_str()),
                   static_cast<DWORD>((next.size() + 1) * sizeof(wchar_t)));
    if (registering) {
        const DWORD one = 1;
        RegSetValueExW(key, L"Registered", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    } else {
        RegDeleteValueW(key, L"Registered");
    }
    RegCloseKey(key);
    return S_OK;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) self = instance;
    return TRUE;
}

__declspec(dllexport) HRESULT __stdcall DllRegisterServer() { return Record(true); }
__declspec(dllexport) HRESULT __stdcall DllUnregisterServer() { return Record(false); }
}
