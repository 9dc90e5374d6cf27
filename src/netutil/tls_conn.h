// TLS 1.3 over a TCP connection (OpenSSL), usable by one reader task and
// any number of writer tasks at the same time.
//
// The TLS engine is fed through memory buffers: a reader waits on the socket
// with no lock held and only then takes the lock that guards the TLS state to
// decrypt; a writer encrypts under that lock and sends the ciphertext after
// releasing it, in the order the TLS state produced it. So a reader blocked
// on an idle socket never holds up a writer, and no TLS state is ever driven
// by two threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netutil/conn.h"

namespace tavro::netutil {

// TlsConn is an established TLS connection. Close sends the TLS close alert
// when no other write is in progress, then closes the TCP connection.
// Underlying returns the TCP connection.
class TlsConn : public Conn {
 public:
  // NegotiatedProtocol returns the application protocol the peers agreed
  // on, or "" when none.
  virtual std::string NegotiatedProtocol() const = 0;
  // ServerName returns the server name indication the client sent, or "".
  virtual std::string ServerName() const = 0;
  // CipherSuite returns the name of the negotiated TLS suite (OpenSSL's
  // name, e.g. "TLS_AES_128_GCM_SHA256").
  virtual std::string CipherSuite() const = 0;
};

// kClientCipherSuites is the client's TLS 1.3 suite list, in order of
// preference: AES-128-GCM costs less per byte than AES-256-GCM with the
// same hardware support, and the server follows the client's order.
inline constexpr char kClientCipherSuites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

struct TlsClientConfig {
  // server_name is sent as the server name indication (unless it is an IP
  // address, which is never sent there) and checked against the
  // certificate (a host name, or an IP address in the certificate's IP
  // entries).
  std::string server_name;
  std::vector<std::string> alpn;  // in order of preference
  // insecure_skip_verify accepts any certificate.
  bool insecure_skip_verify = false;
  // root_ca_pem, when not empty, replaces the system's trust roots.
  std::string root_ca_pem;
  // cipher_suites is the TLS 1.3 suite list offered, in OpenSSL's syntax.
  std::string cipher_suites = kClientCipherSuites;
};

// TlsClient runs the client handshake (TLS 1.3 only) over tcp, which it
// takes over, and must finish by deadline. Fails with the read or write
// error of tcp ("EOF", kTimeout), "tls: failed to verify certificate: x509:
// <reason>" or "tls: <reason>".
Result<std::unique_ptr<TlsConn>> TlsClient(std::unique_ptr<Conn> tcp, const TlsClientConfig& config,
                                           Clock::time_point deadline);

struct TlsServerConfig {
  std::string cert_pem;  // leaf first, then any intermediates
  std::string key_pem;
  std::vector<std::string> alpn;  // the server's preference order
};

// TlsServerContext holds a server's certificate and settings; it may be
// shared by many handshakes on many threads.
class TlsServerContext {
 public:
  virtual ~TlsServerContext() = default;
  static Result<std::unique_ptr<TlsServerContext>> Create(const TlsServerConfig& config);
};

// TlsServer runs the server handshake over tcp, which it takes over.
Result<std::unique_ptr<TlsConn>> TlsServer(std::unique_ptr<Conn> tcp, TlsServerContext& context,
                                           Clock::time_point deadline);

// IsIPLiteral reports whether host is an IPv4 or IPv6 address.
bool IsIPLiteral(std::string_view host);

}  // namespace tavro::netutil
