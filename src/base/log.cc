#include "base/log.h"
#include "base/format.h"
#include "base/mutex.h"

#include <fmt/chrono.h>

#include <cstdio>
#include <ctime>

namespace tavro {

namespace {

// WriteStderr writes a line to the stderr stream in one call, so that it
// follows the stream wherever it was reopened (a windowed program's console).
void WriteStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string FormatLogLine(long long unix_seconds, std::string_view prefix, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  const std::tm tm = fmt::localtime(t);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}{}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, prefix, message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

Logger::Logger() : Logger("tavro-client: ", WriteStderr) {}

Logger::Logger(std::string prefix, Sink sink) : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void Logger::Print(std::string_view message) {
  const long long now = static_cast<long long>(std::time(nullptr));
  // A message may carry a server's words or a file's; none of them may
  // move the terminal's cursor or forge a line of its own.
  if (message.ends_with('\n')) message.remove_suffix(1);
  const std::string safe = SafeText(message);
  MutexLock lock(mu_);
  sink_(FormatLogLine(now, prefix_, safe));
}

void Logger::SetPrefix(std::string prefix) {
  MutexLock lock(mu_);
  prefix_ = std::move(prefix);
}

void Logger::SetSink(Sink sink) {
  MutexLock lock(mu_);
  sink_ = std::move(sink);
}

Logger& DefaultLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace tavro
