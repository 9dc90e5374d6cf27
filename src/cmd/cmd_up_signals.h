// How the foreground tunnel command hears that it should end: an interrupt
// (Ctrl+C, Ctrl+Break) or a termination request (console closed, log-off,
// shutdown; on Linux SIGINT, SIGTERM and SIGHUP). One implementation per OS.
#pragma once

#include <memory>
#include <stop_token>

#include "base/error.h"

namespace tavro::cmd {

// InterruptListener turns the requests into a stop of Token(). Destroying it
// stops listening; requests that arrived meanwhile are dropped.
class InterruptListener {
 public:
  virtual ~InterruptListener() = default;
  virtual std::stop_token Token() const = 0;
  // Done tells the listener that the tunnel is down. Windows holds a console
  // close, log-off or shutdown back until then, because the process is ended
  // as soon as its handler returns.
  virtual void Done() = 0;
};

// ListenForInterrupts starts listening; one listener at a time.
Result<std::unique_ptr<InterruptListener>> ListenForInterrupts();

}  // namespace tavro::cmd
