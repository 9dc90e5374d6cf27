// One desktop application per user session on Windows. The first start
// holds a named mutex in the session's Local namespace for its whole life;
// a later start, before it touches anything else, hands its tavro: link
// (or nothing) to the first start's window with WM_COPYDATA and ends. The
// window imports a handed-over link and comes to the front (window_win.cc).
#pragma once

#include <string_view>

namespace tavro::clientui {

inline constexpr wchar_t kInstanceMutexName[] = L"Local\\TavroClientDesktop";
// kHandOverTag marks WM_COPYDATA messages that carry a link (UTF-8, at
// most kHandOverMaxLen bytes).
inline constexpr unsigned long kHandOverTag = 0x54415652;  // "TAVR"
inline constexpr size_t kHandOverMaxLen = 64 * 1024;

// claimFirstInstance reports whether this process is the first desktop
// application of the session; the first keeps the mark until it exits.
bool claimFirstInstance();

// handOverToFirstInstance gives `link` to the first instance's window,
// waiting a few seconds for that window to appear, and lets it come to
// the front. Reports whether the window took it.
bool handOverToFirstInstance(std::string_view link);

}  // namespace tavro::clientui
