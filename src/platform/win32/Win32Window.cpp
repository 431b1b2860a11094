/*
 * Builds the main window from Win32 controls and limits how often it is painted while its contents
 * change. Most setters only store the new value or batch the log line, then call Changed, which
 * repaints at once or leaves the change pending, depending on the time since the last paint. Flush
 * moves stored values into the controls, and Repaint flushes before it draws. Create must run
 * first: until then the control handles are null and the setters do nothing. Window messages reach
 * the object through WindowProc, and the handles become null again when the window is destroyed.
 */
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Window.h"

#include <commctrl.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/Trace.h"
#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32Time.h"

namespace win32 {
namespace {

const wchar_t kMainClass[] = L"TfrmPrincipal";
const wchar_t kPanelClass[] = L"KalBplPanel";
constexpr UINT_PTR kExitTimerId = 1;
constexpr UINT kExitTimerInterval = 5000;

// The form's resource values, in pixels.
constexpr int kFormWidth = 625, kFormHeight = 285;
constexpr int kPanelHeight = 72;
constexpr int kFinalMessageHeight = 18;

std::uint64_t Microseconds() { return MonotonicNanoseconds() / 1000; }

// The negated height asks for a character height without internal leading; a positive one would
// mean the whole cell and give smaller letters.
HFONT MakeFont(const wchar_t* face, int height, bool bold) {
    return CreateFontW(-height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
}

// The id travels in the menu parameter, as Windows expects for child windows. The control uses the
// font without owning it, so the font must outlive the control. Throws when creation fails.
HWND MakeChild(const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w, int h, HWND parent,
               int id, HFONT font, DWORD exStyle = 0) {
    HWND hwnd = CreateWindowExW(exStyle, cls, Widen(text).c_str(), WS_CHILD | style, x, y, w, h, parent,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(parent, GWLP_HINSTANCE)), nullptr);
    if (!hwnd) throw std::runtime_error("Cannot create a control: " + LastErrorText());
    SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return hwnd;
}

// The panel: the face colour with a lowered outer bevel.
LRESULT CALLBACK PanelProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT rc;
        GetClientRect(hwnd, &rc);
        FillRect(dc, &rc, GetSysColorBrush(COLOR_BTNFACE));
        DrawEdge(dc, &rc, BDR_SUNKENOUTER, BF_RECT);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Labels inside the panel send their colour messages here, not to the main window, so they get
    // the default colours.
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void RegisterClasses(HINSTANCE instance) {
    static bool done = false;
    if (done) return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);

    wc.lpfnWndProc = PanelProc;
    wc.lpszClassName = kPanelClass;
    if (!RegisterClassExW(&wc)) throw std::runtime_error("Cannot register the panel: " + LastErrorText());
    // Set only after success, so a call that threw can be tried again.
    done = true;
}

}  // namespace

const char* const MainWindow::kCaption = " Atualiza\xE7\xE3o do Sistema Kalimbo (Bpl\xB4s e demais arquivos)";

// The window goes first because its controls still use the fonts deleted afterwards.
MainWindow::~MainWindow() {
    Destroy();
    for (HFONT f : {formFont_, progressFont_, finalFont_})
        if (f) DeleteObject(f);
}

