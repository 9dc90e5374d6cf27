// The entry's own small commands and its fatal-error rule.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/entry.h"

namespace tavro::cmd {

// Fatal logs the error's text as one line and returns exit status 1.
int Fatal(const Error& err);

// PrintLine writes `text` and a line feed to `stream`, the text made safe
// for a terminal (SafeText); without add_newline it writes `text` as it is,
// for the program's own texts of several lines. Returns 0, or 1 after
// logging when the stream cannot be written.
int PrintLine(std::FILE* stream, std::string_view text, bool add_newline = true);

// RunDesktop starts the desktop application with `args`; a failure is fatal.
int RunDesktop(const FrontEnds& front_ends, std::span<const std::string> args);

// CmdImport checks the credentials named by its one argument (a file that
// exists, else the text itself) and prints "OK: server=... name=... addr=...".
// Nothing is stored.
int CmdImport(std::span<const std::string> args);

// CmdDown first asks a live tunnel's process to disconnect (as root or
// administrator; StopTunnelHolder) and prints one line on how that went.
// It then undoes what a tunnel that died without restoring left on the host
// (its journal), printing one line per undone step, when it may: as root or
// administrator and with no live tunnel holding the lock; otherwise one
// line on standard error says why. Then it prints its usual line. Always 0.
int CmdDown();

}  // namespace tavro::cmd
