// tavro-close.exe: what the installer runs before it removes tavro-client.
//
//   tavro-close close EXE [GRACE_MS]   ask every running copy of EXE to end
//   tavro-close end EXE                end every copy of EXE still running
//   tavro-close down EXE               run `EXE down` without a console
//                                      window, then remove ".tmp" leftovers
//                                      beside EXE
//
// A running copy is a process whose image is the file EXE (the installed
// tavro-client.exe), whatever its name says; a tavro-client.exe elsewhere
// is left alone.
//
// `close` runs as the user who uninstalls. It ends each copy the way the
// end of the user's session does: its top-level windows get
// WM_QUERYENDSESSION and WM_ENDSESSION (the same messages the Restart
// Manager sends), which both the desktop application and `up` answer by
// disconnecting and restoring the host before they exit. A copy still
// running after the grace period (10 s unless given) is ended by force
// when this user may; an elevated copy may not be, which `end` then does
// with the installer's own rights. `down` then undoes what a crashed or
// ended run left behind, and removes the ".tmp" leftovers of a DLL write
// beside the program (the installer removes only the files it installed,
// the DLLs among them).
//
// A windowed program, so that the installer starting it opens no console;
// each line it prints goes to its standard output when it has one.
#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <string>
#include <vector>

#include "cmd/image_path_win.h"

namespace {

constexpr DWORD kDefaultGraceMillis = 10000;

void Say(const std::string& line) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  std::string text = "tavro-close: " + line + "\n";
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

struct Running {
  DWORD pid = 0;
  HANDLE process = nullptr;
};

// ImagePath returns the full path of the process's image, or "".
std::wstring ImagePath(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD n = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &n)) return L"";
  path.resize(n);
  return path;
}

// FindClients opens every other process whose image is `exe`, for waiting
// and reading only: an elevated copy grants a normal user no more.
std::vector<Running> FindClients(const std::wstring& exe) {
  std::vector<Running> found;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) continue;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;  // not one this user may even see
    if (!tavro::cmd::SameImagePath(ImagePath(process), exe)) {
      CloseHandle(process);
      continue;
    }
    found.push_back({entry.th32ProcessID, process});
  }
  CloseHandle(snap);
  return found;
}

// Terminate ends the process by force, through a handle of its own with
// the right to; reports whether it ended.
bool Terminate(const Running& c) {
  HANDLE killer = OpenProcess(PROCESS_TERMINATE, FALSE, c.pid);
  if (killer == nullptr) {
    Say("cannot end tavro-client (pid " + std::to_string(c.pid) + "): error " + std::to_string(GetLastError()));
    return false;
  }
  // c.process is still open, so the pid names the process whose image was
  // checked (a pid is not reused while a handle to its process is open).
  TerminateProcess(killer, 1);
  CloseHandle(killer);
  return WaitForSingleObject(c.process, 5000) == WAIT_OBJECT_0;
}

struct WindowSearch {
  DWORD pid;
  std::vector<HWND> windows;
};

BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == search->pid) search->windows.push_back(hwnd);
  return TRUE;
}

// AskToEnd sends the session-end pair to each top-level window of `pid`.
// A window that answers WM_ENDSESSION has finished taking the tunnel down
// (it holds the message until then), so each send may take a few seconds.
void AskToEnd(DWORD pid, DWORD grace_millis) {
  WindowSearch search{pid, {}};
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&search));
  for (HWND hwnd : search.windows) {
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, 2000, &answer);
    SendMessageTimeoutW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, grace_millis, &answer);
  }
}

int Close(const std::wstring& exe, DWORD grace_millis) {
  std::vector<Running> clients = FindClients(exe);
  for (const Running& c : clients) {
    Say("asking tavro-client (pid " + std::to_string(c.pid) + ") to disconnect and exit");
    AskToEnd(c.pid, grace_millis);
  }
  const ULONGLONG deadline = GetTickCount64() + grace_millis;
  for (const Running& c : clients) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (WaitForSingleObject(c.process, left) == WAIT_OBJECT_0) {
      Say("tavro-client (pid " + std::to_string(c.pid) + ") exited");
    } else {
      Say("tavro-client (pid " + std::to_string(c.pid) + ") still running after the grace period: ending it");
      Terminate(c);
    }
    CloseHandle(c.process);
  }
  return 0;
}

// End ends by force every copy of `exe` still running: what `close`, run as
// the user, could not end (an elevated copy).
int End(const std::wstring& exe) {
  for (const Running& c : FindClients(exe)) {
    Say("tavro-client (pid " + std::to_string(c.pid) + ") still running: ending it");
    if (Terminate(c)) Say("tavro-client (pid " + std::to_string(c.pid) + ") ended");
    CloseHandle(c.process);
  }
  return 0;
}

// LongPath returns the long form of an existing file's path (the installer
// may hand over a short 8.3 one), or the path as given.
std::wstring LongPath(const std::wstring& path) {
  std::wstring out(32768, L'\0');
  const DWORD n = GetLongPathNameW(path.c_str(), out.data(), static_cast<DWORD>(out.size()));
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  return out;
}

// Down runs `exe down` with a console of its own that is never shown,
// passing on this program's standard output and error, and returns its
// exit status.
int Down(const std::wstring& exe) {
  std::wstring command = L"\"" + exe + L"\" down";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    Say("cannot start down: error " + std::to_string(GetLastError()));
    return 1;
  }
  CloseHandle(pi.hThread);
  DWORD code = 1;
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    Say("down did not finish within 60 s");
  } else {
    GetExitCodeProcess(pi.hProcess, &code);
  }
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

// kWrittenBesideExe are the leftovers of a write the program once made into
// its own folder. The DLLs themselves are the package's files: the
// installer removes them, and this program never does.
constexpr const wchar_t* kWrittenBesideExe[] = {L"wintun.dll.tmp", L"WebView2Loader.dll.tmp"};

void RemoveWrittenFiles(const std::wstring& exe) {
  const size_t cut = exe.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return;
  const std::wstring dir = exe.substr(0, cut + 1);
  for (const wchar_t* name : kWrittenBesideExe) {
    const std::wstring path = dir + name;
    if (DeleteFileW(path.c_str())) {
      Say("removed " + std::string(name, name + std::wcslen(name)));
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
      Say("cannot remove " + std::string(name, name + std::wcslen(name)) + ": error " +
          std::to_string(GetLastError()));
    }
  }
}

int Usage() {
  Say("usage: tavro-close close EXE [GRACE_MS] | end EXE | down EXE");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The installer runs this program with its own rights: DLLs loaded by
  // name come from the system folder only.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (argc < 2) return Usage();
  const std::wstring action = argv[1];
  if (action == L"close" && (argc == 3 || argc == 4)) {
    DWORD grace = kDefaultGraceMillis;
    if (argc == 4) {
      wchar_t* end = nullptr;
      const unsigned long n = std::wcstoul(argv[3], &end, 10);
      if (end == argv[3] || *end != L'\0') return Usage();
      grace = static_cast<DWORD>(n);
    }
    return Close(LongPath(argv[2]), grace);
  }
  if (action == L"end" && argc == 3) return End(LongPath(argv[2]));
  if (action == L"down" && argc == 3) {
    const int code = Down(argv[2]);
    RemoveWrittenFiles(argv[2]);
    return code;
  }
  return Usage();
}
