// The version Windows really has: RtlGetVersion, which (unlike
// GetVersionEx) is not bent to what the program's manifest declares.
#include "cmd/system_text.h"

#include <windows.h>

#include <string>

namespace tavro::cmd {

std::string SystemText() {
  using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  std::string text = "Windows";
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    auto get = reinterpret_cast<GetVersionFn>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (get != nullptr && get(&v) == 0) {
      text += " " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
              std::to_string(v.dwBuildNumber);
    }
  }
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return text + " x64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return text + " arm64";
    default:
      return text;
  }
}

}  // namespace tavro::cmd
