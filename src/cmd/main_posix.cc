#include <string>
#include <vector>

#include "cmd/entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tavro::cmd::RunEntry(args);
}
