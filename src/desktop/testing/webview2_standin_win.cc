// A stand-in for the WebView2 runtime and its loader, for the window's
// tests under Wine, where WebView2 cannot run. Built as a DLL that exports
// the loader's entry point, it implements the interfaces the window uses
// (through the same declarations, whose slots webview2_com_test.cc checks
// against the IDL) over a page that the test scripts: it records the
// options and every call the window makes, delivers the page's messages,
// and collects the window's replies. Like the runtime, it answers every
// asynchronous call later, through the calling thread's message loop.
//
// The test drives it through the exports named Standin*, in the same
// process: the state is one per process and guarded by one mutex; the COM
// objects live on the window's UI thread. Besides the page's messages, a
// test can raise what a page could make the browser do: a navigation of
// the view or of a frame, a request for a new window, and a message from
// another document than the window's page; the event arguments the window
// set (cancel, handled) are recorded among the calls.
//
// A test of the whole program drives it from outside instead, through a
// folder named by TAVRO_WEBVIEW2_STANDIN_INBOX: every file "*.json" that
// appears there is delivered as a page message (in name order) and
// removed, and each reply of the window is appended to "replies.log" in
// that folder, one line each.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/win_text.h"
#include "desktop/webview2_com.h"

namespace w = tavro::desktop::wv2;

// This DLL's own module: each copy of the stand-in registers its own
// window class.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Narrow is Utf8 for what the host hands over, which may be null.
std::string Narrow(const wchar_t* text) { return text == nullptr ? "(null)" : tavro::Utf8(text); }

struct State {
  tavro::Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  std::vector<std::string> replies GUARDED_BY(mu);
  std::string script GUARDED_BY(mu);
  std::string html GUARDED_BY(mu);
  HRESULT createError GUARDED_BY(mu) = S_OK;
  HRESULT controllerError GUARDED_BY(mu) = S_OK;
  std::string text;                  // the last StandinText answer
  HWND pump = nullptr;               // the UI thread's message window
  bool navigated = false;            // UI thread
  w::ICoreWebView2WebMessageReceivedEventHandler* onMessage = nullptr;  // UI thread
  w::ICoreWebView2NavigationStartingEventHandler* onNavigation = nullptr;  // UI thread
  w::ICoreWebView2NavigationStartingEventHandler* onFrameNavigation = nullptr;  // UI thread
  w::ICoreWebView2NewWindowRequestedEventHandler* onNewWindow = nullptr;  // UI thread
  w::ICoreWebView2* view = nullptr;                                     // UI thread
};

State& S() {
  static State state;
  return state;
}

void Record(std::string call) {
  tavro::MutexLock lock(S().mu);
  S().calls.push_back(std::move(call));
}

constexpr UINT kRun = WM_APP + 7;
constexpr UINT_PTR kInboxTimer = 1;

void DeliverPageMessage(const std::string& source, const std::string& json);

// The address the runtime reports for a document loaded from text.
constexpr char kTextPageSource[] = "about:blank";

// Hold keeps one handler of an event, as add_* does.
template <class H>
void Hold(H*& slot, H* handler) {
  handler->AddRef();
  if (slot != nullptr) slot->Release();
  slot = handler;
}

template <class H>
void Drop(H*& slot) {
  if (slot != nullptr) slot->Release();
  slot = nullptr;
}

// CoText is a copy of `text` for the caller to free with CoTaskMemFree.
HRESULT CoText(const std::string& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  std::wstring wide = tavro::Utf16(text);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, copy);
  *out = copy;
  return S_OK;
}

std::wstring InboxFolder() {
  const wchar_t* folder = _wgetenv(L"TAVRO_WEBVIEW2_STANDIN_INBOX");
  return folder == nullptr ? std::wstring() : std::wstring(folder);
}

// CheckInbox delivers and removes the messages waiting in the inbox.
void CheckInbox() {
  if (!S().navigated) return;  // the page would not hear it yet
  const std::wstring folder = InboxFolder();
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L"\\*.json").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  std::sort(names.begin(), names.end());
  for (const std::wstring& name : names) {
    const std::wstring path = folder + L"\\" + name;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) continue;  // still being written
    std::string json(GetFileSize(f, nullptr), '\0');
    DWORD got = 0;
    const bool read = ReadFile(f, json.data(), static_cast<DWORD>(json.size()), &got, nullptr);
    CloseHandle(f);
    if (!read) continue;
    json.resize(got);
    DeleteFileW(path.c_str());
    DeliverPageMessage(kTextPageSource, json);
  }
}

