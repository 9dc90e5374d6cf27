// Dialing a session: TLS to the server, the HTTP/1.1 upgrade, the tunnel
// handshake, then the tuned connection with coalesced output.
#include <charconv>
#include <stop_token>

#include <fmt/format.h>

#include "base/format.h"
#include "client/session_internal.h"
#include "clientnet/session_mark.h"
#include "crypto/wipe.h"
#include "netutil/hostport.h"
#include "netutil/tcp_conn.h"
#include "netutil/tcp_tune.h"

namespace tavro::client {

namespace {

using netutil::Clock;

Result<std::unique_ptr<netutil::TlsConn>> dialTLS(const DialTarget& target, bool insecure,
                                                  const DialOptions& options, std::stop_token stop) {
  // One limit covers the TCP connect and the TLS handshake together.
  auto deadline = Clock::now() + options.dial_timeout;
  // The mark lets the session's own connection through the kill switch's
  // block and keeps it on the route to the server outside the tunnel.
  auto tcp = netutil::DialTCP(target.address, deadline, std::move(stop), clientnet::kSessionMark);
  if (!tcp) return Fail(tcp.error());
  netutil::TlsClientConfig config;
  config.server_name = target.host;
  config.alpn = {kUpgradeToken, "http/1.1"};
  config.insecure_skip_verify = insecure;
  config.root_ca_pem = options.root_ca_pem;
  return netutil::TlsClient(std::move(*tcp), config, deadline);
}

// upgrade sends the upgrade request and reads the response up to the end
// of its header block; bytes behind it stay in br.
Status upgrade(netutil::Conn& conn, netutil::BufferedReader& br, std::string_view host) {
  std::string request = UpgradeRequest(host);
  if (auto st = conn.Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())); !st) {
    return st;
  }
  auto status = br.ReadLine(kMaxUpgradeLineLen);
  if (!status) return Fail(status.error().Wrap("read upgrade status"));
  if (status->find("101") == std::string::npos) {
    // The status line is the server's own text, shown to the user.
    return Fail(Error::Wrapped(fmt::format("upgrade rejected: {}", SafeText(clientcfg::TrimSpace(*status))),
                               Error::From(kUpgradeRejected)));
  }
  for (;;) {
    auto line = br.ReadLine(kMaxUpgradeLineLen);
    if (!line) return Fail(line.error());
    if (*line == "\r\n" || *line == "\n") return {};
  }
}

// staticKeys decodes the bundle's keys: the client's static pair (the
// private key as decoded, the public key derived from it) and the server's
// public key.
Status staticKeys(const clientcfg::Bundle& bundle, crypto::KeyPair& pair, crypto::Key& server_public) {
  auto server = crypto::DecodeKey(bundle.ServerPublicKey);
  if (!server) return Fail(server.error().Wrap("server key"));
  auto priv = crypto::DecodeKey(bundle.ClientPrivateKey.view());
  if (!priv) return Fail(priv.error().Wrap("client key"));
  crypto::SecretWiper wipe_priv({*priv});
  auto pub = crypto::PublicFromPrivate(*priv);
  if (!pub) return Fail(pub.error());
  server_public = *server;
  pair.Private = *priv;
  pair.Public = *pub;
  return {};
}

// dialStoppable dials; a stop request on `stop` closes the TCP connection,
// which ends whatever wait the dial is in.
Result<std::unique_ptr<connSession>> dialStoppable(const clientcfg::Bundle& bundle, const DialOptions& options,
                                                   std::stop_token stop) {
  if (auto st = clientcfg::Validate(bundle); !st) return Fail(st.error());
  crypto::KeyPair pair;
  crypto::Key server_public;
  crypto::SecretWiper wipe_pair({pair.Private});
  if (auto st = staticKeys(bundle, pair, server_public); !st) return Fail(st.error());

  DialTarget target = dialTarget(bundle.Server);
  if (!options.connect_ip.empty()) {
    auto hp = netutil::SplitHostPort(target.address);
    if (!hp) return Fail(hp.error().Wrap("tls dial"));
    target.address = netutil::JoinHostPort(options.connect_ip, hp->port);
  }
  auto conn = dialTLS(target, bundle.TLSInsecure, options, std::move(stop));
  if (!conn) return Fail(conn.error().Wrap("tls dial"));
  (*conn)->SetDeadline(Clock::now() + options.handshake_timeout);

  // From here the session owns the connection; dropping it on a failure
  // closes the connection.
  auto session = std::make_unique<connSession>(std::move(*conn), options.close_timeout);
  auto fail = [&](Error err) {
    (void)session->conn().Close();
    return Fail(std::move(err));
  };
  if (auto st = upgrade(session->conn(), session->br(), target.host); !st) return fail(st.error());
  bufConn stream(session->br(), session->conn());
  auto result = orlo::ClientHandshake(stream, bundle.Name, pair, server_public);
  if (!result) return fail(result.error().Wrap("handshake"));

  session->conn().SetDeadline(netutil::kNoDeadline);
  netutil::TuneTCP(session->conn());
  netutil::SetUnackedLimit(session->conn(), options.unacked_limit);
  session->Start(std::move(*result));
  return session;
}

}  // namespace

DialTarget dialTarget(std::string_view server) {
  if (auto hp = netutil::SplitHostPort(server)) return {std::string(server), hp->host};
  std::string_view host = server;
  // "[v6]" without a port: dial the address inside the brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {netutil::JoinHostPort(host, kDefaultPort), std::string(host)};
}

uint16_t ServerPort(std::string_view server) {
  auto hp = netutil::SplitHostPort(dialTarget(server).address);
  if (!hp) return 0;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || end != hp->port.data() + hp->port.size() || port == 0 || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

std::string UpgradeRequest(std::string_view host) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", kUpgradePath, host,
                     kUpgradeToken);
}

Result<std::unique_ptr<connSession>> dialSession(const clientcfg::Bundle& bundle, const DialOptions& options) {
  // The connection listens to a stop of the dial's own, which the caller's
  // stop requests only while the dial runs: a later request must not close
  // the session under its new owner.
  std::stop_source dial_stop;
  auto session = [&] {
    std::stop_callback forward(options.stop, [&dial_stop]() noexcept { dial_stop.request_stop(); });
    return dialStoppable(bundle, options, dial_stop.get_token());
  }();
  if (!dial_stop.stop_requested()) return session;
  if (session) (void)(*session)->Close();
  return Fail(netutil::kCancelled);
}

}  // namespace tavro::client
