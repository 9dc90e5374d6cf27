// The window on Windows: a fixed-size top-level window holding a WebView2
// browser, made through the documented entry point of WebView2Loader.dll
// with our own declarations of the COM interfaces (webview2_com.h).
//
// Page functions are globals defined by a script the browser runs at the
// start of every document; each call posts {id, name, args} with
// window.chrome.webview.postMessage, and the answer comes back with
// PostWebMessageAsJson as {id, result} or {id, error}, which fulfils or
// rejects the call's promise (with the plain error text, as on Linux).
//
// Threads: the window, its browser and every handler below belong to the
// thread that made the window (the UI thread), which runs the message loop.
// Dispatch and the page's Reply callbacks may come from any thread; they
// only queue work and post kRunQueued to the window, so an answer that a
// connect gives later on the connection task reaches the browser from the
// UI thread.
//
// The view shows our page and nothing else: a navigation away from it is
// cancelled, a request for a new window opens an http(s) link in the
// default browser and is refused otherwise, and a message from any
// document but our page is ignored, so that no other page ever reaches a
// page function.
//
// The window hook replaces the window's procedure so that closing or
// minimising only hides the window; RequestQuit lets a close through.
#include "desktop/window_win.h"

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/mutex.h"
#include "base/win_text.h"
#include "base/win_util.h"
#include "desktop/shell.h"
#include "desktop/shell_win.h"
#include "desktop/single_instance_win.h"
#include "desktop/webview2_com.h"
#include "desktop/webview2_loader.h"

#ifndef TAVRO_WEBVIEW2_LOADER_SHA256
#define TAVRO_WEBVIEW2_LOADER_SHA256 ""
#endif

