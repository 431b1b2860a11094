#pragma once
#include <string>
#include <vector>

#include "platform/Dialogs.h"

namespace runtimepkg {

// A modal alert with the given button captions, over the platform's dialog.
//   retryButton  the 1-based number of the button that means "try again";
//                picking it returns 10 (the phases pass 1).
//   otherResult  what any other answer returns: another button, or the
//                dialog closed without a choice (the phases pass 20).
//   helpContext  a help topic; 0 is none, and there is no help file, so it
//                is not used (the phases pass 0).
// The window's caption follows the type ("Aviso", "Erro", ...).
int MsgAlertEx(platform::Dialogs& dialogs, const std::string& text, platform::AlertType type,
               const std::vector<std::string>& captions, int retryButton, int otherResult, int helpContext);

}  // namespace runtimepkg
