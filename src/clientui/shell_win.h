// Windows details of the shell contacts that take a window handle; the
// handle is passed as void* so that this header needs no Windows headers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::clientui {

// focusWindow restores and raises the window; nothing for a null handle.
void focusWindow(void* hwnd);
// applyWindowChrome gives the window the page's dark title bar, colours,
// rounded corners and the program's icons; results are ignored.
void applyWindowChrome(void* hwnd);
// setWindowIcons sets the big and small icons from appIcon through the
// icon file in the temporary folder; the class icon stays on failure.
void setWindowIcons(void* hwnd);

// registerURISchemeUnder is RegisterURIScheme for the program at `exe`,
// with the registry roots given (HKEY values): the four per-user values go
// under `user_root`, unless `machine_root` already holds the scheme's
// command for `exe` (the installer's machine-wide keys), in which case
// nothing is written. Tests point both roots at keys of their own.
Status registerURISchemeUnder(void* user_root, void* machine_root, const std::wstring& exe);

// Widen converts UTF-8 to UTF-16; fails on text that is not UTF-8 (where
// a replacement character would do, Utf16 of base/win_text.h serves).
Result<std::wstring> Widen(std::string_view text);

// SystemProc returns a function of a DLL in the Windows system folder,
// loaded on first use; null when missing.
void* SystemProc(const wchar_t* dll, const char* name);

}  // namespace tavro::clientui
