#pragma once
// The program's entry, apart from the message loop that the platform runs.

namespace updater {
struct UpdaterContext;

// Runs the creation handler of the main window, and with it the whole run.
// An error that leaves it is shown in the default error box; the silent
// abort of a second instance is not.
void CreateMainWindow(UpdaterContext& ctx);

}  // namespace updater
