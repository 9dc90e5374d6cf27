// The elevated restart of the desktop application (Windows): the start-up
// notice's "Перезапустить от имени администратора".
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::app {

// RestartCalls are what a restart does outside this process; tests give
// their own.
struct RestartCalls {
  // program is this program's path.
  std::function<Result<std::wstring>()> program;
  // release_mark lets the single-instance mark go, so that the new copy
  // becomes the first; reclaim_mark takes it again after a refusal.
  std::function<void()> release_mark;
  std::function<void()> reclaim_mark;
  // run_as starts `program` with `parameters` through ShellExecuteExW with
  // the verb "runas"; returns 0 or the system's error code.
  std::function<unsigned long(const std::wstring& program, const std::wstring& parameters)> run_as;
};

// RestartElevatedWith starts the program again with administrator rights
// and `args`, the single-instance mark let go first. A refusal of the
// rights prompt fails with kRestartRefused, any other failure with the
// system's text; either way the mark is taken again and this copy runs on.
Status RestartElevatedWith(const RestartCalls& calls, std::span<const std::string> args);

// RestartElevated is RestartElevatedWith over the system's calls.
Status RestartElevated(std::vector<std::string> args);

}  // namespace tavro::app
