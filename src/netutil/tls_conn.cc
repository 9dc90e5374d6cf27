#include "netutil/tls_conn.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/mutex.h"
#include "netutil/tls_roots.h"

namespace tavro::netutil {

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

constexpr size_t kReadChunk = 64 * 1024;

// OpenSslReason returns the reason text of the oldest queued OpenSSL error.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) return "internal error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("error {:#x}", code);
}

std::vector<uint8_t> AlpnWire(const std::vector<std::string>& protos) {
  std::vector<uint8_t> wire;
  for (const auto& p : protos) {
    wire.push_back(static_cast<uint8_t>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

// The TLS engine's BIO: it takes ciphertext from the connection's receive
// buffer and puts the ciphertext it makes straight into the send queue,
// with one copy each way (memory BIOs would add a second one). OpenSSL
// calls it only from within SSL_* calls, which all run under the
// connection's lock, so the callbacks run with that lock held.
class QueueBio {
 public:
  // Io is what the BIO reads from and writes to.
  struct Io {
    virtual ~Io() = default;
    virtual int BioRead(uint8_t* p, size_t n) = 0;   // 0 when nothing is there
    virtual void BioWrite(const uint8_t* p, size_t n) = 0;
  };

  static BIO* New(Io& io) {
    BIO* b = BIO_new(Method());
    if (!b) return nullptr;
    BIO_set_data(b, &io);
    BIO_set_init(b, 1);
    return b;
  }

 private:
  static const BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavro queue");
      BIO_meth_set_write_ex(m, &Write);
      BIO_meth_set_read_ex(m, &Read);
      BIO_meth_set_ctrl(m, &Ctrl);
      return m;
    }();
    return method;
  }
  static int Write(BIO* b, const char* data, size_t n, size_t* written) {
    static_cast<Io*>(BIO_get_data(b))->BioWrite(reinterpret_cast<const uint8_t*>(data), n);
    *written = n;
    return 1;
  }
  static int Read(BIO* b, char* data, size_t n, size_t* got) {
    BIO_clear_retry_flags(b);
    int r = static_cast<Io*>(BIO_get_data(b))->BioRead(reinterpret_cast<uint8_t*>(data), n);
    if (r == 0) {
      BIO_set_retry_read(b);  // "want more", not end of stream
      *got = 0;
      return 0;
    }
    *got = static_cast<size_t>(r);
    return 1;
  }
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

class TlsConnImpl final : public TlsConn, private QueueBio::Io {
 public:
  TlsConnImpl(std::unique_ptr<Conn> tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl), rx_(kReadChunk) {
    BIO* bio = QueueBio::New(*this);
    SSL_set_bio(ssl_, bio, bio);  // ssl_ owns it from here (the one reference serves both ends)
    out_.reserve(kReadChunk);
  }
  ~TlsConnImpl() override { SSL_free(ssl_); }

  // Handshake runs before the connection is shared, on one thread.
  Status Handshake(Clock::time_point deadline);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(std::span<const uint8_t> data) override;
  Status Close() override;
  void SetReadDeadline(Clock::time_point d) override { tcp_->SetReadDeadline(d); }
  void SetWriteDeadline(Clock::time_point d) override { tcp_->SetWriteDeadline(d); }
  Conn* Underlying() override { return tcp_.get(); }
  std::string NegotiatedProtocol() const override { return alpn_; }
  std::string ServerName() const override { return sni_; }
  std::string CipherSuite() const override { return suite_; }

 private:
  // The BIO's ends, called by OpenSSL under mu_ (the analysis cannot see
  // through OpenSSL's callbacks).
  int BioRead(uint8_t* p, size_t n) override NO_THREAD_SAFETY_ANALYSIS;
  void BioWrite(const uint8_t* p, size_t n) override NO_THREAD_SAFETY_ANALYSIS;

  void QueueOutputLocked() REQUIRES(mu_);
  void SendQueuedLocked() REQUIRES(mu_);
  // ReadSocket waits for ciphertext and adds it to rx_; the reader's task,
  // without mu_ held while it waits.
  Status ReadSocket();
  // SslError describes the failure e (from SSL_get_error) of op.
  Error SslError(int e, std::string_view op) REQUIRES(mu_);

  std::unique_ptr<Conn> tcp_;
  std::string alpn_;  // set by Handshake, read-only afterwards
  std::string sni_;   // set by Handshake, read-only afterwards
  std::string suite_;  // set by Handshake, read-only afterwards
  std::atomic<bool> closed_{false};

  Mutex mu_;
  SSL* ssl_ GUARDED_BY(mu_);
  std::vector<uint8_t> out_ GUARDED_BY(mu_);  // ciphertext not yet handed to a sender, in order
  size_t out_counted_ GUARDED_BY(mu_) = 0;    // bytes of out_ already in queued_total_
  bool sending_ GUARDED_BY(mu_) = false;      // a task is sending (owns sending_buf_)
  uint64_t queued_total_ GUARDED_BY(mu_) = 0;
  uint64_t sent_total_ GUARDED_BY(mu_) = 0;
  Error send_err_ GUARDED_BY(mu_);  // first failure of the socket's write side; kept
  CondVar sent_cv_;

  std::vector<uint8_t> sending_buf_;  // the active sender's batch
  Error read_err_;                    // the reader's: a failure met behind data it returned
  // rx_ holds received ciphertext. Bytes [rx_start_, rx_end_) are the TLS
  // engine's to read (under mu_); the space behind rx_end_ is the reader
  // task's to receive into, without the lock, while it waits on the socket.
  std::vector<uint8_t> rx_;
  size_t rx_start_ GUARDED_BY(mu_) = 0;
  size_t rx_end_ GUARDED_BY(mu_) = 0;
};

int TlsConnImpl::BioRead(uint8_t* p, size_t n) {
  n = std::min({n, rx_end_ - rx_start_, size_t{INT_MAX}});
  std::memcpy(p, rx_.data() + rx_start_, n);
  rx_start_ += n;
  return static_cast<int>(n);
}

void TlsConnImpl::BioWrite(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }

Status TlsConnImpl::ReadSocket() {
  size_t at = 0;
  {
    MutexLock lock(mu_);
    if (rx_start_ == rx_end_) {
      rx_start_ = rx_end_ = 0;
    } else if (rx_end_ == rx_.size()) {
      std::memmove(rx_.data(), rx_.data() + rx_start_, rx_end_ - rx_start_);
      rx_end_ -= rx_start_;
      rx_start_ = 0;
    }
    at = rx_end_;
  }
  auto n = tcp_->Read(std::span<uint8_t>(rx_).subspan(at));
  if (!n) return Fail(n.error());
  MutexLock lock(mu_);
  rx_end_ += *n;
  return {};
}

Error TlsConnImpl::SslError(int e, std::string_view op) {
  if (e == SSL_ERROR_SSL) {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Error::Msg(
          fmt::format("tls: failed to verify certificate: x509: {}", X509_verify_cert_error_string(verify)));
    }
    return Error::Msg(fmt::format("tls: {}: {}", op, OpenSslReason()));
  }
  ERR_clear_error();
  return Error::Msg(fmt::format("tls: {}: error {}", op, e));
}

// QueueOutputLocked counts what the TLS engine has put into out_ since the
// last call as queued.
void TlsConnImpl::QueueOutputLocked() {
  queued_total_ += out_.size() - out_counted_;
  out_counted_ = out_.size();
}

// SendQueuedLocked makes the caller the sender until nothing is queued. The
// lock is dropped while the socket writes, so the reader and the encrypting
// writers go on meanwhile; only one sender exists at a time, which keeps the
// ciphertext in order.
void TlsConnImpl::SendQueuedLocked() {
  if (sending_) return;
  sending_ = true;
  QueueOutputLocked();
  while (!out_.empty() && !send_err_) {
    sending_buf_.swap(out_);
    out_counted_ = 0;
    mu_.unlock();
    Status st = tcp_->Write(sending_buf_);
    mu_.lock();
    if (!st) send_err_ = closed_.load() ? Error::From(kClosed) : st.error();
    else sent_total_ += sending_buf_.size();
    sending_buf_.clear();
  }
  sending_ = false;
  sent_cv_.notify_all();
}

Status TlsConnImpl::Handshake(Clock::time_point deadline) {
  tcp_->SetDeadline(deadline);
  MutexLock lock(mu_);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    Error err = (r == 1 || e == SSL_ERROR_WANT_READ) ? Error() : SslError(e, "handshake");
    QueueOutputLocked();
    SendQueuedLocked();
    if (send_err_) return Fail(send_err_);
    if (r == 1) break;
    if (e != SSL_ERROR_WANT_READ) return Fail(err);
    mu_.unlock();
    Status st = ReadSocket();
    mu_.lock();
    if (!st) return st;
  }
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &proto_len);
  alpn_.assign(reinterpret_cast<const char*>(proto), proto_len);
  if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) sni_ = name;
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) suite_ = SSL_CIPHER_get_name(c);
  tcp_->SetDeadline(kNoDeadline);
  return {};
}

