// Reads the relay's error box from the Windows side and dismisses it.
//
//   box_reader LABEL CODE
//
// Finds the top-level window titled "Error", checks that its text is the
// one the relay shows when LABEL failed with CODE (the system's own text for
// CODE, as this system words it) and that it offers one button, then presses
// it. Prints what it found. Exits 0 on a match, 1 on a mismatch, 2 when no
// box appears.
#include "tests/report/expected_report.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct BoxContents {
    std::wstring text;
    int buttons = 0;
};

BOOL CALLBACK CollectChild(HWND child, LPARAM into)
{
    auto* contents = reinterpret_cast<BoxContents*>(into);
    wchar_t className[64] = {};
    GetClassNameW(child, className, 64);
    if (std::wcscmp(className, L"Button") == 0) {
        ++contents->buttons;
    } else if (std::wcscmp(className, L"Static") == 0) {
        wchar_t text[2048] = {};
        GetWindowTextW(child, text, 2048);
        contents->text += text;
    }
    return TRUE;
}

}  // namespace

int wmain(int count, wchar_t** arguments)
{
    if (count != 3) {
        std::fprintf(stderr, "usage: box_reader LABEL CODE\n");
        return 2;
    }
    HWND box = nullptr;
    for (int attempt = 0; attempt < 300 && box == nullptr; ++attempt) {
        box = FindWindowW(nullptr, L"Error");
        if (box == nullptr) {
            Sleep(100);
        }
    }
    if (box == nullptr) {
        std::printf("no window titled Error\n");
        return 2;
    }
    BoxContents contents;
    EnumChildWindows(box, CollectChild, reinterpret_cast<LPARAM>(&contents));
    const std::wstring expected =
        ExpectedReportText(arguments[1], static_cast<DWORD>(std::wcstoul(arguments[2], nullptr, 0)));
    const bool matches = Trimmed(contents.text) == Trimmed(expected) && contents.buttons == 1;
    std::printf("box text: [%ls]\nexpected: [%ls]\nbuttons: %d\n", contents.text.c_str(), expected.c_str(),
                contents.buttons);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return matches ? 0 : 1;
}
