/*
 * Tests the client handshake against the server-side library through scripted streams. It covers a
 * successful exchange and the record keys it yields, name truncation, each way a server hello can
 * be malformed or mis-keyed, assignment layouts, and failures before anything is sent. It also
 * covers the raw frame reader and writer, and HKDF against RFC 5869. ServerPeer connects the
 * server by answering from the client stream's write hook.
 */
#include "orlo/handshake.h"

#include <gtest/gtest.h>

#include <chrono>

#include "orlo/handshake_internal.h"
#include "orlo/test_hex.h"
#include "orlo/test_stream.h"
#include "serverproto/handshake.h"

namespace tavro::orlo {
namespace {

using testing::FromHex;
using testing::ScriptedStream;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ServerPeer answers the client's hello through the server-side library,
// which shares no code with the client's handshake beyond key material.
struct ServerPeer {
  // Each peer generates fresh static keys, so no two cases share key material.
  crypto::KeyPair server_static = crypto::GenerateKeyPair().value();
  crypto::KeyPair client_static = crypto::GenerateKeyPair().value();
  serverproto::Assignment assignment{"10.0.0.2/24", {"1.1.1.1", "8.8.8.8"}};
  serverproto::HelloFaults faults;
  bool lenient = false;
  // When set, these bytes replace the server's answer, giving replies the server library would not
  // build.
  std::optional<std::vector<uint8_t>> raw_reply;  // answer with these bytes instead

  ScriptedStream conn;
  std::optional<serverproto::ClientHello> seen;
  std::optional<serverproto::SessionKeys> keys;

  Result<HandshakeResult> Run(std::string_view name) { return Run(name, server_static.Public); }

  Result<HandshakeResult> Run(std::string_view name, const crypto::Key& server_public) {
    // The reply is queued while the client is still writing, so it is there when the client reads;
    // this relies on the client hello being one write.
    conn.on_write = [this](std::span<const uint8_t> data) { Answer(data); };
    return ClientHandshake(conn, name, client_static, server_public);
  }

  void Answer(std::span<const uint8_t> client_frame) {
    if (raw_reply) {
      conn.Feed(*raw_reply);
      return;
    }
    // The client frame is replayed into a separate stream, so the server parses exactly the bytes
    // the client wrote.
    serverproto::ServerHandshake hs(server_static);
    hs.SetLenient(lenient);
    ScriptedStream in;
    in.Feed(client_frame);
    auto hello = hs.ReadClientHello(in);
    // A failed ASSERT here only leaves Answer; the recorded failure still fails the test.
    ASSERT_TRUE(hello) << hello.error().text();
    seen = *hello;
    auto reply = hs.BuildServerHello(assignment, faults);
    ASSERT_TRUE(reply) << reply.error().text();
    conn.Feed(reply->frame);
    // Kept so the test can compare both sides' keys and exchange records across them.
    keys.emplace(std::move(reply->keys));
  }
};

TEST(ClientHandshakeTest, Success) {
  ServerPeer peer;
  // Taken before the run so the clock the server saw can be bounded, with 60 seconds of slack.
  const int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto res = peer.Run("office");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->hello.AssignedIP, "10.0.0.2/24");
  EXPECT_EQ(res->hello.DNS, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(res->keys.SendN, 0u);
  EXPECT_EQ(res->keys.RecvN, 0u);
  ASSERT_TRUE(peer.seen);
  EXPECT_EQ(peer.seen->name, "office");
  EXPECT_EQ(peer.seen->static_public, peer.client_static.Public);
  EXPECT_GE(peer.seen->clock, before);
  EXPECT_LE(peer.seen->clock, before + 60);
  ASSERT_EQ(peer.conn.writes.size(), 1u) << "client hello in one write";
  // The fixed 106 bytes plus one per name byte; "office" adds 6.
  EXPECT_EQ(peer.conn.writes[0].size(), 106u + 6u);

  // The first record of each direction uses counter 0 under that
  // direction's key, and both sides agree on which key that is.
  EXPECT_EQ(res->keys.SendKey, peer.keys->RecvKey());
  EXPECT_EQ(res->keys.RecvKey, peer.keys->SendKey());
  EXPECT_NE(res->keys.SendKey, res->keys.RecvKey);
  ScriptedStream up, down;
  ASSERT_TRUE(res->keys.WriteRecord(up, RecordData, Bytes("packet")));
  // Written bytes are fed back as input, so the other side reads exactly the record that was sent.
  up.Feed(up.Written());
  auto rec = peer.keys->ReadRecord(up);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->payload, Bytes("packet"));
  ASSERT_TRUE(peer.keys->WriteRecord(down, RecordClose, {}));
  down.Feed(down.Written());
  auto back = res->keys.ReadRecord(down);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->type, RecordClose);
  EXPECT_TRUE(back->payload.empty());
}

