#include "app/log_book.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <system_error>

#include "profiles/private_file.h"

namespace tavro::app {

namespace fs = std::filesystem;

namespace {

// Accepts both base64 alphabets, standard and URL-safe, plus the '=' padding, so a key with or
// without padding forms one run.
bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_' || c == '=';
}

// Only `text` is folded to lower case, so `prefix` must already be lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// kKeyRun: a 32-byte key is 43 base64 characters without padding.
constexpr size_t kKeyRun = 43;

// LooksRandom: a key mixes capitals, small letters and digits; a long path
// or a row of dashes does not.
bool LooksRandom(std::string_view run) {
  bool upper = false, lower = false, digit = false;
  for (char c : run) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return upper && lower && digit;
}

std::FILE* OpenAppend(const fs::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"ab");
#else
  // Readable by this user only, like the profiles beside it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "ab");
  // Closes the descriptor when fdopen fails, since no FILE owns it yet.
  if (f == nullptr) ::close(fd);
  return f;
#endif
}

}  // namespace

std::string RedactLogLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    if (StartsWithNoCase(line.substr(i), "tavro:")) {
      // Scheme and host only: up to the first "?", white space or quote.
      size_t end = i + 6;
      while (end < line.size() && line[end] != '?' && line[end] != ' ' && line[end] != '"' && line[end] != '\'' &&
             line[end] != '\t') {
        ++end;
      }
      out.append(line.substr(i, end - i));
      i = end;
      if (i < line.size() && line[i] == '?') {
        // The query is skipped up to the next white space or quote; that character is left for the
        // main loop to copy, so a closing quote survives.
        out += "?…";
        while (i < line.size() && line[i] != ' ' && line[i] != '"' && line[i] != '\'' && line[i] != '\t') ++i;
      }
      continue;
    }
    if (IsKeyChar(line[i])) {
      size_t end = i;
      while (end < line.size() && IsKeyChar(line[end])) ++end;
      // A 43-character key followed by "=" is a 44-character run with capitals, small letters and
      // digits, so it becomes "[key]" together with its padding. A long lower-case path or 60
      // dashes fails LooksRandom and is kept.
      if (end - i >= kKeyRun && LooksRandom(line.substr(i, end - i))) {
        out += "[key]";
      } else {
        out.append(line.substr(i, end - i));
      }
      i = end;
      continue;
    }
    out += line[i++];
  }
  return out;
}

LogBook::LogBook(fs::path file, uint64_t file_limit) : path_(std::move(file)), limit_(file_limit) {
  MutexLock lock(mu_);
  openLocked();
}

LogBook::~LogBook() {
  MutexLock lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
}

void LogBook::openLocked() {
  if (path_.empty()) return;
  // When the folder cannot be made or the file cannot be opened, file_ stays null and the book
  // keeps lines in memory only.
  if (!profiles::MakePrivateDirs(path_.parent_path())) return;
  file_ = OpenAppend(path_);
  if (file_ == nullptr) return;
  std::error_code ec;
  // Starting from the existing size lets a new run go on toward the same limit; an unreadable size
  // counts as 0.
  const uintmax_t size = fs::file_size(path_, ec);
  size_ = ec ? 0 : size;
}

void LogBook::Add(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string kept = RedactLogLine(line);
  MutexLock lock(mu_);
  // size_ > 0 means a single line longer than the limit is written to the fresh file instead of
  // rotating again. With a limit of 4000, a size of 3990 and a 20-byte line, 3990+21 > 4000, so
  // the file rotates.
  if (file_ != nullptr && size_ > 0 && size_ + kept.size() + 1 > limit_) {
    std::fclose(file_);
    file_ = nullptr;
    fs::path old = path_;
    old += ".1";
    std::error_code ec;
    // A failed rename is ignored; openLocked then reopens the same file and takes its real size.
    fs::rename(path_, old, ec);
    size_ = 0;
    openLocked();
  }
  if (file_ != nullptr) {
    std::fwrite(kept.data(), 1, kept.size(), file_);
    std::fputc('\n', file_);
    // Flushing each line keeps the file current if the process ends abruptly.
    std::fflush(file_);
    size_ += kept.size() + 1;
  }
  lines_.push_back(std::move(kept));
  // Drops the oldest line so that memory never holds more than kLogBookLines lines.
  if (lines_.size() > kLogBookLines) lines_.pop_front();
}

std::vector<std::string> LogBook::Lines(size_t count) const {
  MutexLock lock(mu_);
  const size_t n = std::min(count, lines_.size());
  // Copies the last n entries, oldest first; a count of 0 returns an empty vector.
  return {lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end()};
}

}  // namespace tavro::app
