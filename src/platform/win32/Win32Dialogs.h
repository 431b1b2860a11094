#pragma once
// Modal boxes owned by the main window.
#include "platform/Dialogs.h"

namespace win32 {

class MainWindow;

class Dialogs : public platform::Dialogs {
public:
    explicit Dialogs(MainWindow& owner) : owner_(owner) {}
    bool ConfirmYesNo(const std::string& text) override;
    // A dialog box of its own, with one push button per caption in order.
    int Alert(const std::string& caption, const std::string& text, platform::AlertType type,
              const std::vector<std::string>& buttons) override;
    void ShowError(const std::string& text) override;

private:
    MainWindow& owner_;
};

}  // namespace win32
