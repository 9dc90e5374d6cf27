#include <signal.h>

#include <string>
#include <vector>

#include "cmd/entry.h"

int main(int argc, char** argv) {
  // A write into a pipe nobody reads fails with EPIPE instead of ending the
  // process: `up` may have the host's routes and DNS changed at that moment.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tavro::cmd::RunEntry(args);
}
