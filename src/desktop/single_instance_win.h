// One desktop application per user session on Windows. The first start
// holds a named mutex in the session's Local namespace for its whole life;
// a later start, before it touches anything else, hands its tavro: link
// (or nothing) to the first start's window with WM_COPYDATA and ends. The
// window imports a handed-over link and comes to the front (window_win.cc).
#pragma once

#include <functional>
#include <string_view>

namespace tavro::desktop {

inline constexpr wchar_t kInstanceMutexName[] = L"Local\\TavroClientDesktop";
// kHandOverTag marks WM_COPYDATA messages that carry a link (UTF-8, at
// most kHandOverMaxLen bytes).
inline constexpr unsigned long kHandOverTag = 0x54415652;  // "TAVR"
inline constexpr size_t kHandOverMaxLen = 64 * 1024;

// claimFirstInstance reports whether this process is the first desktop
// application of the session; the first keeps the mark until it exits.
bool claimFirstInstance();
// releaseInstanceMark lets the mark of this process's claim go (before an
// elevated restart, whose copy must be the first); claimFirstInstance takes
// it again.
void releaseInstanceMark();

// MarkCall is what one kernel call on the mark gave: a handle (or null) and
// GetLastError right after it.
struct MarkCall {
  void* handle = nullptr;
  unsigned long error = 0;
};

// MarkCalls are the calls the claim makes on kInstanceMutexName: CreateMutexW,
// OpenMutexW with SYNCHRONIZE only, and CloseHandle.
struct MarkCalls {
  std::function<MarkCall()> create;
  std::function<MarkCall()> open;
  std::function<void(void*)> close;
};

// claimFirstInstanceWith is claimFirstInstance over `calls`. A mark that
// exists is a running instance, including one this process may not fully
// open (made by an elevated instance: CreateMutexW fails with access denied,
// and OpenMutexW(SYNCHRONIZE) shows that it is there). Only a mark that
// cannot be had at all for another reason lets this process run as the
// first; a mark that vanishes between the two calls is tried again, at most
// three times.
bool claimFirstInstanceWith(const MarkCalls& calls);

// systemMarkCalls are the kernel's calls on the mutex `name`.
MarkCalls systemMarkCalls(const wchar_t* name);

// handOverToFirstInstance gives `link` to the first instance's window,
// waiting a few seconds for that window to appear, and lets it come to
// the front. Reports whether the window took it.
bool handOverToFirstInstance(std::string_view link);

}  // namespace tavro::desktop
