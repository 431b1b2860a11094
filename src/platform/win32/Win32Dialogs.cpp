/*
 * Shows modal boxes owned by the main window, which is asked to paint before each one opens.
 * Simple questions and errors go to MessageBoxW. Alert instead writes a dialog template in memory
 * with all positions zero, and AlertProc measures the text and places the controls when the dialog
 * starts. The two share an AlertState on Alert's stack, which is valid throughout because the
 * dialog call returns only once the dialog has ended.
 */
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32Dialogs.h"

#include <vector>

#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32Window.h"

namespace win32 {

bool Dialogs::ConfirmYesNo(const std::string& text) {
    owner_.PaintNow();
    // A box that could not be shown returns 0 and so counts as a no.
    return MessageBoxW(owner_.Handle(), Widen(text).c_str(), Widen(Application::kTitle).c_str(),
                       MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void Dialogs::ShowError(const std::string& text) {
    owner_.PaintNow();
    MessageBoxW(owner_.Handle(), Widen(text).c_str(), Widen(Application::kTitle).c_str(), MB_OK | MB_ICONERROR);
}

namespace {

constexpr WORD kIconId = 10;
constexpr WORD kTextId = 11;
// Button i has the id 100 + i, and AlertProc subtracts the 100 again to get the result. The ids
// have to stay clear of IDCANCEL, which closes the dialog.
constexpr WORD kFirstButtonId = 100;

struct AlertState {
    std::wstring text;
    std::vector<std::wstring> buttons;
    LPCWSTR icon = nullptr;
};

// Builds a dialog template in memory: the controls get their place when
// the dialog starts, once the text can be measured in the dialog's font.
class TemplateBuilder {
public:
    // The template is kept as 16-bit words, the unit of its strings and of most of its fields.
    void Word(WORD w) { data_.push_back(w); }
    void DWord(DWORD d) {
        // Low word first, the order in which a DWORD lies in memory.
        Word(LOWORD(d));
        Word(HIWORD(d));
    }
    void String(const std::wstring& s) {
        for (wchar_t c : s) Word(static_cast<WORD>(c));
        Word(0);
    }
    void AlignDWord() {
        // An odd count of words is off a four-byte boundary: 27 words are padded to 28. The dialog
        // manager expects each item to start on such a boundary.
        if (data_.size() % 2) Word(0);
    }
    // Appends one control, its fields in the fixed order of DLGITEMTEMPLATE; a field left out
    // would shift everything read after it.
    void Item(DWORD style, WORD id, WORD atom, const std::wstring& title) {
        AlignDWord();
        DWord(style | WS_CHILD | WS_VISIBLE);
        DWord(0);
        for (int i = 0; i < 4; ++i) Word(0);  // x, y, cx, cy
        Word(id);
        // Says that the class follows as a predefined atom, not as a name.
        Word(0xFFFF);
        Word(atom);
        String(title);
        Word(0);  // no creation data
    }
    // Valid only until the next word is added, which may move the vector's storage.
    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(data_.data()); }

private:
    std::vector<WORD> data_;
};

// Lays the dialog out when it starts and ends it with the index of the button pressed, or -1 when
// it is dismissed.
INT_PTR CALLBACK AlertProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_INITDIALOG: {
            const auto* st = reinterpret_cast<const AlertState*>(lp);
            const int margin = 12, gap = 6, buttonHeight = 23, iconSize = 32;
            HDC dc = GetDC(dlg);
            // A fresh device context does not hold the dialog's font, so without this the text
            // would be measured in another font than it is drawn in. The old font goes back before
            // the context is released.
            HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(dlg, WM_GETFONT, 0, 0)));
            RECT textRc{0, 0, 420, 0};
            // DT_CALCRECT draws nothing: it wraps the text at 420 pixels and sets right and bottom
            // to the space it takes.
            DrawTextW(dc, st->text.c_str(), -1, &textRc, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
            std::vector<int> widths;
            int buttonsWidth = 0;
            for (const auto& b : st->buttons) {
                SIZE sz{};
                GetTextExtentPoint32W(dc, b.c_str(), static_cast<int>(b.size()), &sz);
                // The caption plus 24 pixels, but at least 75: a caption of 40 gives 75, one of 60
                // gives 84.
                widths.push_back(sz.cx + 24 > 75 ? sz.cx + 24 : 75);
                // A gap is counted before each button but the first, so two of 75 take 156.
                buttonsWidth += widths.back() + (widths.size() > 1 ? gap : 0);
            }
            SelectObject(dc, old);
            ReleaseDC(dlg, dc);

            const int textLeft = st->icon ? margin + iconSize + margin : margin;
            const int bodyHeight = textRc.bottom > iconSize ? textRc.bottom : iconSize;
            // For a text of 200 by 16 with an icon, textLeft is 56, the body is 32 high and the
            // client area comes to 268 by 91. Two buttons of 75 need only 180 with their margins,
            // so the text decides the width.
            int clientWidth = textLeft + textRc.right + margin;
            if (buttonsWidth + 2 * margin > clientWidth) clientWidth = buttonsWidth + 2 * margin;
            const int clientHeight = margin + bodyHeight + margin + buttonHeight + margin;

            if (HWND icon = GetDlgItem(dlg, kIconId)) {
                SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, st->icon)), 0);
                MoveWindow(icon, margin, margin, iconSize, iconSize, FALSE);
            }
            // Centred on the body's height, so a single line stands beside the middle of the icon:
            // 16 high in a body of 32 starts at 20.
            MoveWindow(GetDlgItem(dlg, kTextId), textLeft, margin + (bodyHeight - textRc.bottom) / 2, textRc.right,
                       textRc.bottom, FALSE);
            int x = (clientWidth - buttonsWidth) / 2;
            for (std::size_t i = 0; i < widths.size(); ++i) {
                MoveWindow(GetDlgItem(dlg, static_cast<int>(kFirstButtonId + i)), x,
                           clientHeight - margin - buttonHeight, widths[i], buttonHeight, FALSE);
                x += widths[i] + gap;
            }

            RECT frame{0, 0, clientWidth, clientHeight};
            // Grows the client area by border and caption. Left and top turn negative, so the
            // window's size is the difference of the edges.
            AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongW(dlg, GWL_STYLE)), FALSE,
                               static_cast<DWORD>(GetWindowLongW(dlg, GWL_EXSTYLE)));
            const int w = frame.right - frame.left, h = frame.bottom - frame.top;
            RECT area;
            HWND owner = GetWindow(dlg, GW_OWNER);
            // Centres on the owner while it can be seen, otherwise on the desktop without the
            // taskbar.
            if (!owner || !IsWindowVisible(owner) || !GetWindowRect(owner, &area))
                SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
            SetWindowPos(dlg, nullptr, area.left + (area.right - area.left - w) / 2,
                         area.top + (area.bottom - area.top - h) / 2, w, h, SWP_NOZORDER);
            if (!st->buttons.empty()) {
                SetFocus(GetDlgItem(dlg, kFirstButtonId));
                // FALSE tells the dialog manager that the focus is already set; TRUE would let it
                // choose the control.
                return FALSE;
            }
            return TRUE;
        }
        case WM_COMMAND: {
            const WORD id = LOWORD(wp);
            // Esc arrives as IDCANCEL even though no button has that id.
            if (id == IDCANCEL) {
                EndDialog(dlg, -1);
                return TRUE;
            }
            if (id >= kFirstButtonId && HIWORD(wp) == BN_CLICKED) {
                EndDialog(dlg, id - kFirstButtonId);
                return TRUE;
            }
            break;
        }
        case WM_CLOSE: EndDialog(dlg, -1); return TRUE;
        default: break;
    }
    return FALSE;
}