TEST(ClientHandshakeTest, NameLength) {
  struct Case {
    std::string name;
    size_t frame_len;
    std::string seen;
  };
  // Cases: an empty name, exactly 255 bytes, 300 bytes cut to 255, and a two-byte character split
  // by the cut.
  const Case cases[] = {
      {"", 106, ""},
      {std::string(255, 'n'), 106 + 255, std::string(255, 'n')},
      {std::string(200, 'a') + std::string(100, 'b'), 106 + 255, std::string(200, 'a') + std::string(55, 'b')},
      // Cut inside a multi-byte character: the bytes are sent as stored.
      {std::string(254, 'x') + "\xd0\x96", 106 + 255, std::string(254, 'x') + "\xd0"},
  };
  for (const auto& c : cases) {
    ServerPeer peer;
    auto res = peer.Run(c.name);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(peer.conn.writes[0].size(), c.frame_len) << c.name.size();
    EXPECT_EQ(peer.seen->name, c.seen);
  }
}

// Builds a server hello by hand: marker, ephemeral key, nonce, and what
// stands for the sealed part.
std::vector<uint8_t> RawServerHello(uint8_t marker, const crypto::Key& eph, size_t sealed_len) {
  // Marker and key, then 12 bytes of nonce plus sealed_len bytes, all filled with 0x33; the frame
  // length is prepended by hand.
  std::vector<uint8_t> body = {marker};
  body.insert(body.end(), eph.begin(), eph.end());
  body.resize(body.size() + 12 + sealed_len, 0x33);
  const auto n = static_cast<uint32_t>(body.size());
  return Cat({{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n)},
              body});
}

TEST(ClientHandshakeTest, ServerHelloFailures) {
  const crypto::Key some_eph = crypto::GenerateKeyPair().value().Public;
  struct Case {
    const char* name;
    std::function<void(ServerPeer&)> setup;
    std::string want;
    const ErrorKind* kind;
  };
  // The cut at 70 still passes the minimum-length check and fails at authentication, while the cut
  // at 60 is rejected before keys are used. An empty assignment opens fine and then fails in
  // decodeHelloPayload. The two raw small-order replies differ only in the marker, which shows the
  // marker is checked before key derivation.
  const Case cases[] = {
      {"wrong server key", [](ServerPeer& p) { p.lenient = true; }, "orlo: handshake failed: hs2 auth",
       &ErrHandshakeFailed},
      {"sealed with wrong key", [](ServerPeer& p) { p.faults.wrong_seal_key = true; },
       "orlo: handshake failed: hs2 auth", &ErrHandshakeFailed},
      {"cut seal", [](ServerPeer& p) { p.faults.truncate_to = 70; },
       "orlo: handshake failed: hs2 auth", &ErrHandshakeFailed},
      {"60 bytes", [](ServerPeer& p) { p.faults.truncate_to = 60; }, "orlo: handshake failed", &ErrHandshakeFailed},
      {"marker 2", [](ServerPeer& p) { p.faults.marker = 0x02; }, "orlo: handshake failed", &ErrHandshakeFailed},
      {"empty assignment, 61 bytes", [](ServerPeer& p) { p.faults.raw_assignment = std::vector<uint8_t>{}; },
       "orlo: handshake failed", &ErrHandshakeFailed},
      {"count 3 of 2", [](ServerPeer& p) { p.faults.raw_assignment = FromHex("01610301310132"); },
       "orlo: handshake failed", &ErrHandshakeFailed},
      {"frame too large", [](ServerPeer& p) { p.raw_reply = FromHex("00010000"); }, "orlo: frame too large",
       &ErrFrameTooLarge},
      {"server closes", [](ServerPeer& p) { p.raw_reply = std::vector<uint8_t>{}; }, "EOF", &kEOF},
      {"closes after header", [](ServerPeer& p) { p.raw_reply = FromHex("0000003d"); }, "EOF", &kEOF},
      {"closes inside body", [](ServerPeer& p) { p.raw_reply = FromHex("0000003d0101"); }, "unexpected EOF",
       &kUnexpectedEOF},
      {"small-order ephemeral", [](ServerPeer& p) { p.raw_reply = RawServerHello(1, crypto::Key{}, 16); },
       "x25519: shared secret is all zeros (peer public key of small order)", nullptr},
      {"marker checked before keys", [&](ServerPeer& p) { p.raw_reply = RawServerHello(2, crypto::Key{}, 16); },
       "orlo: handshake failed", &ErrHandshakeFailed},
      {"garbage seal", [&](ServerPeer& p) { p.raw_reply = RawServerHello(1, some_eph, 16); },
       "orlo: handshake failed: hs2 auth", &ErrHandshakeFailed},
  };
  for (const auto& c : cases) {
    ServerPeer peer;
    c.setup(peer);
    crypto::Key server_public = peer.server_static.Public;
    // In the lenient case the client is given a server key the peer does not hold, and lenient
    // keeps the peer answering anyway.
    if (peer.lenient) server_public = crypto::GenerateKeyPair().value().Public;
    auto res = peer.Run("n", server_public);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().text(), c.want) << c.name;
    // A null kind means only the text is compared, as for the X25519 error.
    if (c.kind != nullptr) {
      EXPECT_TRUE(res.error().Is(*c.kind)) << c.name;
    }
  }
}

