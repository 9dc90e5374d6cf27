// The process-wide logger: one whole line per message on standard error,
// "YYYY/MM/DD HH:MM:SS tavro-client: message", local time.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/mutex.h"

namespace tavro {

class Logger {
 public:
  // A sink receives each finished line, line end included, in one call.
  using Sink = std::function<void(std::string_view line)>;

  // Logger writes to standard error with the prefix "tavro-client: ".
  Logger();
  Logger(std::string prefix, Sink sink);

  // Print writes one line: time stamp, prefix, message, and a line end when
  // the message has none. Safe to call from any thread; lines never mix.
  void Print(std::string_view message);

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

  // SetPrefix and SetSink change the logger for every later line.
  void SetPrefix(std::string prefix);
  void SetSink(Sink sink);

 private:
  Mutex mu_;
  std::string prefix_ GUARDED_BY(mu_);
  Sink sink_ GUARDED_BY(mu_);
};

// DefaultLogger is the process-wide logger. It lives for the whole process
// and must never be deleted.
Logger& DefaultLogger();

// FormatLogLine builds one line exactly as Print writes it, for the given
// local time (seconds since the epoch).
std::string FormatLogLine(long long unix_seconds, std::string_view prefix, std::string_view message);

}  // namespace tavro