namespace tavro::desktop {

const std::string_view kNoWindowText = "Не удалось запустить WebView2. Установите Microsoft Edge WebView2 Runtime.";

namespace {

namespace fs = std::filesystem;
namespace w = wv2;

constexpr UINT kRunQueued = WM_APP + 1;

std::string HResultText(HRESULT hr) { return fmt::format("HRESULT 0x{:08X}", static_cast<uint32_t>(hr)); }

// TakeText returns a string the browser allocated and frees it; "" for
// none.
std::wstring TakeText(LPWSTR text) {
  if (text == nullptr) return {};
  std::wstring out(text);
  CoTaskMemFree(text);
  return out;
}

// StartsWithNoCase compares the ASCII prefix of a URI, whose scheme is
// case-insensitive.
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    wchar_t c = text[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Shortened keeps a foreign address short enough for one log line.
std::string Shortened(std::wstring_view uri) {
  constexpr size_t kMax = 200;
  std::string text = Utf8(std::wstring(uri.substr(0, kMax)));
  if (uri.size() > kMax) text += "...";
  return text;
}

// ComObject gives one interface of ours IUnknown's reference counting; the
// object starts with one reference, its creator's.
template <class I>
class ComObject : public I {
 public:
  explicit ComObject(const GUID& iid) : iid_(iid) {}
  HRESULT TAVRO_COMCALL QueryInterface(const GUID& iid, void** out) override {
    if (out == nullptr) return w::kPointer;
    if (w::SameIID(iid, w::kIIDUnknown) || w::SameIID(iid, iid_)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return w::kNoInterface;
  }
  ULONG TAVRO_COMCALL AddRef() override { return ++refs_; }
  ULONG TAVRO_COMCALL Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
  GUID iid_;
};

// Handler is a completion or event handler whose Invoke calls `fn`.
template <class I, class... Args>
class Handler final : public ComObject<I> {
 public:
  Handler(const GUID& iid, std::function<HRESULT(Args...)> fn) : ComObject<I>(iid), fn_(std::move(fn)) {}
  HRESULT TAVRO_COMCALL Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
};

// Ref holds one COM reference and releases it.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset(T* p = nullptr) {
    if (p_ != nullptr) p_->Release();
    p_ = p;
  }
  T** out() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Bridge is webview2_bridge.js, built into the program.
std::string_view Bridge() {
  auto b = webView2BridgeBytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The window hook: the window's procedure from installation on. Closing
// and minimising hide the window unless allowQuit is set.
struct WindowHook {
  HWND hwnd = nullptr;
  WNDPROC oldProc = nullptr;
  std::atomic<bool> allowQuit{false};
  std::function<void()> onHidden;

  void hide() {
    ShowWindow(hwnd, SW_HIDE);
    if (onHidden) onHidden();
  }
  void requestQuit() {
    if (hwnd == nullptr) return;
    allowQuit.store(true);
    ShowWindow(hwnd, SW_RESTORE);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  }
};

class WinWindow final : public WindowHost {
 public:
  WinWindow() = default;
  ~WinWindow() override;

  Status create(const WindowOptions& options, const WebView2Source& source);

  void Bind(std::string name, PageFunction fn) override { functions_.emplace_back(std::move(name), std::move(fn)); }
  void SetHTML(std::string_view html) override;
  void Run() override;
  void Dispatch(std::function<void()> fn) override;
  void Focus() override { focusWindow(hwnd_.load()); }
  void RequestQuit() override;

 private:
  static LRESULT CALLBACK WndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK HookProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT onMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp);

  Status makeWindow(const WindowOptions& options);
  Status startBrowser(const WebView2Source& source);
  HRESULT onEnvironment(HRESULT error, w::ICoreWebView2Environment* env);
  HRESULT onController(HRESULT error, w::ICoreWebView2Controller* controller);
  HRESULT onWebMessage(w::ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT onNavigationStarting(w::ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT onFrameNavigationStarting(w::ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT onNewWindowRequested(w::ICoreWebView2NewWindowRequestedEventArgs* args);
  Status addViewHandlers();
  void installHook();
  void navigate();
  void answer(int64_t id, const Result<std::string>& result);
  void runQueued();
  void fitBrowser();
  bool takeHandOver(const COPYDATASTRUCT* data);

  std::atomic<HWND> hwnd_{nullptr};
  bool com_ = false;
  Ref<w::ICoreWebView2Environment> env_;
  Ref<w::ICoreWebView2Controller> controller_;
  Ref<w::ICoreWebView2> view_;
  HRESULT startError_ = S_OK;  // the first failure while the browser starts
  bool ready_ = false;
  bool running_ = false;  // Run's loop is on
  bool start_hidden_ = false;  // Run leaves the window hidden
  // own_navigation_: navigate() has asked for the page and the browser
  // has not started that navigation yet. UI thread.
  bool own_navigation_ = false;
  std::function<Status(std::string_view)> open_in_browser_;
  // alive_ goes false when the window is destroyed; handlers the browser
  // may still hold check it before they touch the window.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::wstring html_;
  std::vector<std::pair<std::string, PageFunction>> functions_;
  WindowHook hook_;

  Mutex mu_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool loopEnded_ GUARDED_BY(mu_) = false;
};

WinWindow::~WinWindow() {
  *alive_ = false;
  if (controller_) controller_->Close();
  view_.reset();
  controller_.reset();
  env_.reset();
  if (HWND h = hwnd_.load(); h != nullptr && IsWindow(h)) DestroyWindow(h);
  {
    MutexLock lock(mu_);
    loopEnded_ = true;
    queue_.clear();
  }
  if (com_) CoUninitialize();
}

Status WinWindow::create(const WindowOptions& options, const WebView2Source& source) {
  com_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  start_hidden_ = options.start_hidden;
  open_in_browser_ = source.openInBrowser ? source.openInBrowser : openURL;
  if (auto ok = makeWindow(options); !ok) return ok;
  applyWindowChrome(hwnd_.load());
  if (auto ok = startBrowser(source); !ok) return ok;
  installHook();
  return {};
}

Status WinWindow::makeWindow(const WindowOptions& options) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = WndProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // The page's background. The class owns its brush from a successful
  // registration on (the system frees it with the class); a class that was
  // there already has its own, so this one goes at once.
  wc.hbrBackground = CreateSolidBrush(RGB(0x0b, 0x0f, 0x13));
  wc.lpszClassName = kWindowClassName;
  if (RegisterClassExW(&wc) == 0) {
    const DWORD err = GetLastError();
    if (wc.hbrBackground != nullptr) DeleteObject(wc.hbrBackground);
    if (err != ERROR_CLASS_ALREADY_EXISTS) return FailMsg(fmt::format("register window class: Windows error {}", err));
  }
  // Fixed size: no resizing border and no maximise button.
  const DWORD style = WS_OVERLAPPEDWINDOW & ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  HWND h = CreateWindowExW(0, kWindowClassName, Utf16(options.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                           options.width, options.height, nullptr, nullptr, instance, this);
  if (h == nullptr) return FailMsg(fmt::format("create window: Windows error {}", GetLastError()));
  hwnd_.store(h);

  // The client area becomes width x height at the window's scale, centred
  // in the work area of the monitor under the cursor (where the window
  // opens), and shrunk where the window with its frame would not fit there:
  // the page scrolls.
  UINT dpi = 96;
  if (auto dpi_for = reinterpret_cast<UINT(WINAPI*)(HWND)>(SystemProc(L"user32.dll", "GetDpiForWindow"))) {
    if (UINT d = dpi_for(h); d != 0) dpi = d;
  }
  const int cw = MulDiv(options.width, static_cast<int>(dpi), 96);
  const int ch = MulDiv(options.height, static_cast<int>(dpi), 96);
  RECT r{0, 0, cw, ch};
  AdjustWindowRectEx(&r, style, FALSE, 0);
  const int frame_w = (r.right - r.left) - cw;
  const int frame_h = (r.bottom - r.top) - ch;
  RECT work{};
  POINT cursor{};
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (GetCursorPos(&cursor) && GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY), &mi)) {
    work = mi.rcWork;
  } else if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
    work = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  const ScreenRect fit =
      FitWindow(cw, ch, frame_w, frame_h, {work.left, work.top, work.right - work.left, work.bottom - work.top});
  SetWindowPos(h, nullptr, fit.x, fit.y, fit.width + frame_w, fit.height + frame_h, SWP_NOZORDER | SWP_NOACTIVATE);
  return {};
}

// userDataFolder is the browser's data folder: named like the program's
// file, in the user's roaming application-data folder.
std::wstring userDataFolder() {
  std::wstring exe(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  exe.resize(n < exe.size() ? n : 0);
  std::wstring name = fs::path(exe).filename().wstring();
  if (name.empty()) name = L"tavro-client.exe";
  static constexpr GUID kRoamingAppData = {
      0x3eb685db, 0x65f9, 0x4cf6, {0xa0, 0x3a, 0xe3, 0xef, 0x65, 0x72, 0x9f, 0x3d}};
  using KnownFolderFn = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
  std::wstring base;
  if (auto known = reinterpret_cast<KnownFolderFn>(SystemProc(L"shell32.dll", "SHGetKnownFolderPath"))) {
    PWSTR path = nullptr;
    if (SUCCEEDED(known(kRoamingAppData, 0, nullptr, &path)) && path != nullptr) base = path;
    CoTaskMemFree(path);
  }
  if (base.empty()) return L"";  // the browser's own default
  return (fs::path(base) / name).wstring();
}

Status WinWindow::startBrowser(const WebView2Source& source) {
  auto loader = source.installed
                    ? installedWebView2Loader(source.loader, source.loader_sha256, source.loader_folder)
                    : ensureWebView2Loader(source.loader, source.loader_sha256, source.loader_folder);
  if (!loader) return Fail(loader.error());
  HMODULE module = LoadLibraryExW(loader->wstring().c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return FailMsg(fmt::format("load {}: Windows error {}", loader->string(), GetLastError()));
  auto create = reinterpret_cast<w::CreateEnvironmentFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, w::kCreateEnvironmentExport)));
  if (create == nullptr) return FailMsg(fmt::format("{} has no {}", loader->string(), w::kCreateEnvironmentExport));

  std::wstring data = userDataFolder();
  auto* done = new Handler<w::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                           w::ICoreWebView2Environment*>(
      w::kIIDCreateEnvironmentCompletedHandler,
      [this, alive = alive_](HRESULT error, w::ICoreWebView2Environment* env) {
        return *alive ? onEnvironment(error, env) : S_OK;
      });
  HRESULT hr = create(nullptr, data.empty() ? nullptr : data.c_str(), nullptr, done);
  done->Release();
  if (FAILED(hr)) return FailMsg("create WebView2 environment: " + HResultText(hr));
  // The browser answers through this thread's message loop.
  MSG msg;
  while (!ready_ && SUCCEEDED(startError_) && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (FAILED(startError_)) return FailMsg("start WebView2: " + HResultText(startError_));
  if (!ready_) return FailMsg("start WebView2: the window went away");
  return {};
}

HRESULT WinWindow::onEnvironment(HRESULT error, w::ICoreWebView2Environment* env) {
  if (FAILED(error) || env == nullptr) {
    startError_ = FAILED(error) ? error : E_FAIL;
    return S_OK;
  }
  env->AddRef();
  env_.reset(env);
  auto* done = new Handler<w::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                           w::ICoreWebView2Controller*>(
      w::kIIDCreateControllerCompletedHandler,
      [this, alive = alive_](HRESULT e, w::ICoreWebView2Controller* c) {
        return *alive ? onController(e, c) : S_OK;
      });
  HRESULT hr = env_->CreateCoreWebView2Controller(hwnd_.load(), done);
  done->Release();
  if (FAILED(hr)) startError_ = hr;
  return S_OK;
}

HRESULT WinWindow::onController(HRESULT error, w::ICoreWebView2Controller* controller) {
  if (FAILED(error) || controller == nullptr) {
    startError_ = FAILED(error) ? error : E_FAIL;
    return S_OK;
  }
  controller->AddRef();
  controller_.reset(controller);
  HRESULT hr = controller_->get_CoreWebView2(view_.out());
  if (FAILED(hr) || !view_) {
    startError_ = FAILED(hr) ? hr : E_FAIL;
    return S_OK;
  }
  // No developer tools, default context menus, status bar or zooming.
  Ref<w::ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.out())) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
  }
  if (Status added = addViewHandlers(); !added) {
    startError_ = E_FAIL;
    DefaultLogger().Printf("window: {}", added.error().text());
    return S_OK;
  }
  fitBrowser();
  controller_->put_IsVisible(TRUE);
  ready_ = true;
  return S_OK;
}

// addViewHandlers registers the view's event handlers; a view that cannot
// be guarded is not used.
Status WinWindow::addViewHandlers() {
  w::EventToken token{};
  auto* on_message = new Handler<w::ICoreWebView2WebMessageReceivedEventHandler, w::ICoreWebView2*,
                                 w::ICoreWebView2WebMessageReceivedEventArgs*>(
      w::kIIDWebMessageReceivedEventHandler,
      [this, alive = alive_](w::ICoreWebView2*, w::ICoreWebView2WebMessageReceivedEventArgs* args) {
        return *alive ? onWebMessage(args) : S_OK;
      });
  HRESULT hr = view_->add_WebMessageReceived(on_message, &token);
  on_message->Release();
  if (FAILED(hr)) return FailMsg("add WebMessageReceived: " + HResultText(hr));

  auto* on_navigation = new Handler<w::ICoreWebView2NavigationStartingEventHandler, w::ICoreWebView2*,
                                    w::ICoreWebView2NavigationStartingEventArgs*>(
      w::kIIDNavigationStartingEventHandler,
      [this, alive = alive_](w::ICoreWebView2*, w::ICoreWebView2NavigationStartingEventArgs* args) {
        return *alive ? onNavigationStarting(args) : S_OK;
      });
  hr = view_->add_NavigationStarting(on_navigation, &token);
  on_navigation->Release();
  if (FAILED(hr)) return FailMsg("add NavigationStarting: " + HResultText(hr));

  auto* on_frame = new Handler<w::ICoreWebView2NavigationStartingEventHandler, w::ICoreWebView2*,
                               w::ICoreWebView2NavigationStartingEventArgs*>(
      w::kIIDNavigationStartingEventHandler,
      [this, alive = alive_](w::ICoreWebView2*, w::ICoreWebView2NavigationStartingEventArgs* args) {
        return *alive ? onFrameNavigationStarting(args) : S_OK;
      });
  hr = view_->add_FrameNavigationStarting(on_frame, &token);
  on_frame->Release();
  if (FAILED(hr)) return FailMsg("add FrameNavigationStarting: " + HResultText(hr));

  auto* on_new_window = new Handler<w::ICoreWebView2NewWindowRequestedEventHandler, w::ICoreWebView2*,
                                    w::ICoreWebView2NewWindowRequestedEventArgs*>(
      w::kIIDNewWindowRequestedEventHandler,
      [this, alive = alive_](w::ICoreWebView2*, w::ICoreWebView2NewWindowRequestedEventArgs* args) {
        return *alive ? onNewWindowRequested(args) : S_OK;
      });
  hr = view_->add_NewWindowRequested(on_new_window, &token);
  on_new_window->Release();
  if (FAILED(hr)) return FailMsg("add NewWindowRequested: " + HResultText(hr));
  return {};
}

HRESULT WinWindow::onNavigationStarting(w::ICoreWebView2NavigationStartingEventArgs* args) {
  if (args == nullptr) return S_OK;
  LPWSTR raw = nullptr;
  const std::wstring uri = SUCCEEDED(args->get_Uri(&raw)) ? TakeText(raw) : std::wstring();
  const bool allowed = pageNavigationAllowed(uri, own_navigation_);
  own_navigation_ = false;
  if (!allowed) args->put_Cancel(TRUE);
  return S_OK;
}

// Our page has no frames: a frame's navigation is always someone else's.
HRESULT WinWindow::onFrameNavigationStarting(w::ICoreWebView2NavigationStartingEventArgs* args) {
  if (args != nullptr) args->put_Cancel(TRUE);
  return S_OK;
}

HRESULT WinWindow::onNewWindowRequested(w::ICoreWebView2NewWindowRequestedEventArgs* args) {
  if (args == nullptr) return S_OK;
  // Handled with no window given: the view opens none, whatever follows.
  args->put_Handled(TRUE);
  LPWSTR raw = nullptr;
  const std::wstring uri = SUCCEEDED(args->get_Uri(&raw)) ? TakeText(raw) : std::wstring();
  if (!opensInBrowser(uri)) {
    DefaultLogger().Printf("window: a new window for {} refused", Shortened(uri));
    return S_OK;
  }
  if (Status opened = open_in_browser_(Utf8(uri)); !opened) {
    DefaultLogger().Printf("window: {}", opened.error().text());
  }
  return S_OK;
}

void WinWindow::fitBrowser() {
  if (!controller_) return;
  RECT r{};
  GetClientRect(hwnd_.load(), &r);
  w::RECT bounds{r.left, r.top, r.right, r.bottom};
  controller_->put_Bounds(bounds);
}

void WinWindow::installHook() {
  HWND h = hwnd_.load();
  hook_.hwnd = h;
  hook_.oldProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(h, GWLP_WNDPROC));
  SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(HookProc));
  // A later start hands over its link even when it runs at a lower
  // integrity level than this (elevated) program, as a clicked link does.
  using FilterFn = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
  if (auto allow = reinterpret_cast<FilterFn>(SystemProc(L"user32.dll", "ChangeWindowMessageFilterEx"))) {
    allow(h, WM_COPYDATA, 1 /* MSGFLT_ALLOW */, nullptr);
  }
}

