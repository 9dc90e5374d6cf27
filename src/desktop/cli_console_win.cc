// The console of a windowed program: AttachConsole to the parent's console,
// else AllocConsole. Both come from kernel32.dll, loaded from the system
// directory only and looked up by name once.
#include "desktop/cli_console.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace tavro::desktop {

namespace {

using AttachConsoleFn = BOOL(WINAPI*)(DWORD);
using AllocConsoleFn = BOOL(WINAPI*)();

struct ConsoleApi {
  AttachConsoleFn attach = nullptr;
  AllocConsoleFn alloc = nullptr;
};

// LoadKernel32 loads kernel32.dll from the system directory only. Windows 7
// without its loader update rejects LOAD_LIBRARY_SEARCH_SYSTEM32; the full
// path then does the same job.
HMODULE LoadKernel32() {
  HMODULE module = ::LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module != nullptr) return module;
  wchar_t dir[MAX_PATH];
  const UINT len = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return nullptr;
  std::wstring path(dir, len);
  path += L"\\kernel32.dll";
  return ::LoadLibraryW(path.c_str());
}

// Lookup returns the named export as type Fn, or nullptr. The cast goes
// through void(*)() so that GCC does not warn about FARPROC's signature.
template <class Fn>
Fn Lookup(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

const ConsoleApi& Api() {
  static const ConsoleApi api = [] {
    ConsoleApi a;
    HMODULE kernel32 = LoadKernel32();
    if (kernel32 == nullptr) return a;
    a.attach = Lookup<AttachConsoleFn>(kernel32, "AttachConsole");
    a.alloc = Lookup<AllocConsoleFn>(kernel32, "AllocConsole");
    return a;
  }();
  return api;
}

// A windowed program starts with no standard streams unless its parent
// redirected them; only then do they get pointed at the new console, so
// that "tavro-client version > file" keeps its redirection.
void ReopenIfUnset(FILE* stream, DWORD std_handle) {
  HANDLE h = ::GetStdHandle(std_handle);
  if (h != nullptr && h != INVALID_HANDLE_VALUE && _fileno(stream) >= 0) return;
  FILE* ignored = nullptr;
  freopen_s(&ignored, "CONOUT$", "w", stream);
}

}  // namespace

void EnsureCLIConsole() {
  const ConsoleApi& api = Api();
  const bool attached = api.attach != nullptr && api.attach(ATTACH_PARENT_PROCESS);
  if (!attached && api.alloc != nullptr) api.alloc();
  ReopenIfUnset(stdout, STD_OUTPUT_HANDLE);
  ReopenIfUnset(stderr, STD_ERROR_HANDLE);
}

}  // namespace tavro::desktop
