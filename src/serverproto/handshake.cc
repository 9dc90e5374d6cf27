/*
 * The server side of the tunnel handshake. ServerHandshake accepts one length-prefixed client
 * hello: it derives es from the server's static private key and the client's ephemeral key, opens
 * the sealed clock and name with a key derived from es, and stores the hello body and the client's
 * keys. BuildServerHello must come after it: it mixes ee, es and se under a transcript of the
 * client hello and the server's new ephemeral key into a session key, derives the traffic keys and
 * the reply's seal key from it, and seals the address assignment. Accept runs both steps on a
 * stream and writes the reply frame. Secret keys are wiped when their holders are destroyed.
 */
#include "serverproto/handshake.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/wipe.h"
#include "serverproto/seal.h"

namespace tavro::serverproto {

namespace {

using crypto::Key;

// Client hello layout, as the server reads it.
constexpr size_t kHeadSize = 65;      // marker, ephemeral public, static public
// The nonce fills the bytes between kNonceAt and kSealedAt.
constexpr size_t kNonceAt = 65;
constexpr size_t kSealedAt = 77;
// Eight bytes of clock, then one byte of name length.
constexpr size_t kMinPlain = 9;       // clock and name length
constexpr size_t kMinHello = kSealedAt + kMinPlain + kTagSize;
// The name's length fits in one byte, so a hello is at most 255 bytes longer than the smallest.
constexpr size_t kMaxHello = kMinHello + 255;
constexpr size_t kMaxFrame = 65535;

// Prefixes the reason with ErrBadClientHello's text and wraps that error, so callers can match it.
Error BadHello(const std::string& why) {
  return Error::Wrapped(fmt::format("{}: {}", ErrBadClientHello.text, why), Error::From(ErrBadClientHello));
}

// Prepends a 4-byte big-endian length; a 300-byte body gets 00 00 01 2C.
std::vector<uint8_t> Frame(std::span<const uint8_t> body) {
  std::vector<uint8_t> frame(4 + body.size());
  const auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

Result<std::vector<uint8_t>> EncodeAssignment(const Assignment& a) {
  if (a.address.size() > 255 || a.dns.size() > 255) return FailMsg("serverproto: assignment too large");
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(a.address.size()));
  out.insert(out.end(), a.address.begin(), a.address.end());
  out.push_back(static_cast<uint8_t>(a.dns.size()));
  for (const auto& d : a.dns) {
    if (d.size() > 255) return FailMsg("serverproto: assignment too large");
    out.push_back(static_cast<uint8_t>(d.size()));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}


// SessionSchedule is the server's half of the key schedule for one hello.
struct SessionSchedule {
  // The destructor wipes all six keys on every return path of BuildServerHello.
  Key ee{}, se{}, session{}, c2s{}, s2c{}, hs2{};
  ~SessionSchedule() {
    for (Key* k : {&ee, &se, &session, &c2s, &s2c, &hs2}) crypto::Wipe(*k);
  }
};

}  // namespace

struct ServerHandshake::State {
  crypto::KeyPair server_static;
  crypto::RandomSource random;
  bool accepted = false;
  bool lenient = false;
  std::vector<uint8_t> client_body;  // the hello exactly as received, for the transcript
  Key client_ephemeral{};
  Key client_static{};
  Key es{};
  // Only the secrets are wiped; the client's keys are public.
  ~State() {
    crypto::Wipe(server_static.Private);
    crypto::Wipe(es);
  }
};

ServerHandshake::ServerHandshake(const crypto::KeyPair& server_static, crypto::RandomSource random)
    : state_(std::make_unique<State>()) {
  state_->server_static = server_static;
  state_->random = std::move(random);
}

ServerHandshake::~ServerHandshake() = default;

// When lenient, a hello whose sealed part does not open is accepted, with opened set to false.
void ServerHandshake::SetLenient(bool lenient) { state_->lenient = lenient; }

// The length is checked against kMaxFrame before the body is allocated and read.
Result<ClientHello> ServerHandshake::ReadClientHello(Reader& r) {
  uint8_t len_bytes[4];
  if (auto st = ReadFull(r, len_bytes); !st) return Fail(st.error());
  const uint32_t n = (uint32_t{len_bytes[0]} << 24) | (uint32_t{len_bytes[1]} << 16) | (uint32_t{len_bytes[2]} << 8) |
                     len_bytes[3];
  if (n > kMaxFrame) return Fail(BadHello(fmt::format("frame of {} bytes", n)));
  std::vector<uint8_t> body(n);
  if (auto st = ReadFull(r, body); !st) return Fail(st.error());
  return AcceptClientHello(body);
}

Result<ClientHello> ServerHandshake::AcceptClientHello(std::span<const uint8_t> body) {
  State& s = *state_;
  // One handshake accepts a single hello.
  if (s.accepted) return Fail(BadHello("second hello"));
  if (body.size() < kMinHello || body.size() > kMaxHello) return Fail(BadHello(fmt::format("size {}", body.size())));
  if (body[0] != 0x01) return Fail(BadHello(fmt::format("marker {}", body[0])));
  ClientHello hello;
  std::copy_n(body.begin() + 1, 32, hello.ephemeral_public.begin());
  std::copy_n(body.begin() + 33, 32, hello.static_public.begin());
  // es is the shared secret of the server's static private key and the client's ephemeral public
  // key.
  auto es = crypto::SharedSecret(s.server_static.Private, hello.ephemeral_public);
  if (!es) return Fail(BadHello(es.error().text()));
  // es is kept in the state for the session key; the temporary copy is wiped.
  s.es = *es;
  crypto::Wipe(*es);
  auto hs1 = Hkdf(s.es, {}, "tavro-hs1");
  if (!hs1) return Fail(hs1.error());
  crypto::SecretWiper wipe_hs1{*hs1};

  NonceBytes nonce;
  std::copy_n(body.begin() + kNonceAt, kNonceSize, nonce.begin());
  // Open works on this copy, which afterwards holds the clock and name. The 65-byte head is the
  // associated data, so a changed marker or key makes it fail.
  std::vector<uint8_t> plain(body.begin() + kSealedAt, body.end() - kTagSize);
  std::span<const uint8_t, kTagSize> tag(body.data() + body.size() - kTagSize, kTagSize);
  Sealer opener(*hs1, false);
  if (opener.Open(nonce, body.first(kHeadSize), plain, tag)) {
    // A name of 2 bytes needs an 11-byte plaintext with plain[8] equal to 2.
    if (plain.size() != kMinPlain + plain[8]) return Fail(BadHello("name length mismatch"));
    uint64_t clock = 0;
    // The clock is read as a big-endian 64-bit value.
    for (size_t i = 0; i < 8; ++i) clock = (clock << 8) | plain[i];
    hello.clock = static_cast<int64_t>(clock);
    hello.name.assign(plain.begin() + kMinPlain, plain.end());
  } else if (s.lenient) {
    hello.opened = false;
  } else {
    return Fail(BadHello("sealed part does not open"));
  }

  // The body is kept exactly as received for the transcript in BuildServerHello.
  s.client_body.assign(body.begin(), body.end());
  s.client_ephemeral = hello.ephemeral_public;
  s.client_static = hello.static_public;
  s.accepted = true;
  return hello;
}

Result<ServerHello> ServerHandshake::BuildServerHello(const Assignment& assignment, const HelloFaults& faults) {
  State& s = *state_;
  if (!s.accepted) return FailMsg("serverproto: no client hello accepted");
  // A raw_assignment fault replaces the encoded assignment byte for byte.
  auto plain =
      faults.raw_assignment ? Result<std::vector<uint8_t>>(*faults.raw_assignment) : EncodeAssignment(assignment);
  if (!plain) return Fail(plain.error());

  // A fresh ephemeral key for each reply; its private half is wiped on return.
  auto eph = crypto::GenerateKeyPair(s.random);
  if (!eph) return Fail(eph.error());
  crypto::SecretWiper wipe_eph{eph->Private};
  SessionSchedule k;
  auto ee = crypto::SharedSecret(eph->Private, s.client_ephemeral);
  if (!ee) return Fail(ee.error());
  k.ee = *ee;
  // se pairs the server's ephemeral private key with the client's static public key.
  auto se = crypto::SharedSecret(eph->Private, s.client_static);
  if (!se) return Fail(se.error());
  k.se = *se;
  auto transcript = Sha256Of(s.client_body, eph->Public);
  if (!transcript) return Fail(transcript.error());

  // The session key's input is ee, es and se in that order; any other order gives a different key.
  std::vector<uint8_t> ikm;
  ikm.insert(ikm.end(), k.ee.begin(), k.ee.end());
  ikm.insert(ikm.end(), s.es.begin(), s.es.end());
  ikm.insert(ikm.end(), k.se.begin(), k.se.end());
  auto session = Hkdf(ikm, *transcript, "tavro-session");
  crypto::Wipe(ikm);
  if (!session) return Fail(session.error());
  k.session = *session;
  auto c2s = Hkdf(k.session, {}, "c2s");
  auto s2c = Hkdf(k.session, {}, "s2c");
  auto hs2 = Hkdf(k.session, {}, "tavro-hs2");
  if (!c2s || !s2c || !hs2) return FailMsg("serverproto: hkdf failed");
  k.c2s = *c2s;
  k.s2c = *s2c;
  k.hs2 = *hs2;
  // The Result copies are wiped once their values sit in k, which wipes itself.
  for (Key* t : {&*c2s, &*s2c, &*hs2, &*session, &*ee, &*se}) crypto::Wipe(*t);
  // A wrong_seal_key fault flips one bit, so the client cannot open the assignment.
  if (faults.wrong_seal_key) k.hs2[0] ^= 0x01;

  NonceBytes nonce;
  if (auto st = s.random(nonce); !st) return Fail(st.error());
  std::vector<uint8_t> body;
  body.push_back(faults.marker);
  body.insert(body.end(), eph->Public.begin(), eph->Public.end());
  body.insert(body.end(), nonce.begin(), nonce.end());
  // The sealed part follows the marker, the 32-byte ephemeral key and the nonce.
  const size_t sealed_at = body.size();
  body.insert(body.end(), plain->begin(), plain->end());
  body.resize(body.size() + kTagSize);
  std::span<uint8_t> text(body.data() + sealed_at, plain->size());
  std::span<uint8_t, kTagSize> tag(body.data() + body.size() - kTagSize, kTagSize);
  Sealer sealer(k.hs2, true);
  // Only the marker and the ephemeral key are associated data; the nonce is not.
  if (auto st = sealer.Seal(nonce, std::span<const uint8_t>(body.data(), 33), text, tag); !st) return Fail(st.error());
  if (faults.truncate_to && *faults.truncate_to < body.size()) body.resize(*faults.truncate_to);

  // The keys are built from s2c and c2s, passed in that order.
  auto keys = SessionKeys::Make(k.s2c, k.c2s);
  if (!keys) return Fail(keys.error());
  return ServerHello{Frame(body), std::move(*keys)};
}

// Reads the client hello, builds the reply and writes its frame, failing at the first step that
// fails.
Result<Accepted> Accept(Stream& s, const crypto::KeyPair& server_static, const Assignment& assignment,
                        const HelloFaults& faults) {
  ServerHandshake hs(server_static);
  auto client = hs.ReadClientHello(s);
  if (!client) return Fail(client.error());
  auto reply = hs.BuildServerHello(assignment, faults);
  if (!reply) return Fail(reply.error());
  if (auto st = s.Write(reply->frame); !st) return Fail(st.error());
  return Accepted{std::move(*client), std::move(reply->keys)};
}

}  // namespace tavro::serverproto
