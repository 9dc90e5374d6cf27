/*
 * Runs the tunnel server. One accept thread hands each TCP connection to its own thread, which
 * completes TLS, answers an HTTP upgrade and runs the key handshake that assigns a pool address.
 * That thread then reads the client's records, sending data packets to the TUN device in batches
 * or echoing them back. A single TUN thread routes packets read from the device to sessions by
 * destination address through by_ip_. mu_ guards the shared maps and thread list, and Stop closes
 * every connection and joins all threads.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "netutil/buffered_reader.h"
#include "netutil/coalescing_writer.h"
#include "netutil/hostport.h"
#include "netutil/tcp_conn.h"
#include "netutil/tcp_tune.h"
#include "netutil/tls_conn.h"
#include "server/fault_hooks.h"
#include "server/pool.h"
#include "server/tun_linux.h"
#include "serverproto/handshake.h"
#include "serverproto/records.h"

namespace tavro::server {

namespace {

using netutil::Clock;
using namespace std::chrono_literals;

// Bounds the TLS handshake; the upgrade deadline below covers the request and the key handshake
// after it.
constexpr auto kTlsTimeout = 10s;
constexpr auto kUpgradeTimeout = 30s;
// Limit on each request or header line read by ReadRequest.
constexpr size_t kMaxLine = 8192;
constexpr char kUpgradePath[] = "/tavro/v1/tunnel";
constexpr char kUpgradeToken[] = "tavro/1";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kUpgradeRequired =
    "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::span<const uint8_t> Bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string PeerAddress(netutil::Conn& conn) {
  auto fd = conn.TcpSocket();
  if (!fd) return "?";
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = {};
  char port[16] = {};
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), port, sizeof(port),
              NI_NUMERICHOST | NI_NUMERICSERV);
  return netutil::JoinHostPort(host, port);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims newlines, returns and spaces at the end, but only spaces at the front.
std::string_view TrimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Request is what the server needs from an upgrade request.
struct Request {
  std::string method, path, upgrade;
};

// Splits the request line at its first and last space: "GET /tavro/v1/tunnel HTTP/1.1" gives
// method GET and that path. Only the Upgrade header is kept, matched case-insensitively, and more
// than 100 header lines fail.
Result<Request> ReadRequest(netutil::BufferedReader& br) {
  auto first = br.ReadLine(kMaxLine);
  if (!first) return Fail(first.error().Wrap("read request"));
  Request req;
  std::string_view line = TrimCRLF(*first);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // sp1 == sp2 means the line has a single space, so it has no path and version pair.
  if (sp1 == std::string_view::npos || sp1 == sp2) return FailMsg(fmt::format("bad request line {}", Quote(line)));
  req.method = line.substr(0, sp1);
  req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (int n = 0; n < 100; n++) {
    auto h = br.ReadLine(kMaxLine);
    if (!h) return Fail(h.error().Wrap("read headers"));
    std::string_view hl = TrimCRLF(*h);
    if (hl.empty()) return req;
    size_t colon = hl.find(':');
    if (colon != std::string_view::npos && Lower(hl.substr(0, colon)) == "upgrade") {
      req.upgrade = TrimCRLF(hl.substr(colon + 1));
    }
  }
  return FailMsg("too many headers");
}

// StreamPair reads through the buffered reader and writes to the connection.
class StreamPair final : public Stream {
 public:
  StreamPair(netutil::BufferedReader& br, netutil::Conn& conn) : br_(br), conn_(conn) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return br_.Read(buf); }
  Status Write(std::span<const uint8_t> data) override { return conn_.Write(data); }

 private:
  netutil::BufferedReader& br_;
  netutil::Conn& conn_;
};

// kReaderSize is the read buffer of a connection.
constexpr size_t kReaderSize = 65536 + 4096;
// The largest record fits whole in the read buffer, so it can always be opened in place.
static_assert(kReaderSize >= serverproto::RecordWireSize(serverproto::kMaxRecordPayload));

// ReadRecordInPlace reads one record and opens it where it lies in br.
Result<serverproto::RecordRef> ReadRecordInPlace(serverproto::SessionKeys& keys, netutil::BufferedReader& br) {
  // The length prefix gives the sealed length through BoxLen; both parts are taken from br, where
  // the record is opened.
  auto header = br.Take(serverproto::kRecordLenSize);
  if (!header) return Fail(header.error());
  auto box = serverproto::SessionKeys::BoxLen(*header);
  if (!box) return Fail(box.error());
  auto sealed = br.Take(*box);
  if (!sealed) return Fail(sealed.error());
  return keys.OpenRecordInPlace(*sealed);
}

// Session is one client after its handshake. Its record writers (the
// reader's echo, the TUN task, the timer task) take write_mu in turn.
struct Session {
  Session(std::unique_ptr<netutil::TlsConn> c, serverproto::SessionKeys k)
      : conn(std::move(c)), keys(std::move(k)), bw(*conn, 65536), out(bw) {}
  ~Session() {
    // Stops the periodic flush task and waits for it before the writers it uses are destroyed.
    stop.request_stop();
    out.WaitPeriodicFlush();
  }

  Status Send(uint8_t type, std::span<const uint8_t> payload) {
    MutexLock lock(write_mu);
    netutil::CoalesceWriter::Batch batch(out);
    if (auto st = SealInto(batch, type, payload); !st) return st;
    return batch.End(true);
  }

  // SendData seals one data record per packet in one turn of the writers;
  // more_coming as in CoalesceWriter::Batch::End.
  Status SendData(std::span<const std::span<const uint8_t>> packets, bool more_coming) {
    MutexLock lock(write_mu);
    netutil::CoalesceWriter::Batch batch(out);
    for (std::span<const uint8_t> p : packets) {
      if (auto st = SealInto(batch, serverproto::kRecordData, p); !st) return st;
    }
    return batch.End(more_coming);
  }

  // SealInto seals a record straight into the coalescing buffer it leaves
  // from (the payload's one copy); one larger than the buffer is copied.
  Status SealInto(netutil::CoalesceWriter::Batch& batch, uint8_t type, std::span<const uint8_t> payload)
      REQUIRES(write_mu) {
    const size_t total = serverproto::RecordWireSize(payload.size());
    // A payload over the record limit, or a record bigger than the batch can hold, goes through
    // WriteRecord instead of the in-place path.
    if (payload.size() > serverproto::kMaxRecordPayload || total > batch.Capacity()) {
      return keys.WriteRecord(batch, type, payload);
    }
    // Reserves room for the record's full wire size, seals straight into it, then commits exactly
    // that size.
    auto dst = batch.Reserve(total);
    if (!dst) return Fail(dst.error());
    if (auto st = keys.SealRecordInto(*dst, type, payload); !st) return st;
    return batch.Commit(total);
  }

  // HangUp sends what is queued and closes the connection.
  void HangUp() {
    (void)out.Flush();
    (void)conn->Close();
  }

  std::unique_ptr<netutil::TlsConn> conn;
  serverproto::SessionKeys keys;
  netutil::BufferedWriter bw;
  netutil::CoalesceWriter out;
  Mutex write_mu;
  std::stop_source stop;  // ends the flush task and the timer task
  // The pool address this session holds, released in RunSession.
  uint32_t ip = 0;
  crypto::Key client_key{};
  // label is the log text built in Handshake: name, key and address.
  std::string name, peer, label;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(Options options, AddressPool pool, std::unique_ptr<netutil::Listener> listener,
             std::unique_ptr<netutil::TlsServerContext> tls, std::unique_ptr<Tun> tun)
      : opt_(std::move(options)),
        log_(opt_.logger ? *opt_.logger : ServerLogger()),
        faults_(opt_.faults),
        pool_(std::move(pool)),
        listener_(std::move(listener)),
        tls_(std::move(tls)),
        tun_(std::move(tun)) {
    // The threads start in the body, after every member, including mu_, has been constructed.
    if (tun_) log_.Printf("tun {}: offloads {}", tun_->Name(), tun_->Offloads() ? "on" : "off");
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    if (tun_) tun_thread_ = std::thread([this] { TunLoop(); });
  }
  // Stop returns at once when it has already run.
  ~ServerImpl() override { Stop(); }

  std::string Address() const override { return listener_->Address(); }
  void Stop() override;

 private:
  void AcceptLoop();
  void ReapLocked() REQUIRES(mu_);
  void Serve(uint64_t id, std::unique_ptr<netutil::Conn> tcp);
  void ServeTls(uint64_t id, std::unique_ptr<netutil::TlsConn> conn, const std::string& peer);
  bool Answer(netutil::TlsConn& conn, netutil::BufferedReader& br, const std::string& peer);
  std::shared_ptr<Session> Handshake(std::unique_ptr<netutil::TlsConn>& conn, netutil::BufferedReader& br,
                                     const std::string& peer);
  void RunSession(const std::shared_ptr<Session>& s, netutil::BufferedReader& br);
  std::string ReadLoop(Session& s, netutil::BufferedReader& br);
  bool FromClient(const Session& s, std::span<const uint8_t> packet) const;
  void TunLoop();
  void EndOldSession(const crypto::Key& client);
  void Register(const std::shared_ptr<Session>& s);
  void Unregister(const std::shared_ptr<Session>& s);

  const Options opt_;
  Logger& log_;
  const FaultHooks faults_;
  AddressPool pool_;
  std::unique_ptr<netutil::Listener> listener_;
  std::unique_ptr<netutil::TlsServerContext> tls_;
  std::unique_ptr<Tun> tun_;
  std::thread accept_thread_;
  std::thread tun_thread_;

  std::stop_source stopped_;  // requested by Stop

  Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);        // one per accepted connection
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);                 // threads that ended, to join
  std::map<uint64_t, netutil::Conn*> conns_ GUARDED_BY(mu_);       // live connections, closed by Stop
  std::map<uint32_t, std::shared_ptr<Session>> by_ip_ GUARDED_BY(mu_);
  std::map<crypto::Key, std::shared_ptr<Session>> by_key_ GUARDED_BY(mu_);
  CondVar ended_cv_;  // a session left by_key_
};

// Order matters. Closing live connections ends their reads, closing the listener ends Accept, and
// closing the TUN device ends ReadPackets. The accept thread is joined before threads_ is taken,
// so no thread can be added afterwards.
void ServerImpl::Stop() {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& [id, c] : conns_) (void)c->Close();
    stopped_.request_stop();
  }
  listener_->Close();
  accept_thread_.join();
  if (tun_) {
    tun_->Close();
    tun_thread_.join();
  }
  std::map<uint64_t, std::thread> threads;
  {
    MutexLock lock(mu_);
    // Taken under the lock but joined outside it, because each Serve thread takes mu_ as it ends.
    threads.swap(threads_);
  }
  for (auto& [id, t] : threads) t.join();
}

// Joins threads that have left Serve; called for each accepted connection, so threads_ does not
// keep finished threads indefinitely.
void ServerImpl::ReapLocked() {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();  // it has left Serve; joining is immediate
    threads_.erase(it);
  }
  finished_.clear();
}

void ServerImpl::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      // kClosed is the expected result of Stop closing the listener and is not logged.
      if (!conn.error().Is(netutil::kClosed)) log_.Printf("accept: {}", conn.error().text());
      return;
    }
    MutexLock lock(mu_);
    // After Stop has begun, a new connection is dropped rather than given a thread Stop would
    // miss.
    if (stopping_) return;
    ReapLocked();
    uint64_t id = next_id_++;
    conns_[id] = conn->get();
    // conns_ keeps only a raw pointer; the thread owns the connection.
    threads_[id] = std::thread([this, id, c = std::move(*conn)]() mutable { Serve(id, std::move(c)); });
  }
}

void ServerImpl::Serve(uint64_t id, std::unique_ptr<netutil::Conn> tcp) {
  std::string peer = PeerAddress(*tcp);
  {
    // Stop must not close the TCP connection while TLS takes it over; it
    // waits for the handshake's limit instead.
    MutexLock lock(mu_);
    conns_.erase(id);
  }
  // The TLS handshake must finish within kTlsTimeout of now.
  auto tls = netutil::TlsServer(std::move(tcp), *tls_, Clock::now() + kTlsTimeout);
  if (!tls) {
    log_.Printf("{}: {}", peer, tls.error().text());
  } else {
    ServeTls(id, std::move(*tls), peer);
  }
  MutexLock lock(mu_);
  finished_.push_back(id);
}

void ServerImpl::ServeTls(uint64_t id, std::unique_ptr<netutil::TlsConn> conn, const std::string& peer) {
  {
    MutexLock lock(mu_);
    // If Stop began during the TLS handshake, the connection is not registered and is dropped.
    if (stopping_) return;
    conns_[id] = conn.get();
  }
  // Large enough for a TLS record's worth of tunnel records, so the reader
  // finds runs of whole records to hand to the TUN device together, and for
  // the largest record, which is opened in place there.
  netutil::BufferedReader br(*conn, kReaderSize);
  std::shared_ptr<Session> session;
  // Handshake moves conn into the Session on success, which leaves conn null; hence the check
  // below.
  if (Answer(*conn, br, peer)) session = Handshake(conn, br, peer);
  if (session) RunSession(session, br);
  MutexLock lock(mu_);
  // Erased while the connection still exists, so Stop never closes a freed object.
  conns_.erase(id);
  if (conn) (void)conn->Close();
}

// Answer reads the upgrade request and answers it; true when it switched.
bool ServerImpl::Answer(netutil::TlsConn& conn, netutil::BufferedReader& br, const std::string& peer) {
  // This deadline also covers the key handshake; Handshake clears it once the session starts.
  conn.SetDeadline(Clock::now() + kUpgradeTimeout);
  auto req = ReadRequest(br);
  if (!req) {
    log_.Printf("{}: {}", peer, req.error().text());
    return false;
  }
  if (faults_.HoldSilent(conn, br)) return false;
  std::string_view refusal;
  // A wrong method or path gives 404. The right request without the exact "tavro/1" Upgrade value
  // gives 426.
  if (req->method != "GET" || req->path != kUpgradePath) refusal = kNotFound;
  else if (req->upgrade != kUpgradeToken) refusal = kUpgradeRequired;
  refusal = faults_.Refusal(refusal);
  if (!refusal.empty()) {
    log_.Printf("{}: refused {} {}", peer, req->method, Quote(req->path));
    (void)conn.Write(Bytes(refusal));
    return false;
  }
  std::string answer =
      fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", kUpgradeToken);
  faults_.BeforeSwitch(answer);
  // True only when the whole 101 answer was written.
  return static_cast<bool>(conn.Write(Bytes(answer)));
}

std::shared_ptr<Session> ServerImpl::Handshake(std::unique_ptr<netutil::TlsConn>& conn, netutil::BufferedReader& br,
                                               const std::string& peer) {
  // Reads go through br, so bytes that arrived right after the upgrade request are not lost.
  StreamPair stream(br, *conn);
  serverproto::ServerHandshake hs(opt_.static_key);
  faults_.BeforeClientHello(hs);
  auto hello = hs.ReadClientHello(stream);
  if (!hello) {
    log_.Printf("{}: handshake: {}", peer, hello.error().text());
    return nullptr;
  }
  std::string key_text = base64::Encode(base64::kStd, hello->static_public);
  // An empty list admits every client key.
  if (!opt_.allowed_clients.empty() &&
      std::find(opt_.allowed_clients.begin(), opt_.allowed_clients.end(), hello->static_public) ==
          opt_.allowed_clients.end()) {
    log_.Printf("{}: client key {} is not admitted", peer, key_text);
    return nullptr;
  }
  // Runs before Acquire so the old session can release its address, letting the client keep that
  // address.
  EndOldSession(hello->static_public);
  auto ip = pool_.Acquire(hello->static_public);
  if (!ip) {
    log_.Printf("{}: {}", peer, ip.error().text());
    return nullptr;
  }
  auto answer = hs.BuildServerHello({pool_.Text(*ip), opt_.dns}, faults_.ServerHello());
  if (!answer) {
    // Released on each failure after Acquire, so the address is not lost to the pool.
    pool_.Release(*ip);
    log_.Printf("{}: handshake: {}", peer, answer.error().text());
    return nullptr;
  }
  std::vector<uint8_t> out = std::move(answer->frame);
  faults_.AfterServerHello(answer->keys, out);
  if (auto st = conn->Write(out); !st) {
    pool_.Release(*ip);
    log_.Printf("{}: handshake: {}", peer, st.error().text());
    return nullptr;
  }
  // Sessions have no deadline, so an idle client stays connected.
  conn->SetDeadline(netutil::kNoDeadline);
  netutil::TuneTCP(*conn);
  auto s = std::make_shared<Session>(std::move(conn), std::move(answer->keys));
  s->ip = *ip;
  s->client_key = hello->static_public;
  s->name = hello->name;
  s->peer = peer;
  s->label = fmt::format("{} ({}) as {}", Quote(s->name), key_text, pool_.Text(*ip));
  return s;
}

// EndOldSession closes the client's current session, if any, and waits a
// little for it to give back its address: one session per client, and the
// new one gets the old one's address.
void ServerImpl::EndOldSession(const crypto::Key& client) {
  // Waits up to 5 seconds, with mu_ released while waiting. After a timeout it goes on, and
  // Acquire then picks another address if the old one is still held.
  MutexLock lock(mu_);
  auto it = by_key_.find(client);
  if (it == by_key_.end()) return;
  (void)it->second->conn->Close();
  ended_cv_.wait_for(lock, std::chrono::seconds(5), [&]() REQUIRES(mu_) { return !by_key_.contains(client); });
}

void ServerImpl::Register(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> old;
  {
    MutexLock lock(mu_);
    // Two handshakes of one key can both get here; the later one replaces the map entries and
    // closes the earlier session.
    if (auto it = by_key_.find(s->client_key); it != by_key_.end()) old = it->second;
    by_key_[s->client_key] = s;
    by_ip_[s->ip] = s;
  }
  // Two hellos of one client at once: the later session wins.
  if (old) (void)old->conn->Close();
}

void ServerImpl::Unregister(const std::shared_ptr<Session>& s) {
  MutexLock lock(mu_);
  // Entries are removed only while they still point to this session, so an ended session never
  // removes its successor.
  if (auto it = by_key_.find(s->client_key); it != by_key_.end() && it->second == s) by_key_.erase(it);
  if (auto it = by_ip_.find(s->ip); it != by_ip_.end() && it->second == s) by_ip_.erase(it);
  // Wakes EndOldSession waiters to recheck by_key_.
  ended_cv_.notify_all();
}

void ServerImpl::RunSession(const std::shared_ptr<Session>& s, netutil::BufferedReader& br) {
  log_.Printf("session start: {} from {}", s->label, s->peer);
  Register(s);
  // Started after Register, and ended through stop below.
  s->out.StartPeriodicFlush(s->stop.get_token());
  std::thread timers;
  if (faults_.HasTimers()) {
    // The timer thread captures s by reference and is joined before RunSession returns.
    timers = std::thread([&] {
      auto send = [&](uint8_t type, std::span<const uint8_t> payload) { (void)s->Send(type, payload); };
      faults_.RunTimers(s->stop.get_token(), send, [&] { s->HangUp(); });
    });
  }
  std::string reason = ReadLoop(*s, br);
  // Ends the timers and the periodic flush, then sends whatever is queued before closing.
  s->stop.request_stop();
  if (timers.joinable()) timers.join();
  (void)s->out.Flush();
  s->out.WaitPeriodicFlush();
  (void)s->conn->Close();
  pool_.Release(s->ip);  // before Unregister, so a successor waiting there finds it free
  Unregister(s);
  log_.Printf("session ended: {}: {}", s->label, reason);
  if (opt_.on_session_end) opt_.on_session_end(reason);
}

// Returns the reason the session ended, as logged and passed to on_session_end.
std::string ServerImpl::ReadLoop(Session& s, netutil::BufferedReader& br) {
  // In this mode the client's records are never read; the thread waits until Stop.
  if (faults_.IgnoresRecords()) {
    WaitForStop(stopped_.get_token());
    return "server stopped";
  }
  // Records that have arrived whole are taken together, opened in place in
  // br's buffer, and their packets go to the TUN device in one batch. Only
  // the first record of a batch may make br read (and move its bytes), so
  // the packets taken before stay where they are.
  constexpr size_t kBatch = 64;
  std::vector<std::span<uint8_t>> packets;
  packets.reserve(kBatch);
  offload::Coalescer scratch;
  auto whole_record_buffered = [&br] {
    std::span<const uint8_t> b = br.Peek();
    if (b.size() < 4) return false;
    // The 4-byte big-endian length: bytes 00 00 01 00 mean 256, so the record is whole once 260
    // bytes are buffered.
    const size_t n = size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3];
    return b.size() >= 4 + n;
  };
  for (;;) {
    packets.clear();
    std::string end;
    // The first record may block and refill br. Later ones are taken only when already whole, so
    // they never move the buffer under earlier packets.
    for (size_t i = 0; i < kBatch && (i == 0 || whole_record_buffered()); ++i) {
      // The receive counter before opening is this record's number, reported to on_record.
      uint64_t counter = s.keys.RecvN();
      auto rec = ReadRecordInPlace(s.keys, br);
      if (!rec) {
        end = rec.error().text();
        break;
      }
      serverproto::RecordRef& r = *rec;
      if (opt_.on_record) opt_.on_record({r.type, r.payload.size(), counter});
      if (r.type == serverproto::kRecordClose) {
        end = "client closed";
        break;
      }
      // Records of other types are skipped.
      if (r.type != serverproto::kRecordData) continue;
      if (!opt_.echo) {
        // A packet whose source is not the client's address is dropped without a log.
        if (FromClient(s, r.payload)) packets.push_back(r.payload);
      } else if (auto st = s.Send(serverproto::kRecordData, r.payload); !st) {
        end = st.error().text();
        break;
      }
    }
    // Written before any end reason is returned, so packets already opened still reach the device.
    if (!packets.empty()) (void)tun_->WritePackets(packets, scratch);
    if (!end.empty()) return end;
  }
}

// FromClient reports whether a client's packet may go into the TUN device:
// IPv4 from the client's own address.
bool ServerImpl::FromClient(const Session& s, std::span<const uint8_t> p) const {
  if (!tun_ || p.size() < 20 || (p[0] >> 4) != 4) return false;
  uint32_t src = uint32_t{p[12]} << 24 | uint32_t{p[13]} << 16 | uint32_t{p[14]} << 8 | p[15];
  return src == s.ip;
}

void ServerImpl::TunLoop() {
  // Packets of one batch go to their sessions in runs: consecutive packets
  // for the same client are sealed in one turn.
  std::vector<std::span<const uint8_t>> run;
  std::shared_ptr<Session> run_session;
  uint32_t run_dst = 0;
  for (;;) {
    // Fails once Stop closes the device, which ends this thread.
    auto drained = tun_->ReadPackets();
    if (!drained) return;
    auto send_run = [&] {
      if (run_session && !run.empty()) (void)run_session->SendData(run, netutil::MoreComing(*drained));
      run.clear();
    };
    for (std::span<const uint8_t> p : tun_->Packets()) {
      if (p.size() < 20 || (p[0] >> 4) != 4) continue;
      // Destination address, bytes 16 to 19 of the IPv4 header.
      uint32_t dst = uint32_t{p[16]} << 24 | uint32_t{p[17]} << 16 | uint32_t{p[18]} << 8 | p[19];
      // Looked up only when the destination changes: packets to .2, .2 and .3 give two SendData
      // calls.
      if (!run_session || dst != run_dst) {
        send_run();
        MutexLock lock(mu_);
        auto it = by_ip_.find(dst);
        // With no session for dst, packets are dropped until the destination changes.
        run_session = it != by_ip_.end() ? it->second : nullptr;
        run_dst = dst;
      }
      if (run_session) run.push_back(p);
    }
    send_run();
    // Releases the last session, so it is not held between reads and the next batch looks it up
    // again.
    run_session.reset();
  }
}

}  // namespace

Logger& ServerLogger() {
  // Allocated once and never deleted, so it stays usable until the process exits.
  static Logger* logger = new Logger("tavro-server: ", [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  return *logger;
}

// Builds the pool, the TLS context, the TUN device (unless echo) and the listener in that order.
// Any failure returns its error.
Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto pool = AddressPool::Create(options.pool);
  if (!pool) return Fail(pool.error());
  netutil::TlsServerConfig tls_config;
  tls_config.cert_pem = options.certificate.cert_pem;
  tls_config.key_pem = options.certificate.key_pem;
  // ALPN offers the tunnel token and http/1.1.
  tls_config.alpn = {kUpgradeToken, "http/1.1"};
  auto tls = netutil::TlsServerContext::Create(tls_config);
  if (!tls) return Fail(tls.error());
  std::unique_ptr<Tun> tun;
  if (!options.echo) {
    auto t = Tun::Open(options.tun_name, pool->Gateway(), pool->PrefixLen(), options.tun_offloads);
    if (!t) return Fail(t.error());
    tun = std::move(*t);
  }
  auto listener = netutil::ListenTCP(options.listen);
  if (!listener) return Fail(listener.error());
  return std::make_unique<ServerImpl>(std::move(options), std::move(*pool), std::move(*listener), std::move(*tls),
                                      std::move(tun));
}

}  // namespace tavro::server
