/*
 * Shows an alert whose window caption follows its type and reduces the answer to two results: try
 * again or anything else.
 */
#include "runtimepkg/MsgAlertEx.h"

namespace runtimepkg {

int MsgAlertEx(platform::Dialogs& dialogs, const std::string& text, platform::AlertType type,
               const std::vector<std::string>& captions, int retryButton, int otherResult, int) {
    const char* caption = "Aviso";
    switch (type) {
        case platform::AlertType::Warning: caption = "Aviso"; break;
        case platform::AlertType::Error: caption = "Erro"; break;
        case platform::AlertType::Information: caption = "Informa\xE7\xE3o"; break;
        case platform::AlertType::Confirmation: caption = "Confirma\xE7\xE3o"; break;
    }
    // The dialog counts buttons from 0, retryButton from 1: with retryButton 1, picked 0 returns
    // 10, picked 1 or a negative answer returns otherResult.
    const int picked = dialogs.Alert(caption, text, type, captions);
    return picked >= 0 && picked + 1 == retryButton ? 10 : otherResult;
}

}  // namespace runtimepkg
