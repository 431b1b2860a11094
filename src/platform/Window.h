#pragma once
// The main window frmPrincipal and the application around it.
#include <string>

namespace platform {

class MainWindow {
public:
    virtual ~MainWindow() = default;
    virtual void Show() = 0;
    virtual void AppendLogLine(const std::string& line) = 0;  // menLog, repainted
    virtual void SetProgressMax(int max) = 0;                 // prbDownload
    virtual void SetProgressPosition(int position) = 0;
    virtual int ProgressPosition() = 0;
    virtual void SetFileCaption(const std::string& caption) = 0;          // lblArq
    virtual void SetFinalMessageCaption(const std::string& caption) = 0;  // lblMensagemFinal
    virtual void EnableExitTimer() = 0;                                   // timCloseKalBpl
    // WM_CLOSE, both parameters 0, posted to the application's own window.
    virtual void PostCloseRequest() = 0;
    // Ends the message loop and with it the program (the exit timer's event).
    virtual void TerminateApplication() = 0;
};

}  // namespace platform
