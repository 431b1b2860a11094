/*
 * Makes a uniquely named directory under the temp path on construction and deletes its whole tree
 * on destruction. Failures are not reported, so a file still open at that point can leave the
 * directory behind.
 */
#pragma once
// A scratch folder of its own for each test, removed with everything in it.
#include "platform/win32/Win32Api.h"

#include <string>

#include "platform/win32/Win32Text.h"

namespace win32test {

inline void RemoveTree(const std::wstring& dir) {
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = d.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = dir + L"\\" + name;
            // DeleteFileW fails on a read-only file, so the attributes are reset first; d still
            // holds the original ones for the directory test below.
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(h, &d));
        // The open search holds on to the directory, so it ends before RemoveDirectoryW.
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

class ScratchFolder {
public:
    ScratchFolder() {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // Tells apart folders made within one tick of GetTickCount64.
        static int counter = 0;
        path_ = win32::Narrow(temp) + "kalbpl_" + std::to_string(GetCurrentProcessId()) + "_" +
                std::to_string(GetTickCount64()) + "_" + std::to_string(++counter);
        CreateDirectoryW(win32::Widen(path_).c_str(), nullptr);
    }
    ~ScratchFolder() { RemoveTree(win32::Widen(path_)); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return path_; }  // no trailing backslash
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

}  // namespace win32test
