/*
 * Carries out the server's fault points from a copy of Faults made at construction and never
 * changed. Each hook reads only its own fault fields and bends one step: it stays silent after the
 * upgrade request, forces a 403, delays or malforms the switching response, makes the client hello
 * lenient, seals the hello with a wrong key, appends extra records to the server hello, or sends
 * timed keepalive and close records.
 */
#include "server/fault_hooks.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/stop.h"

namespace tavro::server {

namespace {

constexpr uint8_t kUnknownRecordType = 0x7f;
// Content-Length 0 with Connection: close makes the refusal a complete response with no body.
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Views the string's bytes without copying, so the string must outlive the span. The string
// literals used here always do.
std::span<const uint8_t> Bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

bool FaultHooks::HoldSilent(netutil::TlsConn& conn, netutil::BufferedReader& br) const {
  if (!f_.silent) return false;
  // With no deadline, the read loop ends only when the client closes or the connection fails.
  // Everything read is discarded.
  conn.SetDeadline(netutil::kNoDeadline);
  uint8_t b[256];
  while (br.Read(b)) {
  }
  return true;
}

// The forced 403 replaces even an empty own value, so the upgrade is refused even when the server
// would have switched.
std::string_view FaultHooks::Refusal(std::string_view own) const { return f_.reject_upgrade ? kForbidden : own; }

void FaultHooks::BeforeSwitch(std::string& response) const {
  if (f_.upgrade_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f_.upgrade_delay_ms));
  // Erasing the byte two from the end turns the final "\r\n\r\n" into "\r\n\n".
  if (f_.bare_newline && response.ends_with("\r\n\r\n")) response.erase(response.size() - 2, 1);
}

// Always sets the flag, so without the fault the handshake is set to strict.
void FaultHooks::BeforeClientHello(serverproto::ServerHandshake& hs) const { hs.SetLenient(f_.lenient_hello); }

serverproto::HelloFaults FaultHooks::ServerHello() const {
  serverproto::HelloFaults hf;
  hf.wrong_seal_key = f_.wrong_hello_key;
  return hf;
}

void FaultHooks::AfterServerHello(serverproto::SessionKeys& keys, std::vector<uint8_t>& out) const {
  if (!f_.hello_with_records && !f_.unknown_records) return;
  // A record of a type the client does not know, then a keepalive.
  for (auto [type, text] :
       {std::pair{kUnknownRecordType, "unknown"}, std::pair{serverproto::kRecordKeepalive, "\x01"}}) {
    auto rec = keys.SealRecord(type, Bytes(text));
    // A record that fails to seal is left out, and the next one is still appended.
    if (rec) out.insert(out.end(), rec->begin(), rec->end());
  }
}

void FaultHooks::RunTimers(std::stop_token stop, const SendRecord& send, const std::function<void()>& hang_up) const {
  using netutil::Clock;
  auto now = Clock::now();
  // time_point::max stands for never, so a timer that is off never wins the std::min below.
  auto close_at = f_.close_after_ms > 0 ? now + std::chrono::milliseconds(f_.close_after_ms) : Clock::time_point::max();
  auto keepalive_at =
      f_.keepalive_ms > 0 ? now + std::chrono::milliseconds(f_.keepalive_ms) : Clock::time_point::max();
  for (;;) {
    if (WaitForStopUntil(stop, std::min(close_at, keepalive_at))) return;
    // The close is checked first, so when both are due the close is sent and no keepalive follows.
    if (Clock::now() >= close_at) {
      send(serverproto::kRecordClose, {});
      hang_up();
      return;
    }
    const uint8_t one = 1;
    send(serverproto::kRecordKeepalive, std::span(&one, 1));
    // The next keepalive is counted from the schedule, not from now, so a late wake-up does not
    // push later ones back.
    keepalive_at += std::chrono::milliseconds(f_.keepalive_ms);
  }
}

}  // namespace tavro::server
