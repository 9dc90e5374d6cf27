// The Windows runner: CreateProcessW with the argument list turned into one
// command line by the C runtime's quoting rules, standard output and
// standard error on one inheritable pipe, standard input from NUL. A program
// named without a folder (netsh, route) is started from the system folder,
// never looked up in the program's or the current folder. The child gets
// only its own two handles and a process group of its own, so a Ctrl+C on
// the console reaches the client but not a tool halfway through a change.
// No flag hides the child's console window. Output that is not UTF-8 is
// converted from the console's code page (see ToolOutputToUTF8).
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/win_error.h"
#include "base/win_text.h"
#include "clientnet/runner.h"
#include "clientnet/runner_win.h"

namespace tavro::clientnet {

namespace {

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

// ApplicationPath gives the file to start for a program named without a
// folder: <system folder>\<program>, with ".exe" when the name has no
// extension. Empty for a program with a folder, which CreateProcessW then
// takes from the command line as it is.
Result<std::wstring> ApplicationPath(std::string_view program) {
  if (program.find_first_of("\\/:") != std::string_view::npos) return std::wstring();
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return FailMsg("system folder: " + WindowsErrorText(GetLastError()));
  std::wstring path = std::wstring(dir, n) + L"\\" + Utf16(program);
  if (program.find('.') == std::string_view::npos) path += L".exe";
  return path;
}

// InheritList limits the handles a child inherits to the ones named, so
// that children started at the same time on other threads never hold each
// other's pipe ends (a read would then wait for the wrong child to exit).
class InheritList {
 public:
  InheritList(HANDLE a, HANDLE b) : handles_{a, b} {}
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  // Attach puts the list into si; false with the thread's last error set.
  bool Attach(STARTUPINFOEXW& si) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_, sizeof handles_, nullptr,
                                   nullptr)) {
      return false;
    }
    si.lpAttributeList = list_;
    return true;
  }

 private:
  HANDLE handles_[2];
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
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
      return {"", Error::Msg("pipe: " + WindowsErrorText(GetLastError()))};
    }
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr));
    if (null_in.get() == INVALID_HANDLE_VALUE) {
      return {"", Error::Msg("open NUL: " + WindowsErrorText(GetLastError()))};
    }
    auto app = ApplicationPath(program);
    if (!app) return {"", app.error().Wrap(fmt::format("start {}", program))};
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.get();
    si.StartupInfo.hStdOutput = write_end.get();
    si.StartupInfo.hStdError = write_end.get();
    InheritList inherited(null_in.get(), write_end.get());
    if (!inherited.Attach(si)) {
      return {"", Error::Msg(fmt::format("start {}: handle list: {}", program, WindowsErrorText(GetLastError())))};
    }
    std::wstring line = Utf16(WindowsCommandLine(program, args));
    PROCESS_INFORMATION pi{};
    constexpr DWORD kCreateFlags = CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(app->empty() ? nullptr : app->c_str(), line.data(), nullptr, nullptr, TRUE, kCreateFlags,
                        nullptr, nullptr, &si.StartupInfo, &pi)) {
      return {"", Error::Msg(fmt::format("start {}: {}", program, WindowsErrorText(GetLastError())))};
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    write_end.Reset();  // EOF arrives when the child (and its children) exit
    RunOutput out;
    out.output = ToolOutputToUTF8(ReadAll(read_end.get()));
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    if (code != 0) out.err = Error::Msg(fmt::format("exit status {}", code));
    return out;
  }
};

}  // namespace

bool IsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // No overlong forms, surrogates or values past U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string ToolOutputToUTF8(std::string raw, unsigned codepage) {
  if (raw.empty() || IsValidUTF8(raw)) return raw;
  if (codepage == 0) codepage = GetConsoleOutputCP();
  if (codepage == 0) codepage = GetOEMCP();
  const int wide_len = MultiByteToWideChar(codepage, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
  if (wide_len <= 0) return raw;
  std::wstring wide(static_cast<size_t>(wide_len), L'\0');
  MultiByteToWideChar(codepage, 0, raw.data(), static_cast<int>(raw.size()), wide.data(), wide_len);
  return Utf8(wide);
}

std::unique_ptr<Runner> NewProcessRunner() { return std::make_unique<WindowsRunner>(); }

Runner& DefaultRunner() {
  static Runner* const runner = NewProcessRunner().release();
  return *runner;
}

}  // namespace tavro::clientnet
