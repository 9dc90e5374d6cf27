/*
 * Restarts the program with administrator rights through ShellExecuteExW's "runas" verb.
 * RestartElevatedWith joins the arguments into one quoted command line, releases the
 * single-instance mark, runs the program, and reclaims the mark on any failure. RestartElevated
 * fills RestartCalls with the real system calls.
 */
#include "app/restart_win.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

#include "app/bindings.h"
#include "base/win_error.h"
#include "base/win_text.h"
#include "clientnet/runner.h"
#include "desktop/single_instance_win.h"

namespace tavro::app {

Status RestartElevatedWith(const RestartCalls& calls, std::span<const std::string> args) {
  auto program = calls.program();
  if (!program) return Fail(program.error().Wrap("restart as administrator"));
  std::string parameters;
  for (const std::string& arg : args) {
    if (!parameters.empty()) parameters += ' ';
    // Each argument is quoted for Windows command-line parsing, so words containing spaces or
    // quotes arrive intact.
    parameters += clientnet::QuoteWindowsArg(arg);
  }
  // The new copy must find no mark, or it would hand its link back to
  // this one and end.
  calls.release_mark();
  const unsigned long err = calls.run_as(*program, Utf16(parameters));
  if (err == 0) return {};
  // The mark is reclaimed before the error is classified, so this copy is the first instance again
  // on either failure.
  calls.reclaim_mark();
  if (err == ERROR_CANCELLED) return Fail(kRestartRefused);
  return Fail(Error::Msg("restart as administrator: " + WindowsErrorText(err)));
}

Status RestartElevated(std::vector<std::string> args) {
  RestartCalls calls;
  calls.program = []() -> Result<std::wstring> {
    // 32768 wide characters covers the longest Windows path; n equal to the buffer size means the
    // path was truncated.
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return FailMsg("find program path: " + WindowsErrorText(GetLastError()));
    buf.resize(n);
    return buf;
  };
  calls.release_mark = desktop::releaseInstanceMark;
  calls.reclaim_mark = [] { (void)desktop::claimFirstInstance(); };
  calls.run_as = [](const std::wstring& program, const std::wstring& parameters) -> unsigned long {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // SEE_MASK_NOASYNC makes ShellExecuteExW finish before it returns, so its result is known
    // before the mark is reclaimed.
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info)) return 0;
    return GetLastError();
  };
  return RestartElevatedWith(calls, args);
}

}  // namespace tavro::app