void WinWindow::SetHTML(std::string_view html) {
  html_ = Utf16(html);
  nlohmann::json names = nlohmann::json::array();
  for (const auto& f : functions_) names.push_back(f.first);
  std::string script = "window.__tavroNames = " + names.dump() + ";\n" + std::string(Bridge());
  // The page is loaded once the script is in place, so that its first
  // document already has the functions.
  auto* done = new Handler<w::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
      w::kIIDAddScriptCompletedHandler, [this, alive = alive_](HRESULT, LPCWSTR) {
        if (*alive) navigate();
        return S_OK;
      });
  HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(Utf16(script).c_str(), done);
  done->Release();
  if (FAILED(hr)) navigate();
}

void WinWindow::navigate() {
  if (!view_) return;
  own_navigation_ = true;
  if (FAILED(view_->NavigateToString(html_.c_str()))) own_navigation_ = false;
}

HRESULT WinWindow::onWebMessage(w::ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (args == nullptr) return S_OK;
  LPWSTR raw = nullptr;
  const std::wstring source = SUCCEEDED(args->get_Source(&raw)) ? TakeText(raw) : std::wstring();
  if (!messageFromPage(source)) {
    DefaultLogger().Printf("window: a message from {} ignored", Shortened(source));
    return S_OK;
  }
  raw = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&raw)) || raw == nullptr) return S_OK;
  std::string text = Utf8(raw);
  CoTaskMemFree(raw);
  const nlohmann::json msg = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Without a numeric id there is no promise to answer.
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer()) return S_OK;
  const int64_t id = msg["id"].get<int64_t>();
  Reply reply = [this, id](Result<std::string> result) {
    Dispatch([this, id, result = std::move(result)] { answer(id, result); });
  };
  if (!msg.contains("name") || !msg["name"].is_string() || !msg.contains("args") || !msg["args"].is_array()) {
    reply(FailMsg("bridge: malformed call"));
    return S_OK;
  }
  const std::string name = msg["name"].get<std::string>();
  for (auto& [fn_name, fn] : functions_) {
    if (fn_name == name) {
      fn(msg["args"].dump(), std::move(reply));
      return S_OK;
    }
  }
  reply(FailMsg("bridge: unknown function " + name));
  return S_OK;
}