void MainWindow::Create() {
    HINSTANCE instance = app_.Instance();
    RegisterClasses(instance);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.hInstance = instance;
    wc.lpfnWndProc = WindowProc;
    wc.lpszClassName = kMainClass;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    // The class stays registered after a window is destroyed, so a later Create in the same
    // process finds it there and carries on.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw std::runtime_error("Cannot register the main window: " + LastErrorText());

    formFont_ = MakeFont(L"MS Sans Serif", 11, false);
    progressFont_ = MakeFont(L"Arial", 13, true);
    finalFont_ = MakeFont(L"Arial", 15, true);

    const int x = (GetSystemMetrics(SM_CXSCREEN) - kFormWidth) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - kFormHeight) / 2;
    // The last argument hands this object to WindowProc, which picks it up in WM_NCCREATE, before
    // this call returns.
    hwnd_ = CreateWindowExW(0, kMainClass, Widen(kCaption).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, x, y,
                            kFormWidth, kFormHeight, nullptr, nullptr, instance, this);
    if (!hwnd_) throw std::runtime_error("Cannot create the main window: " + LastErrorText());
    SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(formFont_), FALSE);

    // Created in the order of the form's declaration.
    panProgresso_ =
        MakeChild(kPanelClass, "", WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 0, kPanelHeight, hwnd_, 1, formFont_);
    lblProgresso_ = MakeChild(L"STATIC", "Progresso da Atualiza\xE7\xE3o", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 6, 5,
                              250, 17, panProgresso_, 2, progressFont_);
    prbDownload_ = MakeChild(PROGRESS_CLASSW, "", WS_VISIBLE, 6, 24, 606, 16, panProgresso_, 3, formFont_);
    SendMessageW(prbDownload_, PBM_SETRANGE32, 0, 162);
    SendMessageW(prbDownload_, PBM_SETPOS, 0, 0);
    lblQuantArq_ = MakeChild(L"STATIC", "0 de 0", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 683, 46, 40, 13, panProgresso_, 4,
                             formFont_);
    lblArq_ = MakeChild(L"STATIC", "Arquivo", WS_VISIBLE | SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, 6, 46, 600, 16,
                        panProgresso_, 5, formFont_);
    menLog_ = MakeChild(L"EDIT", "", WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0, 0, 0, 0,
                        hwnd_, 6, formFont_, WS_EX_CLIENTEDGE);
    // Zero raises the edit box's text limit to its maximum; at the default limit a long log would
    // stop accepting appended text.
    SendMessageW(menLog_, EM_SETLIMITTEXT, 0, 0);
    lblMensagemFinal_ = MakeChild(L"STATIC", "Realizando download dos arquivos", SS_CENTER | SS_NOPREFIX, 0, 0, 0,
                                  kFinalMessageHeight, hwnd_, 7, finalFont_);
    Layout();
}

// Stacks the controls from the bottom up. With a client height of 250 and the final message shown,
// the message starts at 232, the panel at 160, and the log fills 0 to 160; with the message hidden
// the panel starts at 178. The first check covers a WM_SIZE that arrives before the controls
// exist.
void MainWindow::Layout() {
    if (!hwnd_ || !panProgresso_) return;
    RECT rc;
    GetClientRect(hwnd_, &rc);
    int bottom = rc.bottom;
    // Aligned to the bottom under the panel, it takes room only when shown.
    if (lblMensagemFinal_ && IsWindowVisible(lblMensagemFinal_)) {
        bottom -= kFinalMessageHeight;
        MoveWindow(lblMensagemFinal_, 0, bottom, rc.right, kFinalMessageHeight, TRUE);
    }
    bottom -= kPanelHeight;
    MoveWindow(panProgresso_, 0, bottom, rc.right, kPanelHeight, TRUE);
    // A window shorter than the panel would give the log a negative height, hence the floor of 0.
    if (menLog_) MoveWindow(menLog_, 0, 0, rc.right, bottom > 0 ? bottom : 0, TRUE);
}

void MainWindow::Close() {
    Flush();
    if (hwnd_) DestroyWindow(hwnd_);
}

// DestroyWindow delivers WM_DESTROY before it returns, so the flag is down just long enough to
// suppress the quit message. A second call finds hwnd_ null and destroys nothing.
void MainWindow::Destroy() {
    Flush();
    quitOnDestroy_ = false;
    if (hwnd_) DestroyWindow(hwnd_);
    quitOnDestroy_ = true;
}

void MainWindow::Repaint() {
    if (!hwnd_) return;
    Flush();
    platform::trace::Scope timed(platform::trace::Stage::Paint);
    const std::uint64_t start = Microseconds();
    // Without RDW_INVALIDATE this draws only areas already marked as changed, which is why the
    // flush comes before it.
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    lastPaint_ = Microseconds();
    // A running average in which the newest paint weighs a quarter: from 0, two paints of 8000
    // microseconds give 2000, then 3500. One slow paint thus stretches the interval only
    // moderately.
    paintCost_ = (3 * paintCost_ + (lastPaint_ - start)) / 4;
    pending_ = false;
}

