// fwp_decide.exe PACKET: asks the stand-in fwpuclnt.dll in the system folder
// whether a packet would pass the filters it holds, for tests that drive
// the whole program from a shell. PACKET is the JSON that
// TavroFwpStandinDecide reads. Prints "permit" or "block" and the deciding
// filter's name; exit status 0 permit, 1 block, 2 for anything else.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/win_text.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: fwp_decide PACKET_JSON\n", stderr);
    return 2;
  }
  HMODULE mod = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  using Decide = int(WINAPI*)(const char*, char*, int);
  const auto decide = mod == nullptr ? nullptr
                                     : reinterpret_cast<Decide>(reinterpret_cast<void (*)()>(
                                           GetProcAddress(mod, "TavroFwpStandinDecide")));
  if (decide == nullptr) {
    std::fputs("fwp_decide: no stand-in fwpuclnt.dll in the system folder\n", stderr);
    return 2;
  }
  char by[256];
  const std::string packet = tavro::Utf8(argv[1]);
  const int answer = decide(packet.c_str(), by, sizeof by);
  if (answer < 0) {
    std::fputs("fwp_decide: unreadable packet\n", stderr);
    return 2;
  }
  std::printf("%s %s\n", answer == 1 ? "permit" : "block", by);
  return answer == 1 ? 0 : 1;
}