void WinWindow::answer(int64_t id, const Result<std::string>& result) {
  if (!view_) return;
  std::string message;
  if (result && nlohmann::json::accept(*result)) {
    message = fmt::format(R"({{"id":{},"result":{}}})", id, *result);
  } else {
    std::string error = result ? "bridge: answer is not JSON" : result.error().text();
    message = fmt::format(R"({{"id":{},"error":{}}})", id,
                          nlohmann::json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  view_->PostWebMessageAsJson(Utf16(message).c_str());
}

void WinWindow::Run() {
  HWND h = hwnd_.load();
  if (!start_hidden_) {
    ShowWindow(h, SW_SHOWNORMAL);
    UpdateWindow(h);
    SetForegroundWindow(h);
  }
  running_ = true;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  running_ = false;
  MutexLock lock(mu_);
  loopEnded_ = true;
  queue_.clear();
}

void WinWindow::Dispatch(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (loopEnded_) return;
    queue_.push_back(std::move(fn));
  }
  PostMessageW(hwnd_.load(), kRunQueued, 0, 0);
}

void WinWindow::runQueued() {
  std::deque<std::function<void()>> batch;
  {
    MutexLock lock(mu_);
    batch.swap(queue_);
  }
  for (auto& fn : batch) fn();
}

void WinWindow::RequestQuit() { hook_.requestQuit(); }

// takeHandOver accepts a later start's link: imported as the page's
// "importText" imports pasted text (the page shows it at its next poll),
// and the window comes to the front. The work is queued, so the sender is
// answered at once.
bool WinWindow::takeHandOver(const COPYDATASTRUCT* data) {
  if (data == nullptr || data->dwData != kHandOverTag || data->cbData > kHandOverMaxLen) return false;
  if (data->cbData > 0 && data->lpData == nullptr) return false;
  std::string link(static_cast<const char*>(data->lpData), data->cbData);
  Dispatch([this, link = std::move(link)] {
    if (!link.empty()) {
      for (auto& [name, fn] : functions_) {
        if (name == "importText") fn(nlohmann::json::array({link}).dump(), [](Result<std::string>) {});
      }
    }
    Focus();
  });
  return true;
}

LRESULT CALLBACK WinWindow::WndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<WinWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(h, msg, wp, lp);
  return self->onMessage(h, msg, wp, lp);
}

