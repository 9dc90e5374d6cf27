// Windows hands the program its arguments in UTF-16; everything inside works
// on UTF-8.
#include <windows.h>

#include <cwchar>
#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "app/pending_uri.h"
#include "base/win_text.h"
#include "cmd/desktop_app.h"
#include "cmd/entry.h"
#include "desktop/single_instance_win.h"

namespace {

bool StartsWithLink(const wchar_t* p) { return ::_wcsnicmp(p, L"tavro:", 6) == 0; }

// WipeLinks clears every deep link (it carries the private key) from the
// process's arguments once they have been copied: from the runtime's
// argument array and from the command line that other processes can read.
// A link runs up to the next blank or double quote.
void WipeLinks(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    const wchar_t* p = argv[i];
    while (*p == L' ' || *p == L'\t') ++p;
    if (StartsWithLink(p)) ::SecureZeroMemory(argv[i], ::wcslen(argv[i]) * sizeof(wchar_t));
  }
  for (wchar_t* p = ::GetCommandLineW(); *p != L'\0'; ++p) {
    if (!StartsWithLink(p)) continue;
    for (; *p != L'\0' && *p != L' ' && *p != L'"'; ++p) *p = L' ';
    if (*p == L'\0') break;
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // First of all: DLLs loaded by name come from the system folder only,
  // never from the program's own folder (an elevated copy started from
  // Downloads would load a planted CRYPT32.dll from there). The static
  // imports are KnownDLLs; CRYPT32 and IPHLPAPI are delay-loaded, so their
  // first call loads them under this rule.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Before anything else uses OpenSSL: never read a configuration file. Its
  // compiled-in folder is a build-machine path, which on Windows means that
  // path on the current drive, where any user could plant a file that loads
  // a DLL into the program.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tavro::Utf8(argv[i]));
  WipeLinks(argc, argv);
  // One desktop application per session: a later start hands its link to
  // the first one and ends, before it touches anything.
  tavro::cmd::FrontEnds front_ends;
  front_ends.desktop = [](std::span<const std::string> desktop_args) -> tavro::Status {
    if (!tavro::desktop::claimFirstInstance()) {
      (void)tavro::desktop::handOverToFirstInstance(tavro::app::PendingURIFromArgs(desktop_args));
      return {};
    }
    return tavro::cmd::RunDesktopApp(desktop_args);
  };
  return tavro::cmd::RunEntry(args, front_ends);
}
