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
// objects live on the window's UI thread.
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
#include "clientui/webview2_com.h"

namespace w = tavro::clientui::wv2;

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

void DeliverPageMessage(const std::string& json);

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
    DeliverPageMessage(json);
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
  explicit MessageArgs(std::string json) : Object(w::kIIDWebMessageReceivedEventArgs), json_(std::move(json)) {}
  HRESULT TAVRO_COMCALL get_WebMessageAsJson(LPWSTR* out) override {
    if (out == nullptr) return E_POINTER;
    std::wstring text = tavro::Utf16(json_);
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
    *out = copy;
    return S_OK;
  }

 private:
  std::string json_;
};

class WebView final : public Object<w::ICoreWebView2> {
 public:
  WebView() : Object(w::kIIDCoreWebView2) {}
  ~WebView() override {
    if (S().onMessage != nullptr) S().onMessage->Release();
    S().onMessage = nullptr;
  }
  HRESULT TAVRO_COMCALL get_Settings(w::ICoreWebView2Settings** out) override {
    Record("get_Settings");
    *out = new Settings();
    return S_OK;
  }
  HRESULT TAVRO_COMCALL NavigateToString(LPCWSTR html) override {
    Record("NavigateToString");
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
    handler->AddRef();
    if (S().onMessage != nullptr) S().onMessage->Release();
    S().onMessage = handler;
    token->value = 1;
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

void DeliverPageMessage(const std::string& json) {
  Later([json] {
    if (!S().navigated || S().onMessage == nullptr || S().view == nullptr) return;
    auto* args = new MessageArgs(json);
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
__declspec(dllexport) void StandinPageMessage(const char* json) { DeliverPageMessage(json); }

}  // extern "C"
