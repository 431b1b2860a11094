/*
 * Runs the real main window and its dialog boxes and checks them through Win32 messages, so a
 * desktop session is needed. The fixture creates the application object and then the window; some
 * tests use that window, others build fresh ones on the same application object. A modal call
 * blocks the test's thread, so a DialogActor on a second thread finds the box by its owner and
 * answers it. Its destructor joins that thread, which is why results are read only after the
 * actor's scope has closed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Win32TestSupport.h"

#include <commctrl.h>

#include "platform/win32/Win32Dialogs.h"
#include "platform/win32/Win32Window.h"

namespace {

std::wstring TextOf(HWND hwnd) {
    // One character more than the length, for the terminator GetWindowTextW writes; the resize
    // then cuts it off. "Arquivo" gets a buffer of 8 and ends up with size 7, and an empty control
    // gives an empty string.
    std::wstring s(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    s.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, s.data(), static_cast<int>(s.size()))));
    return s;
}

RECT RectIn(HWND control, HWND parent) {
    RECT rc;
    GetWindowRect(control, &rc);
    // A RECT is laid out as two POINTs, so a count of 2 converts both corners from screen to the
    // parent's client coordinates.
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

// Waits on another thread for a dialog box owned by owner and acts on it.
class DialogActor {
public:
    // Looks for the box about every 50 ms for up to ten seconds, then gives up without calling
    // act. act runs on this second thread, so whatever it captures by reference must outlive the
    // actor and be read only after the join.
    DialogActor(HWND owner, std::function<void(HWND)> act)
        : thread_([owner, act] {
              const ULONGLONG deadline = GetTickCount64() + 10000;
              while (GetTickCount64() < deadline) {
                  struct Find {
                      HWND owner, found = nullptr;
                  } f{owner};
                  // The callback captures nothing, as a plain function pointer is needed, so the
                  // search state travels through the LPARAM. #32770 is the system's window class
                  // for dialog boxes; returning FALSE ends the enumeration at the first match.
                  EnumWindows(
                      [](HWND h, LPARAM lp) -> BOOL {
                          auto* f = reinterpret_cast<Find*>(lp);
                          wchar_t cls[32];
                          GetClassNameW(h, cls, 32);
                          if (GetWindow(h, GW_OWNER) == f->owner && IsWindowVisible(h) &&
                              std::wstring(cls) == L"#32770") {
                              f->found = h;
                              return FALSE;
                          }
                          return TRUE;
                      },
                      reinterpret_cast<LPARAM>(&f));
                  if (f.found) {
                      Sleep(100);
                      act(f.found);
                      return;
                  }
                  Sleep(50);
              }
          }) {}
    // Blocks until act has returned or the deadline has passed. Tests put the actor and the modal
    // call in an inner block so that this happens before they look at the results.
    ~DialogActor() { thread_.join(); }

private:
    std::thread thread_;
};

// Returns the first button whose caption matches exactly, or nullptr if there is none. Called from
// an actor's thread, TextOf sends messages to the thread that owns the dialog, so that thread has
// to be running its message loop.
HWND ButtonCaptioned(HWND dlg, const std::wstring& caption) {
    struct Find {
        std::wstring caption;
        HWND found = nullptr;
    } f{caption};
    EnumChildWindows(
        dlg,
        [](HWND h, LPARAM lp) -> BOOL {
            auto* f = reinterpret_cast<Find*>(lp);
            wchar_t cls[32];
            GetClassNameW(h, cls, 32);
            if (_wcsicmp(cls, L"Button") == 0 && TextOf(h) == f->caption) {
                f->found = h;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&f));
    return f.found;
}

// The members refer to one another, window to app and dialogs to window, so their declaration
// order matters: they are built in that order and destroyed in reverse. SetUp registers the common
// control classes before the window that uses a progress bar is created.
class Win32WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&icc);
        app.Create();
        window.Create();
    }

    win32::Application app{GetModuleHandleW(nullptr)};
    win32::MainWindow window{app};
    win32::Dialogs dialogs{window};
};

TEST_F(Win32WindowTest, LayoutOfTheMainWindow) {
    window.Show();
    HWND form = window.Handle();
    EXPECT_EQ(TextOf(form), win32::Widen(win32::MainWindow::kCaption));
    // The 13 characters are the eleven letters of the word and a space on either side.
    EXPECT_EQ(TextOf(form).substr(0, 13), L" Atualiza\u00E7\u00E3o ");
    EXPECT_NE(TextOf(form).find(L"Bpl\u00B4s"), std::wstring::npos);

    RECT rc;
    GetWindowRect(form, &rc);
    EXPECT_EQ(rc.right - rc.left, 625);
    EXPECT_EQ(rc.bottom - rc.top, 285);
    // The tolerance of 1 absorbs integer halving. On a screen 1920 wide, a 625 wide window may sit
    // at 647 to 1272; the sum 1919 halves to 959, against 960 for the screen.
    EXPECT_LE(std::abs((rc.left + rc.right) / 2 - GetSystemMetrics(SM_CXSCREEN) / 2), 1);
    EXPECT_LE(std::abs((rc.top + rc.bottom) / 2 - GetSystemMetrics(SM_CYSCREEN) / 2), 1);

    RECT client;
    GetClientRect(form, &client);
    // The panel takes the bottom 72 pixels over the full client width, and the log must end
    // exactly where the panel begins, with no gap or overlap.
    const RECT panel = RectIn(window.panProgresso(), form);
    EXPECT_EQ(panel.bottom, client.bottom);
    EXPECT_EQ(panel.bottom - panel.top, 72);
    EXPECT_EQ(panel.right - panel.left, client.right);
    const RECT log = RectIn(window.menLog(), form);
    EXPECT_EQ(log.top, 0);
    EXPECT_EQ(log.bottom, panel.top);
    EXPECT_EQ(log.right, client.right);
    const LONG_PTR logStyle = GetWindowLongPtrW(window.menLog(), GWL_STYLE);
    EXPECT_TRUE(logStyle & ES_READONLY);
    EXPECT_TRUE(logStyle & ES_MULTILINE);
    EXPECT_TRUE(logStyle & WS_VSCROLL);
    EXPECT_EQ(TextOf(window.menLog()), L"");

    const RECT bar = RectIn(window.prbDownload(), window.panProgresso());
    EXPECT_EQ(bar.right - bar.left, 606);
    EXPECT_EQ(bar.bottom - bar.top, 16);
    PBRANGE range{};
    SendMessageW(window.prbDownload(), PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 162);
    EXPECT_EQ(window.ProgressPosition(), 0);
    const RECT progress = RectIn(window.lblProgresso(), window.panProgresso());
    EXPECT_LT(progress.bottom, bar.top + 1);
    const RECT file = RectIn(window.lblArq(), window.panProgresso());
    EXPECT_GE(file.top, bar.bottom);

    EXPECT_EQ(TextOf(window.lblProgresso()), L"Progresso da Atualiza\u00E7\u00E3o");
    EXPECT_EQ(TextOf(window.lblArq()), L"Arquivo");
    EXPECT_EQ(TextOf(window.lblQuantArq()), L"0 de 0");
    // The whole window is 625 wide, so a label starting at 683 lies past the panel's right edge.
    EXPECT_EQ(RectIn(window.lblQuantArq(), window.panProgresso()).left, 683);
    EXPECT_GT(683, panel.right - panel.left);  // never seen
    EXPECT_EQ(TextOf(window.lblMensagemFinal()), L"Realizando download dos arquivos");
    // IsWindowVisible is also false for a child of a hidden window, so this check says something
    // about the label only because Show was called above.
    EXPECT_FALSE(IsWindowVisible(window.lblMensagemFinal()));

    LOGFONTW lf{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(window.lblProgresso(), WM_GETFONT, 0, 0)), sizeof lf, &lf);
    EXPECT_EQ(std::wstring(lf.lfFaceName), L"Arial");
    EXPECT_EQ(lf.lfWeight, FW_BOLD);
    // A negative lfHeight gives the character height without internal leading. At 96 DPI, 10
    // points are 10 * 96 / 72 = 13.3, hence -13, and 8 points are 10.7, hence the -11 below.
    EXPECT_EQ(lf.lfHeight, -13);
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(window.menLog(), WM_GETFONT, 0, 0)), sizeof lf, &lf);
    EXPECT_EQ(std::wstring(lf.lfFaceName), L"MS Sans Serif");
    EXPECT_EQ(lf.lfHeight, -11);
}

TEST_F(Win32WindowTest, LogLinesAreAppendedOneByOne) {
    window.Show();
    // The window takes narrow text with one byte per accented letter, and byte E1 must come out as
    // U+00E1. A hex escape swallows any hex digits that follow it; here the v ends it.
    window.AppendLogLine("17/06/2024 10:05:33 - Iniciando Execut\xE1vel");
    EXPECT_EQ(TextOf(window.menLog()), L"17/06/2024 10:05:33 - Iniciando Execut\u00E1vel");
    window.AppendLogLine("17/06/2024 10:05:33 -  ");
    window.AppendLogLine("");
    window.AppendLogLine("fim");
    // The line break goes in front of each line but the first, so the text has no trailing break.
    // The empty line still counts, which makes four lines in all.
    EXPECT_EQ(TextOf(window.menLog()),
              L"17/06/2024 10:05:33 - Iniciando Execut\u00E1vel\r\n17/06/2024 10:05:33 -  \r\n\r\nfim");
    EXPECT_EQ(SendMessageW(window.menLog(), EM_GETLINECOUNT, 0, 0), 4);
}

TEST_F(Win32WindowTest, ManyLinesGoBeyondTheDefaultLimitOfAnEditBox) {
    window.Show();
    // 1000 lines of 40 characters plus 999 two-character breaks make 41,998, above an edit
    // control's default limit of 32,767. If that limit still held, the later lines would be
    // missing.
    const std::string line(40, 'x');
    for (int i = 0; i < 1000; ++i) window.AppendLogLine(line);
    EXPECT_EQ(SendMessageW(window.menLog(), EM_GETLINECOUNT, 0, 0), 1000);
    EXPECT_EQ(GetWindowTextLengthW(window.menLog()), 1000 * 40 + 999 * 2);
    // Appended while hidden by its style bit: shown again, scrolled to the
    // last line, its scroll bar where the text is.
    EXPECT_TRUE(IsWindowVisible(window.menLog()));
    const LRESULT first = SendMessageW(window.menLog(), EM_GETFIRSTVISIBLELINE, 0, 0);
    RECT rc;
    GetClientRect(window.menLog(), &rc);
    const LRESULT bottom = SendMessageW(window.menLog(), EM_CHARFROMPOS, 0, MAKELPARAM(2, rc.bottom - 2));
    EXPECT_GT(first, 900);
    EXPECT_EQ(HIWORD(bottom), 999);
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_POS | SIF_RANGE;
    ASSERT_TRUE(GetScrollInfo(window.menLog(), SB_VERT, &si));
    // A multiline edit scrolls by lines, so the thumb position must equal the first visible line,
    // and the range must end at the last line's index, 999.
    EXPECT_EQ(si.nPos, first);
    EXPECT_EQ(si.nMax, 999);
}

// What changes between two paints (log lines, the bar's position, the file
// label) waits and goes into the controls at once; by the time a person can
// look (a paint, a wait, a dialog) they show exactly what the run last put
// there: the log's lines, none lost, none doubled, in their order.
struct Seen {
    std::wstring pane, file;
    int position;
    bool operator==(const Seen& o) const { return pane == o.pane && file == o.file && position == o.position; }
};

// GoogleTest picks this up by argument-dependent lookup when a comparison of Seen fails. Printing
// lengths keeps thousands of characters of log text out of the message.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.pane.size() << " characters in the pane, file label of " << s.file.size() << ", position " << s.position;
}

TEST_F(Win32WindowTest, BatchedChangesReachTheWindowExactly) {
    // The first line is empty, so the second must still get its line break although the pane holds
    // no text by then.
    std::vector<std::string> lines = {"", "17/06/2024 10:05:33 - Iniciando Execut\xE1vel", "", "x"};
    // Lengths run from 0 to 69 and letters from a to z, over and over, so neighbouring lines
    // differ and a swap or a loss changes the text. i = 75 gives five x's, while 0, 70 and 140
    // give empty lines.
    for (int i = 0; i < 300; ++i)
        lines.push_back(std::string(static_cast<std::size_t>(i % 70), static_cast<char>('a' + i % 26)));
    lines.push_back("fim");
    std::wstring expectedPane;
    for (std::size_t i = 0; i < lines.size(); ++i) expectedPane += (i ? L"\r\n" : L"") + win32::Widen(lines[i]);
    // 4 + 300 + 1 lines make 305, so last is 304: the final label is PKG_304.bpl and the bar ends
    // at 304, its top.
    const int last = static_cast<int>(lines.size()) - 1;
    const Seen expected{expectedPane, L"PKG_" + std::to_wstring(last) + L".bpl", last};

    // Keeps the raw handles because asking the window for them again through its accessors brings
    // the waiting changes in, as the third case expects.
    struct Controls {
        HWND pane, file, bar;
        Seen Read() const {
            return {TextOf(pane), TextOf(file), static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0))};
        }
    };
    struct Case {
        const char* moment;
        // The controls at that moment, read without taking in what waits.
        std::function<Seen(win32::MainWindow&, win32::Dialogs&, const Controls&)> look;
    } cases[] = {
        {"before a wait",
         [](win32::MainWindow& w, win32::Dialogs&, const Controls& c) {
             w.PaintNow();
             return c.Read();
         }},
        {"while a dialog is up",
         [](win32::MainWindow& w, win32::Dialogs& d, const Controls& c) {
             Seen seen{};
             {
                 // Read runs on the actor's thread while the test's thread pumps messages inside
                 // Alert. The WM_CLOSE sent afterwards ends the box, and the block's end joins the
                 // actor before seen is returned.
                 DialogActor reader(w.Handle(), [&](HWND dlg) {
                     seen = c.Read();
                     SendMessageW(dlg, WM_CLOSE, 0, 0);
                 });
                 d.Alert("", "3 tentativas", platform::AlertType::Warning, {"OK"});
             }
             return seen;
         }},
        {"through the accessors",
         [](win32::MainWindow& w, win32::Dialogs&, const Controls&) {
             return Controls{w.menLog(), w.lblArq(), w.prbDownload()}.Read();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        win32::MainWindow w{app};
        w.Create();
        win32::Dialogs d{w};
        w.Show();
        // Taken before the loop; fetching the handles after it would let the waiting changes in
        // and spoil the reading of before.
        const Controls controls{w.menLog(), w.lblArq(), w.prbDownload()};
        w.SetProgressMax(last);
        // Every change at once, far quicker than the paint interval: most of
        // them wait.
        for (int i = 0; i <= last; ++i) {
            w.SetProgressPosition(i);
            w.SetFileCaption("PKG_" + std::to_string(i) + ".bpl");
            w.AppendLogLine(lines[static_cast<std::size_t>(i)]);
        }
        // Must come ahead of look. It proves that something was still waiting, without which the
        // comparison after it would pass even if look had no effect.
        const Seen before = controls.Read();
        EXPECT_LT(before.pane.size(), expectedPane.size()) << "nothing was batched";
        EXPECT_NE(before.file, expected.file) << "the label did not wait";
        EXPECT_EQ(c.look(w, d, controls), expected);
        // Nothing waits any more: the next line follows the last one.
        w.AppendLogLine("mais");
        EXPECT_EQ(TextOf(w.menLog()), expectedPane + L"\r\nmais");
    }
}

// A position asked for meets the bar's range as it would have without the
// wait: the same calls made on a bare progress bar leave it where the
// window's bar is, and that is what ProgressPosition reads.
TEST_F(Win32WindowTest, ProgressPositionIsTheBarsOwnWithinItsRange) {
    struct Step {
        char op;  // 'm' the range's top, 'p' a position, 'n' the position read plus one
        int value;
    };
    // With a top of 3, position 5 stops at 3 and stays there when the top becomes 10. Counting on
    // from 4 gives 5, then 6. At a top of 2, the next position, 3, is held at 2. The value of an
    // 'n' step is not used.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"beyond the top, then a wider range", {{'m', 3}, {'p', 5}, {'m', 10}}},
        {"below the bottom", {{'m', 3}, {'p', -2}}},
        {"a narrower range", {{'m', 10}, {'p', 7}, {'m', 4}}},
        {"the next one, as the package phase counts", {{'m', 10}, {'p', 4}, {'n', 0}, {'n', 0}}},
        {"the next one at the top", {{'m', 2}, {'p', 2}, {'n', 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        win32::MainWindow w{app};
        w.Create();
        // A child of w, so it is destroyed along with it, and without WS_VISIBLE it stays hidden.
        // It gets the same starting range, 0 to 162, that the layout test finds on the window's
        // own bar.
        HWND bare = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD, 0, 0, 100, 16, w.Handle(), nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(bare, nullptr);
        SendMessageW(bare, PBM_SETRANGE32, 0, 162);
        for (const Step& s : c.steps) {
            switch (s.op) {
                case 'm':
                    w.SetProgressMax(s.value);
                    SendMessageW(bare, PBM_SETRANGE32, 0, s.value);
                    break;
                case 'p':
                    w.SetProgressPosition(s.value);
                    SendMessageW(bare, PBM_SETPOS, static_cast<WPARAM>(s.value), 0);
                    break;
                default: {
                    // Reads while the previous position may still be waiting, so the answer must
                    // already be the limited value the bare bar holds, not the number last asked
                    // for.
                    const int read = w.ProgressPosition();
                    EXPECT_EQ(read, SendMessageW(bare, PBM_GETPOS, 0, 0));
                    w.SetProgressPosition(read + 1);
                    SendMessageW(bare, PBM_SETPOS, static_cast<WPARAM>(read + 1), 0);
                }
            }
        }
        const LRESULT want = SendMessageW(bare, PBM_GETPOS, 0, 0);
        // Asked before prbDownload(), whose call brings waiting changes in; the other way round,
        // this would no longer cover a position that is still waiting.
        EXPECT_EQ(w.ProgressPosition(), want);
        EXPECT_EQ(SendMessageW(w.prbDownload(), PBM_GETPOS, 0, 0), want);
    }
}

TEST_F(Win32WindowTest, ProgressAndCaptionsChange) {
    window.SetProgressMax(3);
    window.SetProgressPosition(2);
    EXPECT_EQ(window.ProgressPosition(), 2);
    window.SetFileCaption("Kal.exe");
    EXPECT_EQ(TextOf(window.lblArq()), L"Kal.exe");
    window.SetFinalMessageCaption("Arquivos atualizados");
    EXPECT_EQ(TextOf(window.lblMensagemFinal()), L"Arquivos atualizados");
    EXPECT_FALSE(IsWindowVisible(window.lblMensagemFinal()));
}

TEST_F(Win32WindowTest, CloseRequestEndsTheMessageLoop) {
    window.Show();
    // Only queues the request; Run then takes it up, destroys the window and returns. Without it,
    // Run would go on waiting for messages.
    window.PostCloseRequest();
    EXPECT_EQ(app.Run(window), 0);
    EXPECT_EQ(window.Handle(), nullptr);
}

TEST_F(Win32WindowTest, ModalLoopDropsAnEarlierCloseRequest) {
    window.Show();
    // Already queued when Alert starts its own message loop, so that loop meets the request before
    // the main one does.
    window.PostCloseRequest();
    int picked;
    {
        DialogActor clicker(window.Handle(),
                            [](HWND dlg) { SendMessageW(ButtonCaptioned(dlg, L"Tentar novamente"), BM_CLICK, 0, 0); });
        picked = dialogs.Alert("", "3 tentativas", platform::AlertType::Warning, {"Tentar novamente", "Cancelar"});
    }
    EXPECT_EQ(picked, 0);
    // The dialog's loop took the request up and nothing closed.
    EXPECT_NE(window.Handle(), nullptr);
    EXPECT_TRUE(IsWindow(window.Handle()));
    MSG msg;
    // PM_NOREMOVE makes this a pure look at the queue: no close request may be left over for Run
    // to act on later.
    EXPECT_FALSE(PeekMessageW(&msg, app.Handle(), WM_CLOSE, WM_CLOSE, PM_NOREMOVE));

    // One posted now is honoured by the main loop.
    window.PostCloseRequest();
    app.Run(window);
    EXPECT_EQ(window.Handle(), nullptr);
}

TEST_F(Win32WindowTest, ExitTimerRequestEndsTheLoop) {
    bool fired = false;
    window.onExitTimer = [&] {
        fired = true;
        window.TerminateApplication();
    };
    // The form's timer, started at once instead of after five seconds.
    SetTimer(window.Handle(), 1, 10, nullptr);
    app.Run(window);
    EXPECT_TRUE(fired);
    EXPECT_EQ(window.Handle(), nullptr);
}

// The result is the position of the picked caption in the list passed in, so the same "Cancelar"
// would give another number in another order. Closing the box without picking gives -1.
TEST_F(Win32WindowTest, AlertReturnsTheIndexOfTheButtonPicked) {
    window.Show();
    struct Case {
        std::vector<std::string> buttons;
        const wchar_t* click;  // nullptr: close the box instead
        int expected;
    } cases[] = {
        {{"Sim", "N\xE3o", "Cancelar"}, L"Cancelar", 2},
        {{"Sim", "N\xE3o", "Cancelar"}, L"N\u00E3o", 1},
        {{"Tentar novamente", "Abortar"}, L"Tentar novamente", 0},
        {{"OK"}, nullptr, -1},
        {{"A", "B", "C", "D", "E"}, L"E", 4},
    };
    for (const auto& c : cases) {
        std::wstring caption, text;
        std::vector<std::wstring> seen;
        int picked;
        {
            // caption and seen are filled on the actor's thread before it clicks, while the box
            // still exists. A caption with no matching button is not added, so the size check
            // below fails for it.
            DialogActor actor(window.Handle(), [&](HWND dlg) {
                caption = TextOf(dlg);
                for (const auto& b : c.buttons)
                    if (ButtonCaptioned(dlg, win32::Widen(b))) seen.push_back(win32::Widen(b));
                if (c.click)
                    SendMessageW(ButtonCaptioned(dlg, c.click), BM_CLICK, 0, 0);
                else
                    PostMessageW(dlg, WM_CLOSE, 0, 0);
            });
            picked = dialogs.Alert("Aten\xE7\xE3o", "Servidor fora do ar", platform::AlertType::Error, c.buttons);
        }
        EXPECT_EQ(picked, c.expected);
        EXPECT_EQ(caption, L"Aten\u00E7\u00E3o");
        EXPECT_EQ(seen.size(), c.buttons.size());
    }
}

TEST_F(Win32WindowTest, ConfirmationAnswersYesOrNo) {
    window.Show();
    for (const int button : {IDYES, IDNO}) {
        bool answer;
        {
            // Finds the button by its control id, not its caption, since the system words Yes and
            // No in its own language.
            DialogActor actor(window.Handle(),
                              [button](HWND dlg) { SendMessageW(GetDlgItem(dlg, button), BM_CLICK, 0, 0); });
            answer = dialogs.ConfirmYesNo("Atualizar os execut\xE1veis?");
        }
        EXPECT_EQ(answer, button == IDYES);
    }
}

}  // namespace