// An average cost of 3000 microseconds keeps the 40000 minimum; 8000 raises the interval to 80000.
std::uint64_t MainWindow::PaintInterval() const { return std::max(kPaintInterval, 10 * paintCost_); }

void MainWindow::Changed() {
    pending_ = true;
    if (Microseconds() - lastPaint_ >= PaintInterval()) Repaint();
}

void MainWindow::PaintPending() {
    // Before a wait the picture stays as it is for the wait's length: what
    // changed is painted, unless the last paint is too recent to allow it,
    // which leaves at most an interval's changes unseen.
    if (pending_ && Microseconds() - lastPaint_ >= PaintInterval()) Repaint();
}

void MainWindow::Show() {
    if (!hwnd_) return;
    Flush();
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
}

void MainWindow::AppendLogLine(const std::string& line) {
    if (!menLog_) return;
    {
        // The inner block ends this scope before Changed, which may paint under a scope of its
        // own.
        platform::trace::Scope timed(platform::trace::Stage::LogPane);
        // Kept until the next paint: a person sees the pane only then, and
        // one append of many lines costs about what one line does.
        if (anyLine_) batch_ += L"\r\n";
        // The separator precedes a line instead of following it, so the log has no empty last
        // line. A flush leaves anyLine_ set, so the next batch starts with its own line break.
        batch_ += Widen(line);
        anyLine_ = batched_ = true;
    }
    Changed();
}

void MainWindow::Flush() {
    FlushLog();
    FlushControls();
}

void MainWindow::FlushLog() {
    if (!batched_) return;
    // The flag and the batch are cleared before any message is sent, so a nested flush finds
    // nothing to append twice. Without a pane the text is dropped.
    batched_ = false;
    std::wstring text;
    text.swap(batch_);
    if (!menLog_) return;
    platform::trace::Scope timed(platform::trace::Stage::LogPane);
    // A visible edit box redraws its scroll bar at once, several times per
    // append, and that costs milliseconds under Wine. Hidden by its style
    // bit only (nothing moves or flickers), it just keeps the text and the
    // scroll position, and is painted with the rest.
    const LONG_PTR style = GetWindowLongPtrW(menLog_, GWL_STYLE);
    SetWindowLongPtrW(menLog_, GWL_STYLE, style & ~WS_VISIBLE);
    const LRESULT end = SendMessageW(menLog_, WM_GETTEXTLENGTH, 0, 0);
    // An empty selection at the very end turns the replacement into an append, and FALSE keeps it
    // out of the undo buffer.
    SendMessageW(menLog_, EM_SETSEL, static_cast<WPARAM>(end), end);
    SendMessageW(menLog_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageW(menLog_, EM_SCROLLCARET, 0, 0);
    SetWindowLongPtrW(menLog_, GWL_STYLE, style);
    // Nothing was marked for painting while the style bit was off, so the whole pane, frame
    // included, is marked now and drawn at the next paint.
    RedrawWindow(menLog_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME);
}

void MainWindow::FlushControls() {
    if (!position_ && !fileCaption_ && !finalCaption_) return;
    platform::trace::Scope timed(platform::trace::Stage::Window);
    FlushPosition();
    if (fileCaption_ && lblArq_) SetWindowTextW(lblArq_, fileCaption_->c_str());
    if (finalCaption_ && lblMensagemFinal_) SetWindowTextW(lblMensagemFinal_, finalCaption_->c_str());
    fileCaption_.reset();
    finalCaption_.reset();
}

void MainWindow::FlushPosition() {
    if (position_ && prbDownload_) SendMessageW(prbDownload_, PBM_SETPOS, static_cast<WPARAM>(*position_), 0);
    position_.reset();
}

// Unlike PaintPending, this ignores the interval, so a pending change is painted even right after
// another paint.
void MainWindow::PaintNow() {
    Flush();
    if (pending_) Repaint();
}

void MainWindow::SetProgressMax(int max) {
    if (!prbDownload_) return;
    platform::trace::Scope timed(platform::trace::Stage::Window);
    // The bar keeps its position within its range: the position asked for
    // before goes in first, so that the new range meets it as it would have.
    FlushPosition();
    // With a maximum of 162 and position 200 waiting, the bar first stops at 162 and stays there
    // when the maximum becomes 300.
    SendMessageW(prbDownload_, PBM_SETRANGE32, 0, max);
    Changed();
}

void MainWindow::SetProgressPosition(int position) {
    if (!prbDownload_) return;
    position_ = position;
    Changed();
}

int MainWindow::ProgressPosition() {
    if (!prbDownload_) return 0;
    FlushPosition();  // as the bar holds it, within its range
    return static_cast<int>(SendMessageW(prbDownload_, PBM_GETPOS, 0, 0));
}

void MainWindow::SetFileCaption(const std::string& caption) {
    if (!lblArq_) return;
    fileCaption_ = Widen(caption);
    Changed();
}

void MainWindow::SetFinalMessageCaption(const std::string& caption) {
    if (!lblMensagemFinal_) return;
    finalCaption_ = Widen(caption);
    Changed();
}

void MainWindow::EnableExitTimer() {
    // With no callback given, the timer arrives as WM_TIMER in OnMessage. It repeats every 5
    // seconds until WM_DESTROY kills it; calling this again restarts the wait.
    if (hwnd_) SetTimer(hwnd_, kExitTimerId, kExitTimerInterval, nullptr);
}

void MainWindow::PostCloseRequest() {
    Flush();
    // Goes to the application's window, not this one, and returns without waiting for the message
    // to be handled.
    PostMessageW(app_.Handle(), WM_CLOSE, 0, 0);
}

void MainWindow::TerminateApplication() {
    Flush();
    PostQuitMessage(0);
}

LRESULT CALLBACK MainWindow::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        // Stored here because OnMessage reads hwnd_ for messages that arrive while CreateWindowExW
        // is still running.
        static_cast<MainWindow*>(cs->lpCreateParams)->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages before WM_NCCREATE or after WM_NCDESTROY have no object and get the default
    // handling.
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->OnMessage(msg, wp, lp);
}

