#include "clientnet/resolver_watch_linux.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavro::clientnet {

namespace {

constexpr uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;

}  // namespace

ResolverWatch::ResolverWatch(std::string path) : path_(std::move(path)) {
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ >= 0) arm();
}

ResolverWatch::~ResolverWatch() {
  if (fd_ >= 0) close(fd_);
}

bool ResolverWatch::Drain() {
  if (fd_ < 0) return false;
  bool changed = false;
  while (true) {
    const ssize_t got = read(fd_, buf_.data(), buf_.size());
    if (got <= 0) break;  // EAGAIN: drained
    size_t at = 0;
    while (at + sizeof(inotify_event) <= static_cast<size_t>(got)) {
      inotify_event ev{};
      std::memcpy(&ev, buf_.data() + at, sizeof(ev));
      const size_t size = sizeof(inotify_event) + ev.len;
      if (at + size > static_cast<size_t>(got)) break;
      const char* raw = reinterpret_cast<const char*>(buf_.data() + at + sizeof(inotify_event));
      changed = counts(ev, std::string_view(raw, strnlen(raw, ev.len))) || changed;
      at += size;
    }
  }
  if (changed) arm();
  return changed;
}

bool ResolverWatch::counts(const inotify_event& ev, std::string_view name) const {
  if ((ev.mask & IN_Q_OVERFLOW) != 0) return true;  // events were lost: any of them may have been one
  if (auto it = folders_.find(ev.wd); it != folders_.end()) {
    return std::find(it->second.begin(), it->second.end(), name) != it->second.end();
  }
  return (ev.mask & IN_CLOSE_WRITE) != 0;
}

// arm watches the file's folder and the file as they are now, and through
// a link the target's folder. A file that does not exist yet is watched
// once its folder has reported it. Watching a folder or file again gives
// the watch it has.
void ResolverWatch::arm() {
  namespace fs = std::filesystem;
  watchFolder(fs::path(path_));
  std::error_code ec;
  const fs::path target = fs::canonical(path_, ec);
  if (!ec && target != fs::path(path_)) watchFolder(target);
  (void)inotify_add_watch(fd_, path_.c_str(), IN_CLOSE_WRITE);
}

void ResolverWatch::watchFolder(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const int wd = inotify_add_watch(fd_, folder.c_str(), kFolderEvents | IN_ONLYDIR);
  if (wd < 0) return;
  std::vector<std::string>& names = folders_[wd];
  const std::string name = file.filename().string();
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace tavro::clientnet