LRESULT WinWindow::onMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kRunQueued:
      runQueued();
      return 0;
    case WM_SIZE:
      if (wp != SIZE_MINIMIZED) fitBrowser();
      return 0;
    case WM_ACTIVATE:
      // Keyboard focus goes into the page whenever the window is activated.
      if (LOWORD(wp) != WA_INACTIVE && controller_) controller_->MoveFocus(w::kMoveFocusProgrammatic);
      return 0;
    case WM_COPYDATA:
      return takeHandOver(reinterpret_cast<const COPYDATASTRUCT*>(lp)) ? TRUE : FALSE;
    case WM_DESTROY:
      // Ends Run's loop. A window destroyed outside it (a failed start)
      // must leave no quit message behind, or the next message box or
      // loop of this thread would end at once.
      if (running_) PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(h, GWLP_USERDATA, 0);
      break;
    default:
      break;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

LRESULT CALLBACK WinWindow::HookProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<WinWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(h, msg, wp, lp);
  WindowHook& hook = self->hook_;
  if (msg == WM_SIZE && wp == SIZE_MINIMIZED) {
    hook.hide();
    return 0;
  }
  if (msg == WM_CLOSE && !hook.allowQuit.load()) {
    hook.hide();
    return 0;
  }
  if (msg == WM_SYSCOMMAND && (wp & 0xFFF0) == SC_MINIMIZE) {
    hook.hide();
    return 0;
  }
  return CallWindowProcW(hook.oldProc, h, msg, wp, lp);
}

}  // namespace