TEST(ClientHandshakeTest, AssignmentForms) {
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    std::string ip;
    std::vector<std::string> dns;
  };
  // Address length and address, count 2, then two length-prefixed servers.
  const std::vector<uint8_t> two =
      Cat({{11}, Bytes("10.0.0.2/24"), {2, 7}, Bytes("1.1.1.1"), {7}, Bytes("8.8.8.8")});
  // Each raw assignment is sealed by the server, so every case runs the whole handshake.
  const Case cases[] = {
      {"empty fields", {0, 0}, "", {}},
      {"address and two servers", two, "10.0.0.2/24", {"1.1.1.1", "8.8.8.8"}},
      {"extra bytes ignored", Cat({two, {1, 2, 3}}), "10.0.0.2/24", {"1.1.1.1", "8.8.8.8"}},
      {"empty entry", {0, 1, 0}, "", {""}},
  };
  for (const auto& c : cases) {
    ServerPeer peer;
    peer.faults.raw_assignment = c.raw;
    auto res = peer.Run("n");
    ASSERT_TRUE(res) << c.name << ": " << res.error().text();
    EXPECT_EQ(res->hello.AssignedIP, c.ip) << c.name;
    EXPECT_EQ(res->hello.DNS, c.dns) << c.name;
  }
}

TEST(ClientHandshakeTest, FailuresBeforeTheServerAnswers) {
  ServerPeer small_order;
  // With a small-order server static key, es fails inside the client before any write.
  auto res = small_order.Run("n", crypto::Key{});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().text().find("x25519"), std::string::npos);
  EXPECT_TRUE(small_order.conn.writes.empty()) << "nothing sent with a small-order server key";

  ServerPeer broken;
  // The stream's write error must come back unchanged.
  broken.conn.write_error = Error::Msg("write tcp: broken pipe");
  res = broken.Run("n");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "write tcp: broken pipe");

  // Draw 0 is the ephemeral key and draw 1 the hs1 nonce; both fail before the hello is written.
  for (int fail_at : {0, 1}) {
    ServerPeer peer;
    int calls = 0;
    HandshakeEnv env = SystemHandshakeEnv();
    env.random = [&](std::span<uint8_t> out) -> Status {
      if (calls++ == fail_at) return FailMsg("random: no entropy");
      return crypto::SystemRandom(out);
    };
    auto r = clientHandshake(peer.conn, "n", peer.client_static, peer.server_static.Public, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "random: no entropy") << fail_at;
    EXPECT_TRUE(peer.conn.writes.empty());
  }
}

