#pragma once
// The main window frmPrincipal with its controls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/win32/Win32Api.h"
#include "platform/Window.h"
#include "platform/win32/Win32Application.h"

namespace win32 {

class MainWindow : public platform::MainWindow {
public:
    explicit MainWindow(Application& app) : app_(app) {}
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    static const char* const kCaption;  // ANSI

    // Creates frmPrincipal and its controls, not yet shown. Throws
    // std::runtime_error when the window cannot be made.
    void Create();
    HWND Handle() const { return hwnd_; }
    // Closes the window, which ends the application, as its close box does.
    void Close();
    // Destroys the window without ending anything (cleaning up).
    void Destroy();

    // The exit timer's event.
    std::function<void()> onExitTimer;
    // Paints what changed since the last paint, if anything: called before
    // the program blocks.
    void PaintPending();
    // Puts what changed into the controls and paints it: before a wait or a
    // dialog, which leave the picture as it is for their length.
    void PaintNow();
    // Puts what changed since the last paint into the controls at once: the
    // log lines appended, the bar's last position and the labels' last texts.
    void Flush();

    void Show() override;
    void AppendLogLine(const std::string& line) override;
    void SetProgressMax(int max) override;
    void SetProgressPosition(int position) override;
    int ProgressPosition() override;
    void SetFileCaption(const std::string& caption) override;
    void SetFinalMessageCaption(const std::string& caption) override;
    void EnableExitTimer() override;
    void PostCloseRequest() override;
    void TerminateApplication() override;

    // The controls, for the tests of the layer.
    // Those that change, as a person sees them once painted.
    HWND menLog() {
        Flush();
        return menLog_;
    }
    HWND prbDownload() {
        Flush();
        return prbDownload_;
    }
    HWND lblArq() {
        Flush();
        return lblArq_;
    }
    HWND lblMensagemFinal() {
        Flush();
        return lblMensagemFinal_;
    }
    HWND panProgresso() const { return panProgresso_; }
    HWND lblProgresso() const { return lblProgresso_; }
    HWND lblQuantArq() const { return lblQuantArq_; }

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT OnMessage(UINT msg, WPARAM wp, LPARAM lp);
    void Layout();
    void Repaint();
    // A control changed. The window is painted once PaintInterval has passed
    // since the last paint, then or before the next wait (PaintPending), so
    // that it moves during long work.
    void Changed();
    // At least kPaintInterval (a person sees no more), and ten times what a
    // paint costs: where painting is slow (Wine on a bare X server: some
    // 8 ms) it may take a tenth of the run, not a third.
    std::uint64_t PaintInterval() const;

    Application& app_;
    HWND hwnd_ = nullptr;
    HWND panProgresso_ = nullptr, lblProgresso_ = nullptr, prbDownload_ = nullptr, lblQuantArq_ = nullptr,
         lblArq_ = nullptr, menLog_ = nullptr, lblMensagemFinal_ = nullptr;
    bool quitOnDestroy_ = true;
    static constexpr std::uint64_t kPaintInterval = 40000;  // microseconds
    std::uint64_t lastPaint_ = 0, paintCost_ = 0;           // microseconds; the cost averaged
    bool pending_ = false;
    void FlushLog();
    void FlushControls();
    void FlushPosition();
    std::wstring batch_;  // log lines not yet in the pane, with their separators
    bool batched_ = false, anyLine_ = false;
    // Asked for since the last paint. Under Wine every change repaints its
    // control at once, and a person sees only the last of them.
    std::optional<int> position_;
    std::optional<std::wstring> fileCaption_, finalCaption_;
    HFONT formFont_ = nullptr, progressFont_ = nullptr, finalFont_ = nullptr;
};

}  // namespace win32