LRESULT MainWindow::OnMessage(UINT msg, WPARAM wp, LPARAM lp) {
    // A copy, because WM_NCDESTROY clears hwnd_ while the default handler at the end still needs
    // the handle.
    HWND hwnd = hwnd_;
    switch (msg) {
        case WM_SIZE: Layout(); return 0;
        case WM_TIMER:
            if (wp == kExitTimerId) {
                if (onExitTimer)
                    onExitTimer();
                else
                    TerminateApplication();
                return 0;
            }
            break;
        // A read-only edit box asks for its colours with this message too, so the log is handled
        // beside the labels. The brushes returned belong to the system and must not be deleted.
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(wp);
            HWND control = reinterpret_cast<HWND>(lp);
            if (control == menLog_) {
                // Read-only, yet on the window colour like any memo.
                SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
                SetBkColor(dc, GetSysColor(COLOR_WINDOW));
                return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
            }
            if (control == lblMensagemFinal_) {
                SetTextColor(dc, RGB(255, 0, 0));
                SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
                return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
            }
            break;
        }
        case WM_DESTROY:
            // The child controls still exist at this point, so the last batched text can reach
            // them.
            Flush();
            if (hwnd_) KillTimer(hwnd_, kExitTimerId);
            // The close box also ends here, since default handling of WM_CLOSE destroys the
            // window.
            if (quitOnDestroy_) PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY:
            // This is the window's last message. Clearing the link and the handles turns later
            // calls on the object into no-ops through their null checks.
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            hwnd_ = nullptr;
            panProgresso_ = lblProgresso_ = prbDownload_ = lblQuantArq_ = lblArq_ = menLog_ = lblMensagemFinal_ =
                nullptr;
            break;
        default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace win32