bool isPageAddress(std::wstring_view uri) {
  return uri == L"about:blank" || StartsWithNoCase(uri, L"data:text/html");
}

bool pageNavigationAllowed(std::wstring_view uri, bool own_pending) { return own_pending && isPageAddress(uri); }

bool messageFromPage(std::wstring_view source) { return isPageAddress(source); }

bool opensInBrowser(std::wstring_view uri) {
  return StartsWithNoCase(uri, L"https://") || StartsWithNoCase(uri, L"http://");
}

Result<std::unique_ptr<WindowHost>> newWebView2Window(const WindowOptions& options, const WebView2Source& source) {
  auto window = std::make_unique<WinWindow>();
  if (auto ok = window->create(options, source); !ok) {
    window.reset();
    if (source.showError) source.showError(kNoWindowText);
    return Fail(Error::Wrapped(std::string(kNoWindowText), ok.error()));
  }
  return std::unique_ptr<WindowHost>(std::move(window));
}

Result<std::unique_ptr<WindowHost>> NewWindowHost(const WindowOptions& options) {
  WebView2Source source;
  source.loader = webView2LoaderBytes();
  source.loader_sha256 = TAVRO_WEBVIEW2_LOADER_SHA256;
  std::wstring exe(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  exe.resize(n < exe.size() ? n : 0);
  source.loader_folder = fs::path(exe).parent_path();
  source.installed = clienttun::InstalledProgram(source.loader_folder, KnownFolder(kFolderProgramFiles));
  source.showError = [](std::string_view text) {
    MessageBoxW(nullptr, Utf16(text).c_str(), L"Tavro by KALVE", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  };
  auto window = newWebView2Window(options, source);
  if (!window) {
    // The entry logs the message; the cause goes to the log before it.
    if (Error cause = window.error().Cause()) DefaultLogger().Printf("window: {}", cause.text());
    return window;
  }
  // Only now, with a window to show, does the program let go of its
  // console: a start that fails is never invisible.
  HideConsole();
  return window;
}

}  // namespace tavro::desktop
