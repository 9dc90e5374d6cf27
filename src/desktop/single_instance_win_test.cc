// The single-instance claim on Windows: what each outcome of the kernel's
// calls on the mark means, and a mark made by a more privileged instance.
#include "desktop/single_instance_win.h"

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::desktop {
namespace {

void* const kHandle = reinterpret_cast<void*>(0x40);
void* const kOpened = reinterpret_cast<void*>(0x44);

// Each case scripts the calls in order and says what the claim must decide
// and which handles it must give back.
TEST(WinSingleInstanceTest, DecisionOverTheMarkCalls) {
  struct Case {
    const char* name;
    std::vector<MarkCall> creates;
    std::vector<MarkCall> opens;
    bool first;
    std::vector<void*> closed;
  };
  const Case cases[] = {
      {"made here", {{kHandle, 0}}, {}, true, {}},
      {"made before, same rights", {{kHandle, ERROR_ALREADY_EXISTS}}, {}, false, {kHandle}},
      {"made by an elevated instance", {{nullptr, ERROR_ACCESS_DENIED}}, {{kOpened, 0}}, false, {kOpened}},
      {"elevated mark closed even to SYNCHRONIZE", {{nullptr, ERROR_ACCESS_DENIED}}, {{nullptr, ERROR_ACCESS_DENIED}},
       false, {}},
      {"elevated instance ended in between",
       {{nullptr, ERROR_ACCESS_DENIED}, {kHandle, 0}},
       {{nullptr, ERROR_FILE_NOT_FOUND}},
       true,
       {}},
      {"ended in between, then a same-rights start",
       {{nullptr, ERROR_ACCESS_DENIED}, {kHandle, ERROR_ALREADY_EXISTS}},
       {{nullptr, ERROR_FILE_NOT_FOUND}},
       false,
       {kHandle}},
      {"name held by another kind of object", {{nullptr, ERROR_INVALID_HANDLE}}, {}, true, {}},
      {"no memory", {{nullptr, ERROR_NOT_ENOUGH_MEMORY}}, {}, true, {}},
      {"vanishing every time",
       {{nullptr, ERROR_ACCESS_DENIED}, {nullptr, ERROR_ACCESS_DENIED}, {nullptr, ERROR_ACCESS_DENIED}},
       {{nullptr, ERROR_FILE_NOT_FOUND}, {nullptr, ERROR_FILE_NOT_FOUND}, {nullptr, ERROR_FILE_NOT_FOUND}},
       true,
       {}},
  };
  for (const Case& c : cases) {
    std::deque<MarkCall> creates(c.creates.begin(), c.creates.end());
    std::deque<MarkCall> opens(c.opens.begin(), c.opens.end());
    std::vector<void*> closed;
    bool overrun = false;
    MarkCalls calls;
    auto next = [&overrun](std::deque<MarkCall>& q) {
      if (q.empty()) {
        overrun = true;
        return MarkCall{nullptr, ERROR_GEN_FAILURE};
      }
      MarkCall r = q.front();
      q.pop_front();
      return r;
    };
    calls.create = [&] { return next(creates); };
    calls.open = [&] { return next(opens); };
    calls.close = [&closed](void* h) { closed.push_back(h); };
    EXPECT_EQ(claimFirstInstanceWith(calls), c.first) << c.name;
    EXPECT_EQ(closed, c.closed) << c.name;
    EXPECT_FALSE(overrun) << c.name << ": more calls than scripted";
    EXPECT_TRUE(creates.empty() && opens.empty()) << c.name << ": fewer calls than scripted";
  }
}

// A mark whose access list grants everyone SYNCHRONIZE only, as a mark made
// by an elevated instance looks to a normal start: the second start sees
// a running instance. (Wine has no integrity levels; the access list
// stands in for the higher level's refusal.)
TEST(WinSingleInstanceTest, RestrictedMarkMeansRunning) {
  const std::wstring name = L"Local\\TavroClientTestMark" + std::to_wstring(GetCurrentProcessId());
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;0x00100000;;;WD)", SDDL_REVISION_1, &sd,
                                                                   nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE held = CreateMutexW(&sa, FALSE, name.c_str());
  LocalFree(sd);
  ASSERT_NE(held, nullptr);

  HANDLE again = CreateMutexW(nullptr, FALSE, name.c_str());
  const DWORD again_error = GetLastError();
  if (again != nullptr) CloseHandle(again);
  EXPECT_FALSE(claimFirstInstanceWith(systemMarkCalls(name.c_str())));
  CloseHandle(held);
  // With the mark gone the next start is the first.
  MarkCalls calls = systemMarkCalls(name.c_str());
  void* kept = nullptr;
  auto create = calls.create;
  calls.create = [&] {
    MarkCall r = create();
    kept = r.handle;
    return r;
  };
  EXPECT_TRUE(claimFirstInstanceWith(calls));
  if (kept != nullptr) CloseHandle(kept);
  if (again == nullptr) {
    EXPECT_EQ(again_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  } else {
    std::printf("note: this system let the full-access open through (%lu); the decision table covers the refusal\n",
                again_error);
  }
}

}  // namespace
}  // namespace tavro::desktop
