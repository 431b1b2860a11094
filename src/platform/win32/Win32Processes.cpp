#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Processes.h"

#include <tlhelp32.h>

// The single-byte forms of the snapshot walk: image names in ANSI as they are.
#undef PROCESSENTRY32
#undef Process32First
#undef Process32Next

namespace win32 {

std::optional<std::vector<platform::ProcessEntry>> Processes::Snapshot() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<platform::ProcessEntry> list;
    PROCESSENTRY32 entry{};
    // The size of the single-byte record of this build (296 bytes in a
    // 32-bit program); the system refuses a smaller one.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snap, &entry); more; more = Process32Next(snap, &entry)) {
        entry.szExeFile[MAX_PATH - 1] = '\0';
        list.push_back({static_cast<std::uint32_t>(entry.th32ProcessID), entry.szExeFile});
    }
    CloseHandle(snap);
    return list;
}

bool Processes::Terminate(std::uint32_t id, std::uint32_t exitCode) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, id);
    if (!h) return false;
    const bool ok = TerminateProcess(h, exitCode) != 0;
    CloseHandle(h);
    return ok;
}

}  // namespace win32
