// A child for the Windows runner's tests: writes the arguments it was given,
// as the C runtime split its command line, one per line in UTF-8 between
// "<" and ">". With the first argument "--raw" it writes the bytes given in
// hex by the second argument as they are, then exits with the status given
// by the third.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/win_text.h"

int wmain(int argc, wchar_t** argv) {
  // Bytes out as they are: text mode would turn each "\n" into "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc >= 3 && std::wstring(argv[1]) == L"--raw") {
    const std::string hex = tavro::Utf8(argv[2]);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return argc >= 4 ? _wtoi(argv[3]) : 0;
  }
  for (int i = 1; i < argc; ++i) std::printf("<%s>\n", tavro::Utf8(argv[i]).c_str());
  return 0;
}