// Read takes every TLS record already received, up to buf's size, in one
// call, so that a large buf (the session's reader) gets a run of records
// at a time. A failure behind records already taken is kept for the next
// call.
Result<size_t> TlsConnImpl::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  if (read_err_) return Fail(std::exchange(read_err_, Error()));
  for (;;) {
    {
      MutexLock lock(mu_);
      if (closed_.load()) return Fail(kClosed);
      size_t got = 0;
      Error err;
      for (;;) {
        ERR_clear_error();
        size_t n = 0;
        int r = SSL_read_ex(ssl_, buf.data() + got, buf.size() - got, &n);
        int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (r == 1) {
          got += n;
          if (got < buf.size() && rx_start_ < rx_end_) continue;
        } else if (e == SSL_ERROR_ZERO_RETURN) {
          err = Error::From(kEOF);
        } else if (e != SSL_ERROR_WANT_READ) {
          err = SslError(e, "read");
        }
        break;
      }
      // Reading may produce output (a key update answer); send it along.
      QueueOutputLocked();
      SendQueuedLocked();
      if (got > 0) {
        read_err_ = err;
        return got;
      }
      if (err) return Fail(err);
    }
    if (auto st = ReadSocket(); !st) return closed_.load() ? Fail(kClosed) : Fail(st.error());
  }
}

