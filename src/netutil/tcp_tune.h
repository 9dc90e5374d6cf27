// Socket options for the tunnel's TCP connection.
#pragma once

#include <chrono>

#include "netutil/conn.h"

namespace tavro::netutil {

// The socket buffers TuneTCP sets on Windows.
inline constexpr int kTunedSocketBuffer = 4 * 1024 * 1024;

// TuneTCP unwraps conn down to the connection it runs over (a TLS
// connection's TCP connection) and, if that is TCP, switches no-delay on.
// On Windows it also sets the receive and then the send buffer to 4 MiB. On
// Linux the buffers are left to the kernel's autotuning: an explicit size
// turns autotuning off, and a stock host (net.core.rmem_max 208 KiB) clamps
// a 4 MiB request to 416 KiB, below what autotuning reaches (6 MiB). Errors
// of the option calls are ignored; any other kind of connection is left
// alone.
void TuneTCP(Conn& conn);

// SetUnackedLimit makes the TCP connection under conn fail once data it
// sent has gone unacknowledged for `limit` (TCP_USER_TIMEOUT on Linux,
// TCP_MAXRT on Windows); its reads and writes then fail with an error that
// Is(kPeerUnanswered). Best effort, like TuneTCP.
void SetUnackedLimit(Conn& conn, std::chrono::seconds limit);

}  // namespace tavro::netutil
