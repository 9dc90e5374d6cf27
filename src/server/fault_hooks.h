// FaultHooks are the places where the reference server can misbehave on
// purpose (Faults, for the client's tests). The server calls them at fixed
// points of the protocol; with no fault set each one leaves the server's
// own behaviour as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "netutil/buffered_reader.h"
#include "netutil/tls_conn.h"
#include "server/server.h"
#include "serverproto/handshake.h"
#include "serverproto/records.h"

namespace tavro::server {

class FaultHooks {
 public:
  explicit FaultHooks(const Faults& faults) : f_(faults) {}

  // HoldSilent is called once the upgrade request is read. With the silent
  // fault it reads whatever else the client sends until the connection ends
  // and returns true: the request is never answered.
  bool HoldSilent(netutil::TlsConn& conn, netutil::BufferedReader& br) const;

  // Refusal returns the response to send instead of switching: the server's
  // own refusal (empty when it switches), or the forced 403.
  std::string_view Refusal(std::string_view own) const;

  // BeforeSwitch is given the switching response before it is written: it
  // may wait, and may end its header block with a bare "\n".
  void BeforeSwitch(std::string& response) const;

  // BeforeClientHello sets up the handshake before the client hello is read.
  void BeforeClientHello(serverproto::ServerHandshake& hs) const;

  // ServerHello returns the faults of the server hello.
  serverproto::HelloFaults ServerHello() const;

  // AfterServerHello may append records to `out`, the server hello's bytes,
  // so that they leave in the same write.
  void AfterServerHello(serverproto::SessionKeys& keys, std::vector<uint8_t>& out) const;

  // IgnoresRecords reports whether the session never reads the client's
  // records.
  bool IgnoresRecords() const { return f_.stop_reading; }

  // HasTimers reports whether RunTimers has anything to do.
  bool HasTimers() const { return f_.close_after_ms > 0 || f_.keepalive_ms > 0; }

  // RunTimers sends the timed records of one session until `stop`: a
  // keepalive every keepalive_ms, and after close_after_ms a close record
  // followed by hang_up (which flushes and closes the connection).
  using SendRecord = std::function<void(uint8_t type, std::span<const uint8_t> payload)>;
  void RunTimers(std::stop_token stop, const SendRecord& send, const std::function<void()>& hang_up) const;

 private:
  const Faults f_;
};

}  // namespace tavro::server