void AppendReplyToInbox(const std::string& json) {
  const std::wstring folder = InboxFolder();
  if (folder.empty()) return;
  HANDLE f = CreateFileW((folder + L"\\replies.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  const std::string line = json + "\n";
  DWORD written = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(f);
}

LRESULT CALLBACK PumpProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_TIMER && wp == kInboxTimer) {
    CheckInbox();
    return 0;
  }
  if (msg == kRun) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lp);
    (*fn)();
    delete fn;
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

// Later runs `fn` from the UI thread's message loop, as the runtime
// answers.
void Later(std::function<void()> fn) {
  PostMessageW(S().pump, kRun, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
}

template <class I>
class Object : public I {
 public:
  explicit Object(const GUID& iid) : iid_(iid) {}
  HRESULT TAVRO_COMCALL QueryInterface(const GUID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (w::SameIID(iid, w::kIIDUnknown) || w::SameIID(iid, iid_)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG TAVRO_COMCALL AddRef() override { return ++refs_; }
  ULONG TAVRO_COMCALL Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;

 private:
  std::atomic<ULONG> refs_{1};
  GUID iid_;
};

class Settings final : public Object<w::ICoreWebView2Settings> {
 public:
  Settings() : Object(w::kIIDSettings) {}
  HRESULT TAVRO_COMCALL put_IsStatusBarEnabled(BOOL v) override { return put("IsStatusBarEnabled", v); }
  HRESULT TAVRO_COMCALL put_AreDevToolsEnabled(BOOL v) override { return put("AreDevToolsEnabled", v); }
  HRESULT TAVRO_COMCALL put_AreDefaultContextMenusEnabled(BOOL v) override {
    return put("AreDefaultContextMenusEnabled", v);
  }
  HRESULT TAVRO_COMCALL put_IsZoomControlEnabled(BOOL v) override { return put("IsZoomControlEnabled", v); }

 private:
  static HRESULT put(const char* name, BOOL v) {
    Record(std::string("settings ") + name + " " + std::to_string(v));
    return S_OK;
  }
};

class MessageArgs final : public Object<w::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, std::string json)
      : Object(w::kIIDWebMessageReceivedEventArgs), source_(std::move(source)), json_(std::move(json)) {}
  HRESULT TAVRO_COMCALL get_Source(LPWSTR* out) override { return CoText(source_, out); }
  HRESULT TAVRO_COMCALL get_WebMessageAsJson(LPWSTR* out) override { return CoText(json_, out); }

 private:
  std::string source_;
  std::string json_;
};

class NavigationArgs final : public Object<w::ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationArgs(std::string uri) : Object(w::kIIDNavigationStartingEventArgs), uri_(std::move(uri)) {}
  HRESULT TAVRO_COMCALL get_Uri(LPWSTR* out) override { return CoText(uri_, out); }
  HRESULT TAVRO_COMCALL put_Cancel(BOOL cancel) override {
    cancel_ = cancel != FALSE;
    return S_OK;
  }
  bool cancelled() const { return cancel_; }

 private:
  std::string uri_;
  bool cancel_ = false;
};

class NewWindowArgs final : public Object<w::ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::string uri) : Object(w::kIIDNewWindowRequestedEventArgs), uri_(std::move(uri)) {}
  HRESULT TAVRO_COMCALL get_Uri(LPWSTR* out) override { return CoText(uri_, out); }
  HRESULT TAVRO_COMCALL put_Handled(BOOL handled) override {
    handled_ = handled != FALSE;
    return S_OK;
  }
  bool handled() const { return handled_; }

 private:
  std::string uri_;
  bool handled_ = false;
};

// RaiseNavigation runs the navigation's handler (of the view or of a
// frame) and returns whether it was cancelled; records the outcome.
bool RaiseNavigation(const std::string& uri, bool frame) {
  auto* handler = frame ? S().onFrameNavigation : S().onNavigation;
  auto* args = new NavigationArgs(uri);
  if (handler != nullptr && S().view != nullptr) handler->Invoke(S().view, args);
  const bool cancelled = args->cancelled();
  args->Release();
  // A data: address is cut short: the page's text does not matter here.
  Record(std::string(frame ? "FrameNavigationStarting " : "NavigationStarting ") +
         (uri.starts_with("data:") ? uri.substr(0, uri.find(',')) : uri) + (cancelled ? " cancelled" : " allowed"));
  return cancelled;
}

