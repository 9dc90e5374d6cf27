// One desktop application per user. The first start claims the instance and
// later starts hand their arguments (a tavro: link above all) to it and
// end, so only one process ever owns the profile store, the engine and the
// tray. The claim comes before anything else of the start: a later start
// reads, writes and registers nothing.
//
// Linux: an exclusive lock on "tavro-client.lock" and a listening unix
// socket "tavro-client.sock", both in $XDG_RUNTIME_DIR (the user's private
// runtime folder; without it, the profile folder). The lock, which the
// system drops when the process ends, decides who is first; the socket only
// carries the arguments, so a socket file left behind by a crash is never
// mistaken for a running instance. Windows: its own file (every start is
// the first until that is built).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::desktop {

// InstanceListener is the first instance's end. The destructor stops
// serving and lets the claim go.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Serve starts handing each later start's arguments to `on_args`, on a
  // thread of its own, one start at a time. Later starts that came before
  // Serve wait for it. Call at most once.
  virtual void Serve(std::function<void(std::vector<std::string> args)> on_args) = 0;
  // Stop ends serving and waits until on_args has returned for good; the
  // claim stays until the listener goes. Later starts meanwhile wait and
  // then fail.
  virtual void Stop() = 0;
};

struct InstanceOptions {
  // dir holds the lock and the socket; empty means the default above.
  std::filesystem::path dir;
  // wait is how long a later start keeps trying to reach a first instance
  // that holds the claim but does not answer yet (still starting up).
  std::chrono::milliseconds wait{15000};
};

// ClaimInstance makes this process the first instance and returns its
// listener, or hands `args` to the running first instance and returns
// null. Fails when neither can be done within the wait (the first instance
// is stuck), or the folder is unusable.
Result<std::unique_ptr<InstanceListener>> ClaimInstance(std::span<const std::string> args,
                                                        const InstanceOptions& options = {});

}  // namespace tavro::desktop
