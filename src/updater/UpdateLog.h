#pragma once
// The monthly update log's file and line form, shared by the updater and its
// companion ChangeExe.exe, which writes into the same file.
#include <string>

#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Regional.h"

namespace updater {

// stDirBpl + "Log_Baixa" + MMYY + ".txt" for the month of now.
std::string UpdateLogPath(const std::string& stDirBpl, platform::DateTime now);

// Appends one line to the log file (creating it), ended by CR LF: the date
// and time, " - " and the text; a line of exactly one blank goes in bare.
// Throws IOError when the file cannot be written.
void AppendUpdateLogLine(platform::FileSystem& fs, platform::Regional& regional, platform::DateTime now,
                         const std::string& stArquivoLog, const std::string& stLinha);

}  // namespace updater
