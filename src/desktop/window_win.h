// The Windows window's parts that its tests reach: making the window over
// a given WebView2 loader, and the window hook. Windows only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/window_host.h"

namespace tavro::desktop {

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
  // openInBrowser opens a link the page wants in a new window; openURL
  // (the default browser) when empty.
  std::function<Status(std::string_view url)> openInBrowser;
};

// isPageAddress: `uri` is an address the browser gives the page the
// window loads from text: "about:blank", which is what a document loaded
// so reports as its source, or the data:text/html address its navigation
// starts with.
bool isPageAddress(std::wstring_view uri);

// pageNavigationAllowed decides a navigation of the view to `uri`: only
// the one the window starts itself (own_pending) to its page goes ahead;
// links, scripts, redirects and reloads are cancelled.
bool pageNavigationAllowed(std::wstring_view uri, bool own_pending);

// messageFromPage decides whether a web message posted by the document at
// `source` may call page functions: only our page's. No other document can
// be at one of the page's addresses, because only the window's own
// navigation goes ahead.
bool messageFromPage(std::wstring_view source);

// opensInBrowser decides a page's request for a new window: http and https
// links go to the default browser, everything else is refused; the view
// never opens a window of its own.
bool opensInBrowser(std::wstring_view uri);

// newWebView2Window makes the window and its browser over `source`. Fails
// with kNoWindowText, after showError, when the loader or the browser
// cannot be had; the cause stays attached to the error.
Result<std::unique_ptr<WindowHost>> newWebView2Window(const WindowOptions& options, const WebView2Source& source);

// webView2BridgeBytes is webview2_bridge.js, the page functions' script.
std::span<const unsigned char> webView2BridgeBytes();

// kWindowClassName is the window's class, by which a second start of the
// program finds the first one's window.
inline constexpr wchar_t kWindowClassName[] = L"TavroWindow";

}  // namespace tavro::desktop
