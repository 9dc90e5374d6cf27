#include "desktop/single_instance.h"
#include "desktop/single_instance_win.h"

#include <windows.h>

#include <string>

#include "desktop/window_win.h"

namespace tavro::desktop {

namespace {

class NoListener final : public InstanceListener {
 public:
  void Serve(std::function<void(std::vector<std::string>)>) override {}
  void Stop() override {}
};

}  // namespace

// On Windows the entry makes the claim (claimFirstInstance) before the
// desktop application starts, and a later start's link reaches the window
// as WM_COPYDATA; a start that gets here is the first.
Result<std::unique_ptr<InstanceListener>> ClaimInstance(std::span<const std::string>, const InstanceOptions&) {
  return std::unique_ptr<InstanceListener>(std::make_unique<NoListener>());
}

bool claimFirstInstanceWith(const MarkCalls& calls) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    MarkCall made = calls.create();
    if (made.handle != nullptr) {
      if (made.error != ERROR_ALREADY_EXISTS) return true;  // kept: this is the first
      calls.close(made.handle);
      return false;
    }
    // No mark to be had at all (the name taken by another kind of object,
    // no memory): run as the first rather than not at all.
    if (made.error != ERROR_ACCESS_DENIED) return true;
    // A mark this process may not take in full: an elevated instance made it.
    MarkCall opened = calls.open();
    if (opened.handle != nullptr) {
      calls.close(opened.handle);
      return false;
    }
    if (opened.error != ERROR_FILE_NOT_FOUND) return false;  // there, even if closed to us
    // The other instance ended between the two calls: claim again.
  }
  return true;
}

MarkCalls systemMarkCalls(const wchar_t* name) {
  MarkCalls calls;
  calls.create = [name] {
    HANDLE h = CreateMutexW(nullptr, FALSE, name);
    return MarkCall{h, GetLastError()};
  };
  calls.open = [name] {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name);
    return MarkCall{h, GetLastError()};
  };
  calls.close = [](void* h) { CloseHandle(h); };
  return calls;
}

namespace {

// The first's handle of the mark, kept until the process ends or lets the
// mark go for an elevated restart. Used by the UI thread only (the entry's
// claim comes before the window's thread exists).
HANDLE g_mark = nullptr;

}  // namespace

bool claimFirstInstance() {
  MarkCalls calls = systemMarkCalls(kInstanceMutexName);
  MarkCalls keeping = calls;
  keeping.create = [&calls] {
    MarkCall made = calls.create();
    if (made.handle != nullptr && made.error != ERROR_ALREADY_EXISTS) {
      if (g_mark != nullptr) CloseHandle(g_mark);
      g_mark = made.handle;
    }
    return made;
  };
  return claimFirstInstanceWith(keeping);
}

void releaseInstanceMark() {
  if (g_mark == nullptr) return;
  CloseHandle(g_mark);
  g_mark = nullptr;
}

bool handOverToFirstInstance(std::string_view link) {
  if (link.size() > kHandOverMaxLen) link = {};
  // The first instance may still be starting: its window comes once the
  // browser is up.
  HWND window = nullptr;
  for (int i = 0; i < 100 && window == nullptr; ++i) {
    window = FindWindowW(kWindowClassName, nullptr);
    if (window == nullptr) Sleep(100);
  }
  if (window == nullptr) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != 0) AllowSetForegroundWindow(pid);
  std::string text(link);
  COPYDATASTRUCT data{};
  data.dwData = kHandOverTag;
  data.cbData = static_cast<DWORD>(text.size());
  data.lpData = text.data();
  DWORD_PTR result = 0;
  LRESULT sent = SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                                     5000, &result);
  return sent != 0 && result == TRUE;
}

}  // namespace tavro::desktop