Status TlsConnImpl::Write(std::span<const uint8_t> data) {
  MutexLock lock(mu_);
  if (closed_.load()) return Fail(kClosed);
  if (send_err_) return Fail(send_err_);
  if (data.empty()) return {};
  ERR_clear_error();
  size_t n = 0;
  if (int r = SSL_write_ex(ssl_, data.data(), data.size(), &n); r != 1) {
    return Fail(SslError(SSL_get_error(ssl_, r), "write"));
  }
  QueueOutputLocked();
  // Wait until our own ciphertext has left: by our hand or by the sender
  // that was active when we queued it.
  const uint64_t mine = queued_total_;
  while (sent_total_ < mine && !send_err_) {
    if (sending_) sent_cv_.wait(lock);
    else SendQueuedLocked();
  }
  if (sent_total_ < mine) return Fail(send_err_);
  return {};
}

Status TlsConnImpl::Close() {
  if (closed_.exchange(true)) return Fail(kClosed);
  {
    MutexLock lock(mu_);
    // The close alert goes out only when no sender is stuck on the socket;
    // closing must not wait for a peer that stopped reading.
    if (!sending_ && !send_err_ && SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      QueueOutputLocked();
      tcp_->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
      SendQueuedLocked();
    }
  }
  return tcp_->Close();
}

CtxPtr NewContext(const SSL_METHOD* method) {
  CtxPtr ctx(SSL_CTX_new(method));
  if (ctx) SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  return ctx;
}

Status LoadRoots(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return FailMsg("tls: no certificate in the root list");
  return {};
}

Status ConfigureVerify(SSL_CTX* ctx, SSL* ssl, const TlsClientConfig& config) {
  if (config.insecure_skip_verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (config.root_ca_pem.empty()) {
    if (auto st = LoadSystemRoots(ctx); !st) return st;
  } else if (auto st = LoadRoots(ctx, config.root_ca_pem); !st) {
    return st;
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIPLiteral(config.server_name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, config.server_name.c_str()) != 1) return FailMsg("tls: bad IP");
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, config.server_name.c_str()) != 1) return FailMsg("tls: bad server name");
  }
  return {};
}

class ServerContextImpl final : public TlsServerContext {
 public:
  explicit ServerContextImpl(CtxPtr ctx, std::vector<uint8_t> alpn) : ctx_(std::move(ctx)), alpn_(std::move(alpn)) {
    SSL_CTX_set_alpn_select_cb(ctx_.get(), &SelectAlpn, this);
  }
  SSL_CTX* ctx() { return ctx_.get(); }

