// A running tavro-client as the installer's test needs one: copied to a file
// named tavro-client.exe, it waits until asked to end.
//
//   running_standin listen   waits on the `up` command's own interrupt
//                            listener; once stopped, takes a moment (the
//                            tunnel going down), prints "disconnected",
//                            reports Done and exits 0
//   running_standin desktop  the same through the desktop application's
//                            session-end watch
//   running_standin stuck    keeps a top-level window that ignores every
//                            request and never ends by itself
//
// Each prints "ready" once it listens.
#include <windows.h>

#include <cstdio>
#include <future>
#include <string>

#include "base/stop.h"
#include "cmd/cmd_up_signals.h"
#include "desktop/session_end.h"

namespace {

int Listen() {
  auto listener = tavro::cmd::ListenForInterrupts();
  if (!listener) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  tavro::WaitForStop((*listener)->Token());
  Sleep(500);
  std::printf("disconnected\n");
  std::fflush(stdout);
  (*listener)->Done();
  return 0;
}

int Desktop() {
  std::promise<void> ended;
  auto watch = tavro::desktop::WatchSessionEnd([&] { ended.set_value(); });
  if (!watch) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  ended.get_future().wait();
  Sleep(500);
  std::printf("disconnected\n");
  std::fflush(stdout);
  (*watch)->Done();
  return 0;
}

LRESULT CALLBACK IgnoreEnd(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_ENDSESSION) return 0;
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

int Stuck() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = IgnoreEnd;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TavroStuckStandin";
  RegisterClassW(&wc);
  if (CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                      nullptr) == nullptr) {
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc == 2 ? argv[1] : L"";
  if (mode == L"listen") return Listen();
  if (mode == L"desktop") return Desktop();
  if (mode == L"stuck") return Stuck();
  return 2;
}
