#include <signal.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/entry.h"

namespace {

// WipeLinks clears every argument that holds a deep link in the process's
// own argument memory, once it has been copied: a link carries the private
// key, and the arguments stay readable (ps, /proc/PID/cmdline) for the life
// of the process.
void WipeLinks(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* p = argv[i];
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (strncasecmp(p, "tavro:", 6) == 0) std::memset(argv[i], 0, std::strlen(argv[i]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write into a pipe nobody reads fails with EPIPE instead of ending the
  // process: `up` may have the host's routes and DNS changed at that moment.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  WipeLinks(argc, argv);
  return tavro::cmd::RunEntry(args);
}
