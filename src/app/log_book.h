// The window's log: this run's log lines, the last kLogBookLines of them in
// memory for the page's section "Журнал" and the diagnostics, and every one
// of them appended to a file in the user's profile folder. The file is
// moved aside as "<file>.1" (replacing the one before) once it would pass
// kLogFileLimit bytes, so the two together hold at most twice that.
//
// Lines are cleaned before they are kept: a tavro: link keeps only its
// scheme and host, and any text that looks like a key (43 or more base64
// characters in a row) is replaced, so private keys never reach the page,
// the clipboard or the file.
//
// Threads: Add is called by the logger (under its own lock) from any
// thread; Lines from the UI thread. The book's mutex guards the lines and
// the file and is taken last.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace tavro::app {

inline constexpr size_t kLogBookLines = 500;
inline constexpr uint64_t kLogFileLimit = 1024 * 1024;
inline constexpr std::string_view kLogFileName = "tavro-client.log";

// RedactLogLine returns `line` with links shortened and key-like texts
// replaced by "[key]".
std::string RedactLogLine(std::string_view line);

class LogBook {
 public:
  // `file` empty: memory only. A file that cannot be opened is left alone
  // (the lines are kept in memory all the same).
  explicit LogBook(std::filesystem::path file, uint64_t file_limit = kLogFileLimit);
  ~LogBook();
  LogBook(const LogBook&) = delete;
  LogBook& operator=(const LogBook&) = delete;

  // Add keeps one finished line (its line end is dropped).
  void Add(std::string_view line);
  // Lines returns the last `count` lines (fewer when there are fewer),
  // oldest first.
  std::vector<std::string> Lines(size_t count) const;

 private:
  void openLocked() REQUIRES(mu_);

  const std::filesystem::path path_;
  const uint64_t limit_;
  mutable Mutex mu_;
  std::deque<std::string> lines_ GUARDED_BY(mu_);
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;
  uint64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavro::app