class WebView final : public Object<w::ICoreWebView2> {
 public:
  WebView() : Object(w::kIIDCoreWebView2) {}
  ~WebView() override {
    Drop(S().onMessage);
    Drop(S().onNavigation);
    Drop(S().onFrameNavigation);
    Drop(S().onNewWindow);
  }
  HRESULT TAVRO_COMCALL get_Settings(w::ICoreWebView2Settings** out) override {
    Record("get_Settings");
    *out = new Settings();
    return S_OK;
  }
  HRESULT TAVRO_COMCALL NavigateToString(LPCWSTR html) override {
    Record("NavigateToString");
    // As the runtime, the document given as text is navigated to as a
    // data: address, and the host may cancel that too.
    if (RaiseNavigation("data:text/html;charset=utf-8;base64,", false)) return S_OK;
    {
      tavro::MutexLock lock(S().mu);
      S().html = Narrow(html);
    }
    S().navigated = true;
    return S_OK;
  }
  HRESULT TAVRO_COMCALL AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, w::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    Record("AddScriptToExecuteOnDocumentCreated");
    {
      tavro::MutexLock lock(S().mu);
      S().script = Narrow(script);
    }
    if (done != nullptr) {
      done->AddRef();
      Later([done] {
        Record("AddScriptToExecuteOnDocumentCreated done");
        done->Invoke(S_OK, L"script-1");
        done->Release();
      });
    }
    return S_OK;
  }
  HRESULT TAVRO_COMCALL PostWebMessageAsJson(LPCWSTR json) override {
    AppendReplyToInbox(Narrow(json));
    tavro::MutexLock lock(S().mu);
    S().replies.push_back(Narrow(json));
    return S_OK;
  }
  HRESULT TAVRO_COMCALL add_WebMessageReceived(w::ICoreWebView2WebMessageReceivedEventHandler* handler,
                                               w::EventToken* token) override {
    Record("add_WebMessageReceived");
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    Hold(S().onMessage, handler);
    token->value = 1;
    return S_OK;
  }
  HRESULT TAVRO_COMCALL add_NavigationStarting(w::ICoreWebView2NavigationStartingEventHandler* handler,
                                               w::EventToken* token) override {
    Record("add_NavigationStarting");
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    Hold(S().onNavigation, handler);
    token->value = 2;
    return S_OK;
  }
  HRESULT TAVRO_COMCALL add_FrameNavigationStarting(w::ICoreWebView2NavigationStartingEventHandler* handler,
                                                    w::EventToken* token) override {
    Record("add_FrameNavigationStarting");
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    Hold(S().onFrameNavigation, handler);
    token->value = 3;
    return S_OK;
  }
  HRESULT TAVRO_COMCALL add_NewWindowRequested(w::ICoreWebView2NewWindowRequestedEventHandler* handler,
                                               w::EventToken* token) override {
    Record("add_NewWindowRequested");
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    Hold(S().onNewWindow, handler);
    token->value = 4;
    return S_OK;
  }
};

class Controller final : public Object<w::ICoreWebView2Controller> {
 public:
  Controller() : Object(w::kIIDController), view_(new WebView()) { S().view = view_; }
  ~Controller() override {
    S().view = nullptr;
    view_->Release();
  }
  HRESULT TAVRO_COMCALL put_IsVisible(BOOL v) override {
    Record("put_IsVisible " + std::to_string(v));
    return S_OK;
  }
  HRESULT TAVRO_COMCALL put_Bounds(w::RECT r) override {
    Record("put_Bounds " + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
    return S_OK;
  }
  HRESULT TAVRO_COMCALL MoveFocus(w::MoveFocusReason reason) override {
    Record("MoveFocus " + std::to_string(reason));
    return S_OK;
  }
  HRESULT TAVRO_COMCALL Close() override {
    Record("Close");
    return S_OK;
  }
  HRESULT TAVRO_COMCALL get_CoreWebView2(w::ICoreWebView2** out) override {
    view_->AddRef();
    *out = view_;
    return S_OK;
  }

 private:
  WebView* view_;
};

class Environment final : public Object<w::ICoreWebView2Environment> {
 public:
  Environment() : Object(w::kIIDEnvironment) {}
  HRESULT TAVRO_COMCALL CreateCoreWebView2Controller(
      HWND parent, w::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    Record(std::string("CreateCoreWebView2Controller parent=") + (IsWindow(parent) ? "window" : "none"));
    if (done == nullptr) return E_INVALIDARG;
    HRESULT error;
    {
      tavro::MutexLock lock(S().mu);
      error = S().controllerError;
    }
    done->AddRef();
    Later([done, error] {
      if (FAILED(error)) {
        done->Invoke(error, nullptr);
      } else {
        auto* controller = new Controller();
        done->Invoke(S_OK, controller);
        controller->Release();
      }
      done->Release();
    });
    return S_OK;
  }
};

}  // namespace

