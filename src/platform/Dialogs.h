#pragma once
// Modal boxes over the main window.
#include <string>
#include <vector>

namespace platform {

enum class AlertType { Warning, Error, Information, Confirmation };

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Modal box with the confirmation icon and the buttons Yes and No.
    virtual bool ConfirmYesNo(const std::string& text) = 0;
    // Modal alert with the given button captions; the 0-based index of the
    // button picked, or -1 when the dialog was closed without a choice.
    virtual int Alert(const std::string& caption, const std::string& text, AlertType type,
                      const std::vector<std::string>& buttons) = 0;
    // The default error report: a message box with the error's text.
    virtual void ShowError(const std::string& text) = 0;
};

}  // namespace platform