 private:
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                        unsigned int in_len, void* arg) {
    auto* self = static_cast<ServerContextImpl*>(arg);
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_len, self->alpn_.data(), static_cast<unsigned>(self->alpn_.size()), in,
                              in_len) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  CtxPtr ctx_;
  std::vector<uint8_t> alpn_;
};

Status UseCertificate(SSL_CTX* ctx, const TlsServerConfig& config) {
  BIO* bio = BIO_new_mem_buf(config.cert_pem.data(), static_cast<int>(config.cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!extra) break;
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
  }
  BIO_free(bio);
  if (!ok) return FailMsg(fmt::format("tls: certificate: {}", OpenSslReason()));
  bio = BIO_new_mem_buf(config.key_pem.data(), static_cast<int>(config.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!ok) return FailMsg(fmt::format("tls: private key: {}", OpenSslReason()));
  ERR_clear_error();
  return {};
}

Result<std::unique_ptr<TlsConn>> Finish(std::unique_ptr<Conn> tcp, SSL* ssl, Clock::time_point deadline) {
  auto conn = std::make_unique<TlsConnImpl>(std::move(tcp), ssl);
  if (auto st = conn->Handshake(deadline); !st) {
    (void)conn->Close();
    return Fail(st.error());
  }
  return conn;
}

}  // namespace

bool IsIPLiteral(std::string_view host) {
  // OpenSSL's own parser keeps this file free of socket headers.
  std::string h(host.substr(0, host.find('%')));
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(h.c_str());
  ASN1_OCTET_STRING_free(ip);
  return ip != nullptr;
}

Result<std::unique_ptr<TlsConn>> TlsClient(std::unique_ptr<Conn> tcp, const TlsClientConfig& config,
                                           Clock::time_point deadline) {
  CtxPtr ctx = NewContext(TLS_client_method());
  if (!ctx) return FailMsg(fmt::format("tls: {}", OpenSslReason()));
  // The server (ours: no SSL_OP_CIPHER_SERVER_PREFERENCE) picks the first
  // suite of this list that it supports.
  if (SSL_CTX_set_ciphersuites(ctx.get(), config.cipher_suites.c_str()) != 1) {
    return FailMsg(fmt::format("tls: cipher suites: {}", OpenSslReason()));
  }
  std::vector<uint8_t> alpn = AlpnWire(config.alpn);
  if (!alpn.empty() && SSL_CTX_set_alpn_protos(ctx.get(), alpn.data(), static_cast<unsigned>(alpn.size())) != 0) {
    return FailMsg("tls: bad application protocol list");
  }
  SSL* ssl = SSL_new(ctx.get());  // holds its own reference to ctx
  if (!ssl) return FailMsg(fmt::format("tls: {}", OpenSslReason()));
  SSL_set_connect_state(ssl);
  if (auto st = ConfigureVerify(ctx.get(), ssl, config); !st) {
    SSL_free(ssl);
    return Fail(st.error());
  }
  // RFC 6066: an IP address is never sent as the server name.
  if (!config.server_name.empty() && !IsIPLiteral(config.server_name)) {
    SSL_set_tlsext_host_name(ssl, config.server_name.c_str());
  }
  return Finish(std::move(tcp), ssl, deadline);
}

Result<std::unique_ptr<TlsServerContext>> TlsServerContext::Create(const TlsServerConfig& config) {
  CtxPtr ctx = NewContext(TLS_server_method());
  if (!ctx) return FailMsg(fmt::format("tls: {}", OpenSslReason()));
  if (auto st = UseCertificate(ctx.get(), config); !st) return Fail(st.error());
  return std::make_unique<ServerContextImpl>(std::move(ctx), AlpnWire(config.alpn));
}

Result<std::unique_ptr<TlsConn>> TlsServer(std::unique_ptr<Conn> tcp, TlsServerContext& context,
                                           Clock::time_point deadline) {
  SSL* ssl = SSL_new(static_cast<ServerContextImpl&>(context).ctx());
  if (!ssl) return FailMsg(fmt::format("tls: {}", OpenSslReason()));
  SSL_set_accept_state(ssl);
  return Finish(std::move(tcp), ssl, deadline);
}

}  // namespace tavro::netutil
