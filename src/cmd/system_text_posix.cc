/*
 * Joins uname's system name, release and machine, or returns "unknown" when uname fails.
 */
#include "cmd/system_text.h"

#include <sys/utsname.h>

namespace tavro::cmd {

std::string SystemText() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

}  // namespace tavro::cmd
