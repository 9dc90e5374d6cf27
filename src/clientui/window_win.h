// The Windows window's parts that its tests reach: making the window over
// a given WebView2 loader, and the window hook. Windows only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "clientui/window_host.h"

namespace tavro::clientui {

// WebView2Source says where the window's browser comes from.
struct WebView2Source {
  // The loader built into the program and its digest; empty when none is.
  std::span<const unsigned char> loader;
  std::string_view loader_sha256;
  // The folder the loader is written to and loaded from by its full path.
  std::filesystem::path loader_folder;
  // installed: the program is an installed one, whose package put the
  // loader in loader_folder; it is checked, never written.
  bool installed = false;
  // showError tells the user why the window cannot start (a message box).
  std::function<void(std::string_view text)> showError;
};

// newWebView2Window makes the window and its browser over `source`. Fails
// with kNoWindowText, after showError, when the loader or the browser
// cannot be had; the cause stays attached to the error.
Result<std::unique_ptr<WindowHost>> newWebView2Window(const WindowOptions& options, const WebView2Source& source);

// webView2BridgeBytes is webview2_bridge.js, the page functions' script.
std::span<const unsigned char> webView2BridgeBytes();

// kWindowClassName is the window's class, by which a second start of the
// program finds the first one's window.
inline constexpr wchar_t kWindowClassName[] = L"TavroWindow";

}  // namespace tavro::clientui
