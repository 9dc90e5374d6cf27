// ResolverWatch (Linux): tells when a file is written or replaced, for the
// network watch's resolver file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct inotify_event;

namespace tavro::clientnet {

// ResolverWatch follows one file through inotify: its folder, for a new
// file put in its place (renamed over it, or written or linked anew), and
// the file itself, for a write in place, which is also the only change
// that a file bind-mounted over it (`ip netns exec` does that to
// /etc/resolv.conf) can take. Through a symbolic link the target and its
// folder are watched as well: a network manager that owns the target
// replaces it in its own folder. Reads of the file (every name lookup makes
// one) and writes of other files are not reported.
//
// Not safe for concurrent use: one thread polls fd() and calls Drain.
class ResolverWatch {
 public:
  explicit ResolverWatch(std::string path);
  ~ResolverWatch();
  ResolverWatch(const ResolverWatch&) = delete;
  ResolverWatch& operator=(const ResolverWatch&) = delete;

  // fd is the descriptor to poll; -1 when inotify could not be had (the
  // network watch then goes on with routes and sleep only).
  int fd() const { return fd_; }

  // Drain reads every event waiting, without blocking, and tells whether
  // one of them changed the file; the watches then follow a replaced file
  // or link. The kernel queues an event before the call that caused it
  // returns.
  bool Drain();

 private:
  bool counts(const inotify_event& ev, std::string_view name) const;
  void arm();
  void watchFolder(const std::filesystem::path& file);

  const std::string path_;
  int fd_ = -1;
  std::map<int, std::vector<std::string>> folders_;  // a folder's watch -> the names in it that count
  std::array<uint8_t, 4096> buf_{};
};

}  // namespace tavro::clientnet