TEST(DecodeHelloPayloadTest, Malformed) {
  // Each input runs out at a different field: no bytes at all, no count, a short address, or a
  // missing entry length or entry bytes.
  const std::vector<uint8_t> cases[] = {
      {},
      {0},
      {5, 'a', 'b'},
      {1, 'a'},
      {1, 'a', 1},
      {0, 1, 4, '1', '.', '1'},
      {0, 2, 1, 'x'},
      {255},
  };
  for (const auto& c : cases) {
    auto r = decodeHelloPayload(c);
    ASSERT_FALSE(r) << testing::ToHex(c);
    EXPECT_EQ(r.error().text(), "orlo: handshake failed");
    EXPECT_EQ(r.error().Kind(), &ErrHandshakeFailed);
  }
  // A count of zero right after the address is enough for success.
  auto ok = decodeHelloPayload(std::vector<uint8_t>{1, 'a', 0});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->AssignedIP, "a");
}

TEST(RawFrameTest, Write) {
  // 65535 is the largest accepted body; anything larger writes nothing.
  for (size_t len : {0u, 1u, 65535u, 65536u, 70000u}) {
    ScriptedStream out;
    std::vector<uint8_t> body(len, 0xEE);
    auto st = WriteRawLengthPrefixed(out, body);
    if (len > 65535) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Kind(), &ErrFrameTooLarge);
      EXPECT_TRUE(out.writes.empty());
      continue;
    }
    ASSERT_TRUE(st);
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0].size(), len + 4);
    // The low two header bytes hold the length, since these bodies fit in 16 bits.
    EXPECT_EQ((size_t{out.writes[0][2]} << 8) | out.writes[0][3], len);
  }
  ScriptedStream broken;
  broken.write_error = Error::Msg("write: closed");
  EXPECT_EQ(WriteRawLengthPrefixed(broken, std::vector<uint8_t>{1}).error().text(), "write: closed");
}

TEST(RawFrameTest, Read) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::string want_err;  // empty: success
    size_t body_len;
    size_t left;
  };
  // left is the input still unread: the oversized length stops before its three body bytes, and
  // the zero-length and two-byte cases leave the byte after their frame.
  const Case cases[] = {
      {"nothing", {}, "EOF", 0, 0},
      {"inside header", {0, 0, 0}, "unexpected EOF", 0, 0},
      {"after header", {0, 0, 0, 2}, "EOF", 0, 0},
      {"inside body", {0, 0, 0, 2, 9}, "unexpected EOF", 0, 0},
      {"zero length", {0, 0, 0, 0, 7}, "", 0, 1},
      {"two bytes", {0, 0, 0, 2, 7, 8, 9}, "", 2, 1},
      {"65536", {0, 1, 0, 0, 1, 2, 3}, "orlo: frame too large", 0, 3},
      {"max", Cat({{0, 0, 0xff, 0xff}, std::vector<uint8_t>(65535, 1)}), "", 65535, 0},
  };
  for (const auto& c : cases) {
    ScriptedStream in;
    // Reads of at most two bytes force ReadFull to gather header and body over several calls.
    in.max_read = 2;
    in.Feed(c.input);
    auto body = ReadRawLengthPrefixed(in);
    if (c.want_err.empty()) {
      ASSERT_TRUE(body) << c.name << ": " << body.error().text();
      EXPECT_EQ(body->size(), c.body_len) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().text(), c.want_err) << c.name;
    }
    EXPECT_EQ(in.input.size(), c.left) << c.name;
  }
}

// RFC 5869, appendix A: test cases 1 and 3 (SHA-256; case 3 has no salt).
TEST(DeriveKeyTest, Rfc5869) {
  struct Case {
    std::string ikm, salt, info, okm;
  };
  const Case cases[] = {
      {std::string(44, '0'), "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {std::string(44, '0'), "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Taken by value so ikm can be rewritten in place.
  for (auto c : cases) {
    for (size_t i = 1; i < c.ikm.size(); i += 2) c.ikm[i] = 'b';  // 0x0b repeated
    const auto info_bytes = FromHex(c.info);
    std::string info(info_bytes.begin(), info_bytes.end());
    // 42 bytes is the output length of both RFC cases.
    std::vector<uint8_t> out(42);
    // The second case's empty salt takes the path that leaves the salt parameter out.
    ASSERT_TRUE(deriveKey(FromHex(c.ikm), FromHex(c.salt), info, out));
    EXPECT_EQ(testing::ToHex(out), c.okm);
  }
}

}  // namespace
}  // namespace tavro::orlo