std::wstring DefaultCaption(platform::AlertType type) {
    switch (type) {
        case platform::AlertType::Warning: return Widen("Aviso");
        case platform::AlertType::Error: return Widen("Erro");
        case platform::AlertType::Information: return Widen("Informa\xE7\xE3o");
        case platform::AlertType::Confirmation: return Widen("Confirma\xE7\xE3o");
    }
    return {};
}

}  // namespace

int Dialogs::Alert(const std::string& caption, const std::string& text, platform::AlertType type,
                   const std::vector<std::string>& buttons) {
    AlertState st;
    st.text = Widen(text);
    for (const auto& b : buttons) st.buttons.push_back(Widen(b));
    switch (type) {
        case platform::AlertType::Warning: st.icon = reinterpret_cast<LPCWSTR>(IDI_WARNING); break;
        case platform::AlertType::Error: st.icon = reinterpret_cast<LPCWSTR>(IDI_ERROR); break;
        case platform::AlertType::Information: st.icon = reinterpret_cast<LPCWSTR>(IDI_INFORMATION); break;
        case platform::AlertType::Confirmation: st.icon = reinterpret_cast<LPCWSTR>(IDI_QUESTION); break;
    }

    TemplateBuilder t;
    // The icon, the text and the buttons. It has to match the number of Item calls below, since
    // the dialog manager reads exactly that many.
    const WORD items = static_cast<WORD>(2 + st.buttons.size());
    // From here the words follow the order of DLGTEMPLATE: style, extended style, item count,
    // place and size, menu, class, title.
    t.DWord(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    t.DWord(0);
    t.Word(items);
    for (int i = 0; i < 4; ++i) t.Word(0);  // x, y, cx, cy
    t.Word(0);                              // no menu
    t.Word(0);                              // the dialog class
    t.String(caption.empty() ? DefaultCaption(type) : Widen(caption));
    // Point size and font name are read only because the style has DS_SETFONT.
    t.Word(8);
    t.String(L"MS Shell Dlg");
    t.Item(SS_ICON, kIconId, 0x0082, L"");
    // SS_NOPREFIX shows an ampersand as it is, matching the DT_NOPREFIX used to measure the text.
    t.Item(SS_LEFT | SS_NOPREFIX, kTextId, 0x0082, st.text);
    // The first button is the default one and also gets the focus in AlertProc, so Enter answers
    // 0.
    for (std::size_t i = 0; i < st.buttons.size(); ++i)
        t.Item((i == 0 ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_TABSTOP, static_cast<WORD>(kFirstButtonId + i), 0x0080,
               st.buttons[i]);

    owner_.PaintNow();
    const INT_PTR r = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.Get(), owner_.Handle(), AlertProc,
                                              reinterpret_cast<LPARAM>(&st));
    // A dialog that could not be created and one that was dismissed both give -1.
    return r < 0 ? -1 : static_cast<int>(r);
}

}  // namespace win32
