// Running the host's network tools (netsh, route, ip) as child processes.
// Every command is a program name plus an argument list; nothing goes through
// a shell, so an argument can never change what is run.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::clientnet {

// RunOutput is what one run gives: the combined standard output and standard
// error in arrival order, raw bytes, and an error that is empty on success.
// A non-zero exit is the error "exit status N"; a tool that could not be
// started is an error too (its output is then empty).
struct RunOutput {
  std::string output;
  Error err;

  bool ok() const { return err.empty(); }
};

// Runner starts a program named without a folder from the system's own
// folders only (Windows: the system folder; POSIX: /usr/sbin, /sbin,
// /usr/bin, /bin; never through PATH, since the tools run with
// administrator rights), with an empty standard input and the caller's environment and
// directory, and blocks until it exits. No time limit, no retry.
// Implementations may be called from several threads; each call runs one
// child.
class Runner {
 public:
  virtual ~Runner() = default;

  // RunWithOutput runs `program` with `args` (each element one argument)
  // and returns its combined output and error.
  virtual RunOutput RunWithOutput(std::string_view program, std::span<const std::string> args) = 0;

  // Run runs like RunWithOutput and discards the output.
  Status Run(std::string_view program, std::span<const std::string> args);
};

// FindSystemTool returns the path a POSIX runner starts for `program`: a
// name with a slash as it is, a bare name in the first of /usr/sbin, /sbin,
// /usr/bin and /bin that holds it as an executable, or "" when none does.
std::string FindSystemTool(std::string_view program);

// NewProcessRunner returns the runner of this OS (fork/exec with one pipe
// for both output streams on POSIX, CreateProcess on Windows).
std::unique_ptr<Runner> NewProcessRunner();

// DefaultRunner is the process-wide runner of this OS. It lives for the
// whole process and must never be deleted.
Runner& DefaultRunner();

// CommandText joins the program and its arguments with single blanks, the
// form in which failed commands are named in errors ("netsh interface ...").
std::string CommandText(std::string_view program, std::span<const std::string> args);

// QuoteWindowsArg quotes one argument by the rules that the Windows C
// runtime uses to split a command line: an argument that is empty or holds a
// blank, tab or double quote is put in double quotes; backslashes before a
// double quote (or before the closing quote) are doubled and the quote gets
// one more backslash. Other arguments stand as they are.
std::string QuoteWindowsArg(std::string_view arg);

// WindowsCommandLine builds the single command line for CreateProcess from
// the program and its arguments, each quoted by QuoteWindowsArg and joined
// by single blanks.
std::string WindowsCommandLine(std::string_view program, std::span<const std::string> args);

}  // namespace tavro::clientnet