namespace {

void DeliverPageMessage(const std::string& source, const std::string& json) {
  Later([source, json] {
    if (!S().navigated || S().onMessage == nullptr || S().view == nullptr) return;
    auto* args = new MessageArgs(source, json);
    S().onMessage->Invoke(S().view, args);
    args->Release();
  });
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT TAVRO_COMCALL
CreateCoreWebView2EnvironmentWithOptions(LPCWSTR browser_folder, LPCWSTR user_data_folder, IUnknown* options,
                                         w::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  Record("CreateCoreWebView2EnvironmentWithOptions browser=" + Narrow(browser_folder) +
         " data=" + Narrow(user_data_folder) + " options=" + (options == nullptr ? "none" : "some"));
  HRESULT error;
  {
    tavro::MutexLock lock(S().mu);
    error = S().createError;
  }
  // The runtime is missing: the loader fails at once, as the real one does.
  if (FAILED(error)) return error;
  if (done == nullptr) return E_INVALIDARG;
  if (S().pump == nullptr) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = PumpProc;
    wc.hInstance = reinterpret_cast<HINSTANCE>(&__ImageBase);
    wc.lpszClassName = L"TavroWebView2Standin";
    RegisterClassW(&wc);
    S().pump = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (!InboxFolder().empty()) SetTimer(S().pump, kInboxTimer, 100, nullptr);
  }
  done->AddRef();
  Later([done] {
    auto* env = new Environment();
    done->Invoke(S_OK, env);
    env->Release();
    done->Release();
  });
  return S_OK;
}

// StandinReset forgets what was recorded and sets the answers to creating
// the environment and the controller (S_OK, or the error to give).
__declspec(dllexport) void StandinReset(HRESULT create_error, HRESULT controller_error) {
  tavro::MutexLock lock(S().mu);
  S().calls.clear();
  S().replies.clear();
  S().script.clear();
  S().html.clear();
  S().createError = create_error;
  S().controllerError = controller_error;
}

// StandinText returns what was recorded, one entry a line: "calls",
// "replies", "script" or "html". The text stays valid until the next call.
__declspec(dllexport) const char* StandinText(const char* what) {
  tavro::MutexLock lock(S().mu);
  std::string name = what;
  std::string out;
  if (name == "calls" || name == "replies") {
    for (const std::string& line : name == "calls" ? S().calls : S().replies) out += line + "\n";
  } else if (name == "script") {
    out = S().script;
  } else if (name == "html") {
    out = S().html;
  }
  S().text = std::move(out);
  return S().text.c_str();
}

// StandinPageMessage delivers a message that the page posts (its JSON
// text) to the window, later, on the UI thread; like the runtime, nothing
// is delivered before the page has been loaded. Safe from any thread once
// the environment exists.
__declspec(dllexport) void StandinPageMessage(const char* json) { DeliverPageMessage(kTextPageSource, json); }

// StandinForeignMessage delivers a message as StandinPageMessage does, but
// posted by the document at `source`.
__declspec(dllexport) void StandinForeignMessage(const char* source, const char* json) {
  DeliverPageMessage(source, json);
}

// StandinNavigate raises the view's navigation to `uri` (of a frame when
// `frame` is nonzero), later, on the UI thread; the outcome is recorded
// among the calls as "NavigationStarting <uri> cancelled" or "... allowed".
__declspec(dllexport) void StandinNavigate(const char* uri, int frame) {
  Later([uri = std::string(uri), frame] { RaiseNavigation(uri, frame != 0); });
}

// StandinNewWindow raises the page's request for a new window at `uri`,
// later, on the UI thread; recorded as "NewWindowRequested <uri> handled=N".
// The stand-in never opens a window: an unhandled request is only
// recorded.
__declspec(dllexport) void StandinNewWindow(const char* uri) {
  Later([uri = std::string(uri)] {
    auto* args = new NewWindowArgs(uri);
    if (S().onNewWindow != nullptr && S().view != nullptr) S().onNewWindow->Invoke(S().view, args);
    Record("NewWindowRequested " + uri + " handled=" + (args->handled() ? "1" : "0"));
    args->Release();
  });
}

}  // extern "C"
