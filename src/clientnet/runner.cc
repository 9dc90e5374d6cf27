// The OS-independent half of the runner: how a command is named in errors
// and how an argument list becomes a Windows command line.
#include "clientnet/runner.h"

namespace tavro::clientnet {

Status Runner::Run(std::string_view program, std::span<const std::string> args) {
  RunOutput out = RunWithOutput(program, args);
  if (!out.ok()) return Fail(std::move(out.err));
  return {};
}

std::string CommandText(std::string_view program, std::span<const std::string> args) {
  std::string text(program);
  for (const std::string& arg : args) {
    text += ' ';
    text += arg;
  }
  return text;
}

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // 2n backslashes and an escaped quote: the parser gives back n
      // backslashes and a literal quote.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  // Backslashes before the closing quote must not escape it.
  out.append(slashes, '\\');
  out += '"';
  return out;
}

std::string WindowsCommandLine(std::string_view program, std::span<const std::string> args) {
  std::string line = QuoteWindowsArg(program);
  for (const std::string& arg : args) {
    line += ' ';
    line += QuoteWindowsArg(arg);
  }
  return line;
}

}  // namespace tavro::clientnet
