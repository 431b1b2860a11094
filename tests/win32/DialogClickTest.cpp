// The alert and the confirmation box answered from another process, as a
// person would: the clickbutton helper finds the dialog on the screen by its
// caption, its owner and this process, and clicks a button by its caption.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Win32TestSupport.h"

#include <commctrl.h>

#include "platform/win32/Win32Dialogs.h"
#include "platform/win32/Win32Window.h"
#include "runtimepkg/MsgAlertEx.h"

namespace {

// Path of the running test program. It serves both to find the helper and to tell the helper which
// process owns the dialog.
std::wstring ModulePath() {
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    return std::wstring(path, n);
}

// The helpers are built beside this program: build\win\tests\tools.
std::wstring ToolPath(const std::wstring& exe) {
    // Two levels are cut: from tests\a\t.exe the first cut leaves tests\a and the second leaves
    // tests, to which \tools and the helper's name are added.
    const std::wstring self = ModulePath();
    std::wstring dir = self.substr(0, self.find_last_of(L"\\/"));
    dir = dir.substr(0, dir.find_last_of(L"\\/"));
    return dir + L"\\tools\\" + exe;
}

// ANSI text as the helper prints it.
std::string Utf8(const std::string& ansi) {
    const std::wstring w = win32::Widen(ansi);
    // The first call only measures. The length is passed explicitly, so n counts no terminator and
    // the string gets exactly the converted bytes.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// For one command line argument. The text must hold no quotation mark and must not end in a
// backslash, since neither is escaped here.
std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

// The helper program running beside the dialog. Should it not answer, the
// watchdog dismisses the dialog after the helper has ended, so a failing
// helper fails the test instead of leaving it waiting on a modal box.
class Clicker {
public:
    // Must be built before the dialog opens, because a modal box holds the calling thread until it
    // is answered. On a failure the reason goes to error_ and no thread is started, so callers
    // check Error() first.
    Clicker(HWND owner, const std::string& caption, const std::string& button) : owner_(owner) {
        const std::wstring tool = ToolPath(L"clickbutton.exe");
        if (GetFileAttributesW(tool.c_str()) == INVALID_FILE_ATTRIBUTES) {
            error_ = "no helper at " + win32::Narrow(tool);
            return;
        }
        std::wstring cmd = Quoted(tool) + L" --timeout 30 --process " + Quoted(ModulePath()) + L" --caption " +
                           Quoted(win32::Widen(caption)) + L" --owner " +
                           Quoted(win32::Widen(win32::MainWindow::kCaption)) + L" --button " +
                           Quoted(win32::Widen(button));
        // Handles made with these attributes can be inherited, which the helper needs to write
        // into the pipe.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&read_, &write, &sa, 0)) {
            error_ = "CreatePipe failed";
            return;
        }
        // The reading end is withdrawn from inheritance, so the helper receives only the writing
        // end.
        SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = write;
        si.hStdError = write;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        const BOOL started =
            CreateProcessW(tool.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_);
        // Our copy of the writing end has to go: ReadFile reports the end of the pipe only when no
        // writer is left, and the reader thread would otherwise never finish.
        CloseHandle(write);
        if (!started) {
            error_ = "CreateProcess failed: " + std::to_string(GetLastError());
            return;
        }
        // A manual-reset event stays set, so the watchdog sees the answer even if it starts
        // waiting afterwards.
        answered_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The pipe is drained as the helper writes, so it never blocks on it.
        reader_ = std::thread([this] {
            char buf[512];
            DWORD n = 0;
            while (ReadFile(read_, buf, sizeof buf, &n, nullptr) && n > 0) output_.append(buf, n);
        });
        watchdog_ = std::thread([this] {
            // Up to 60 seconds for the helper to end, then 5 more for the test to report that the
            // dialog returned. Only when both have passed without that report is the box
            // dismissed.
            WaitForSingleObject(pi_.hProcess, 60000);
            if (WaitForSingleObject(answered_, 5000) != WAIT_TIMEOUT) return;
            rescued_ = true;
            if (HWND dlg = OwnedDialog()) {
                // A Yes/No message box has no cancel and ignores WM_CLOSE, so its No button is
                // clicked instead. Messages are posted, not sent, so this thread does not wait for
                // the dialog's.
                if (HWND no = GetDlgItem(dlg, IDNO))
                    PostMessageW(no, BM_CLICK, 0, 0);
                else
                    PostMessageW(dlg, WM_CLOSE, 0, 0);
            }
        });
    }

    // Finish runs first because the threads use these handles, and destroying a thread that was
    // not joined ends the program.
    ~Clicker() {
        Finish();
        if (read_) CloseHandle(read_);
        if (answered_) CloseHandle(answered_);
        if (pi_.hProcess) {
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
    }

    // Once the dialog has returned: waits for the helper and takes its
    // exit code and output ("caption=", "text=", "button=" lines).
    void Finish() {
        // Does nothing on a second call, nor when the helper never started and there is nothing to
        // wait for.
        if (finished_ || !error_.empty()) return;
        finished_ = true;
        // Set before the wait below, so the watchdog stands down while the helper is still
        // finishing.
        SetEvent(answered_);
        if (WaitForSingleObject(pi_.hProcess, 60000) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(pi_.hProcess, &code);
            exitCode_ = static_cast<int>(code);
        } else {
            // exitCode_ stays at -1 here, so the test's check for 0 fails. Ending the process also
            // closes its end of the pipe and releases the reader.
            TerminateProcess(pi_.hProcess, 99);
        }
        watchdog_.join();
        // After this join nobody writes to output_ any more. Output() is therefore read only after
        // Finish.
        reader_.join();
    }

    const std::string& Error() const { return error_; }
    int ExitCode() const { return exitCode_; }
    bool Rescued() const { return rescued_; }
    // Carriage returns are dropped so that expected texts can be written with plain \n.
    std::string Output() const {
        std::string out = output_;
        std::erase(out, '\r');
        return out;
    }

private:
    // Looks through the top-level windows for one that has our owner and the system's dialog
    // class, #32770. Null means the box is no longer, or not yet, there.
    HWND OwnedDialog() const {
        struct Find {
            HWND owner, found = nullptr;
        } f{owner_};
        EnumWindows(
            [](HWND h, LPARAM lp) -> BOOL {
                // The callback can capture nothing, so owner and result travel through the LPARAM.
                auto* f = reinterpret_cast<Find*>(lp);
                wchar_t cls[32];
                GetClassNameW(h, cls, 32);
                if (GetWindow(h, GW_OWNER) != f->owner || std::wstring(cls) != L"#32770") return TRUE;
                f->found = h;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&f));
        return f.found;
    }

    HWND owner_;
    std::string error_, output_;
    PROCESS_INFORMATION pi_{};
    HANDLE read_ = nullptr, answered_ = nullptr;
    std::thread reader_, watchdog_;
    // Atomic because the watchdog sets it while the test thread may read it.
    std::atomic<bool> rescued_{false};
    bool finished_ = false;
    int exitCode_ = -1;
};

// Gives each test a real, visible main window to own the boxes. The members are built in the order
// app, window, dialogs, each from the one before.
class DialogClickTest : public ::testing::Test {
protected:
    void SetUp() override {
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&icc);
        app.Create();
        window.Create();
        window.Show();
    }

    win32::Application app{GetModuleHandleW(nullptr)};
    win32::MainWindow window{app};
    win32::Dialogs dialogs{window};
};

struct AlertCase {
    const char* name;
    platform::AlertType type;
    std::string caption;  // what the box's title bar reads
    std::string click;
    int expected;
};

// Makes googletest print the case name in messages instead of the raw bytes of the struct.
void PrintTo(const AlertCase& c, std::ostream* os) { *os << c.name; }

class MsgAlertExClickTest : public DialogClickTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(MsgAlertExClickTest, ReturnsTenForTheFirstButtonOnly) {
    const AlertCase& c = GetParam();
    Clicker clicker(window.Handle(), c.caption, c.click);
    // Has to stop the test here: without a helper there is no watchdog either, and the box would
    // wait forever.
    ASSERT_EQ(clicker.Error(), "");
    const int result =
        runtimepkg::MsgAlertEx(dialogs, "Servidor fora do ar", c.type, {"Tentar novamente", "Cancelar"}, 1, 20, 0);
    clicker.Finish();
    EXPECT_FALSE(clicker.Rescued()) << "the helper did not answer the box:\n" << clicker.Output();
    EXPECT_EQ(clicker.ExitCode(), 0) << clicker.Output();
    EXPECT_EQ(result, c.expected);
    // The helper prints UTF-8, so the ANSI caption is converted; the remaining lines are plain
    // ASCII. Both buttons are listed whichever was clicked.
    EXPECT_EQ(clicker.Output(), Utf8("caption=" + c.caption + "\n") +
                                    "text=Servidor fora do ar\nbutton=Tentar novamente\nbutton=Cancelar\n");
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, MsgAlertExClickTest,
    ::testing::Values(AlertCase{"retry", platform::AlertType::Error, "Erro", "Tentar novamente", 10},
                      AlertCase{"cancel", platform::AlertType::Error, "Erro", "Cancelar", 20},
                      AlertCase{"warningRetry", platform::AlertType::Warning, "Aviso", "Tentar novamente", 10},
                      AlertCase{"informationCancel", platform::AlertType::Information, "Informa\xE7\xE3o", "Cancelar",
                                20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogClickTest, ConfirmationAnswersYesAndNo) {
    const std::string question = "Deseja atualizar os execut\xE1veis?";
    struct Case {
        std::string click;
        bool expected;
    } cases[] = {{"Sim", true}, {"N\xE3o", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.click);
        Clicker clicker(window.Handle(), win32::Application::kTitle, c.click);
        ASSERT_EQ(clicker.Error(), "");
        // Blocks until the helper or the watchdog has answered the box.
        const bool answer = dialogs.ConfirmYesNo(question);
        clicker.Finish();
        EXPECT_FALSE(clicker.Rescued()) << "the helper did not answer the box:\n" << clicker.Output();
        EXPECT_EQ(clicker.ExitCode(), 0) << clicker.Output();
        EXPECT_EQ(answer, c.expected);
        const std::string output = clicker.Output();
        EXPECT_NE(output.find("caption=KalBpl\n"), std::string::npos) << output;
        EXPECT_NE(output.find(Utf8("text=" + question + "\n")), std::string::npos) << output;
    }
}

}  // namespace
