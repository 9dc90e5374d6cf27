// Windows details of the shell contacts that take a window handle; the
// handle is passed as void* so that this header needs no Windows headers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::desktop {

// focusWindow restores and raises the window; nothing for a null handle.
void focusWindow(void* hwnd);
// applyWindowChrome gives the window the page's dark title bar, colours,
// rounded corners and the program's icons; results are ignored.
void applyWindowChrome(void* hwnd);
// setWindowIcons sets the big and small icons from appIcon through the
// icon file in the temporary folder; the class icon stays on failure.
void setWindowIcons(void* hwnd);

// RegistryKeyCreator creates or opens the key `path` under `root` (HKEY
// values) with the right to set values and stores it in *key, which the
// caller closes; returns ERROR_SUCCESS or the Windows error code.
using RegistryKeyCreator = std::function<long(void* root, const wchar_t* path, void** key)>;

// CreateRegistryKey is the RegistryKeyCreator of the registry itself
// (RegCreateKeyExW).
long CreateRegistryKey(void* root, const wchar_t* path, void** key);

// registerURISchemeUnder is RegisterURIScheme for the program at `exe`,
// with the registry roots given (HKEY values): the four per-user values go
// under `user_root`, unless `machine_root` already holds the scheme's
// command for `exe` (the installer's machine-wide keys), in which case
// nothing is written. The icon value is cosmetic: failing to write it,
// its key included, does not stop the registration; any other failure
// returns at once, keeping what was written. Keys are made with
// `create_key`. Tests point both roots at keys of their own and fail keys
// of their choice.
Status registerURISchemeUnder(void* user_root, void* machine_root, const std::wstring& exe,
                              const RegistryKeyCreator& create_key = CreateRegistryKey);

// Widen converts UTF-8 to UTF-16; fails on text that is not UTF-8 (where
// a replacement character would do, Utf16 of base/win_text.h serves).
Result<std::wstring> Widen(std::string_view text);

// SystemProc returns a function of a DLL in the Windows system folder,
// loaded on first use; null when missing.
void* SystemProc(const wchar_t* dll, const char* name);

}  // namespace tavro::desktop
