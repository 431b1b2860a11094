/*
 * Names the log file after the month and appends lines to it, opening and closing the file on each
 * call so that no handle stays open between lines.
 */
#include "updater/UpdateLog.h"

#include <cstdio>

namespace updater {

std::string UpdateLogPath(const std::string& stDirBpl, platform::DateTime now) {
    const platform::DateParts today = now.Decode();
    char monthYear[8];
    // March 2025 gives "0325"; the remainders keep both fields at two digits, within the eight
    // bytes.
    std::snprintf(monthYear, sizeof monthYear, "%02d%02d", today.month % 100, today.year % 100);
    return stDirBpl + "Log_Baixa" + monthYear + ".txt";
}

void AppendUpdateLogLine(platform::FileSystem& fs, platform::Regional& regional, platform::DateTime now,
                         const std::string& stArquivoLog, const std::string& stLinha) {
    const auto mode = fs.FileExists(stArquivoLog) ? platform::WriteMode::Append : platform::WriteMode::CreateAlways;
    auto file = fs.OpenWrite(stArquivoLog, mode);
    if (stLinha == " ")
        file->Write(stLinha + "\r\n");
    else
        file->Write(platform::DateTimeToStr(regional, now) + " - " + stLinha + "\r\n");
    file->Close();
}

}  // namespace updater
