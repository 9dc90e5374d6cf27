// The elevated restart on Windows: the order of its steps for each answer
// of the rights prompt, the command line the new copy gets, and the real
// single-instance mark let go and taken again.
#include "app/restart_win.h"

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/bindings.h"
#include "base/win_text.h"
#include "desktop/single_instance_win.h"

namespace tavro::app {
namespace {

std::vector<std::string> SplitCommandLine(const std::wstring& program, const std::wstring& parameters) {
  std::wstring line = L"\"" + program + L"\" " + parameters;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(Utf8(argv[i]));
  LocalFree(argv);
  return out;
}

TEST(RestartElevatedTest, StepsForEachAnswerOfThePrompt) {
  const struct {
    const char* name;
    unsigned long answer;
    std::vector<std::string> want_steps;
    bool ok, refused;
  } cases[] = {
      {"accepted", 0, {"release", "runas"}, true, false},
      {"refused", ERROR_CANCELLED, {"release", "runas", "reclaim"}, false, true},
      {"failed", ERROR_FILE_NOT_FOUND, {"release", "runas", "reclaim"}, false, false},
  };
  // The arguments of a start with a link and a word with a space; the
  // link of the run goes last, the start at log-in's option not at all.
  const std::vector<std::string> start = {"gui", "--autostart", "tavro://connect?server=a.example", "--automation",
                                          "два слова \"в кавычках\""};
  const std::vector<std::string> args = restartArgs(start, "tavro://connect?server=b.example&x=1");
  EXPECT_EQ(args, (std::vector<std::string>{"gui", "--automation", "два слова \"в кавычках\"",
                                            "tavro://connect?server=b.example&x=1"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> steps;
    std::wstring verb_program, parameters;
    RestartCalls calls;
    calls.program = []() -> Result<std::wstring> { return std::wstring(L"C:\\Program Files\\Tavro\\tavro-client.exe"); };
    calls.release_mark = [&] { steps.push_back("release"); };
    calls.reclaim_mark = [&] { steps.push_back("reclaim"); };
    calls.run_as = [&](const std::wstring& program, const std::wstring& p) {
      steps.push_back("runas");
      verb_program = program;
      parameters = p;
      return c.answer;
    };
    Status got = RestartElevatedWith(calls, args);
    EXPECT_EQ(steps, c.want_steps);
    EXPECT_EQ(static_cast<bool>(got), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().Is(kRestartRefused), c.refused) << got.error().text();
    }
    EXPECT_EQ(verb_program, L"C:\\Program Files\\Tavro\\tavro-client.exe");
    EXPECT_EQ(SplitCommandLine(verb_program, parameters), args);
  }
}

// The mark the entry claims is let go (a new copy would be the first) and
// taken again after a refusal.
TEST(RestartElevatedTest, TheRealMarkIsLetGoAndTakenAgain) {
  auto probe = [] {
    HANDLE h = CreateMutexW(nullptr, FALSE, desktop::kInstanceMutexName);
    const DWORD err = GetLastError();
    if (h != nullptr) CloseHandle(h);
    return err == ERROR_ALREADY_EXISTS;
  };
  ASSERT_FALSE(probe()) << "another desktop application runs in this session";
  ASSERT_TRUE(desktop::claimFirstInstance());
  EXPECT_TRUE(probe());
  desktop::releaseInstanceMark();
  EXPECT_FALSE(probe());
  ASSERT_TRUE(desktop::claimFirstInstance());
  EXPECT_TRUE(probe());
  desktop::releaseInstanceMark();
}

}  // namespace
}  // namespace tavro::app
