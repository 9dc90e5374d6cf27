// The Windows runner: CreateProcessW with the argument list turned into one
// command line by the C runtime's quoting rules, standard output and
// standard error on one inheritable pipe, standard input from NUL. No flag
// hides the child's console window.
#include <windows.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "clientnet/runner.h"

namespace tavro::clientnet {

namespace {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string SystemErrorText(DWORD code) {
  char* buf = nullptr;
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD n = FormatMessageA(kFlags, nullptr, code, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  std::string text = n > 0 ? std::string(buf, n) : fmt::format("Windows error {}", code);
  LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Handle closes a kernel handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void Reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

std::string ReadAll(HANDLE pipe) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

class WindowsRunner : public Runner {
 public:
  RunOutput RunWithOutput(std::string_view program, std::span<const std::string> args) override {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle read_end, write_end;
    if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) {
      return {"", Error::Msg("pipe: " + SystemErrorText(GetLastError()))};
    }
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in.get();
    si.hStdOutput = write_end.get();
    si.hStdError = write_end.get();
    std::wstring line = Widen(WindowsCommandLine(program, args));
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      return {"", Error::Msg(fmt::format("start {}: {}", program, SystemErrorText(GetLastError())))};
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    write_end.Reset();  // EOF arrives when the child (and its children) exit
    RunOutput out;
    out.output = ReadAll(read_end.get());
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    if (code != 0) out.err = Error::Msg(fmt::format("exit status {}", code));
    return out;
  }
};

}  // namespace

std::unique_ptr<Runner> NewProcessRunner() { return std::make_unique<WindowsRunner>(); }

Runner& DefaultRunner() {
  static Runner* const runner = NewProcessRunner().release();
  return *runner;
}

}  // namespace tavro::clientnet
