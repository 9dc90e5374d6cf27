/*
 * Tests the server handshake and record layer against the client library. A real client hello is
 * captured from a ScriptedStream, where Feed queues bytes to read, Written returns what was
 * written and on_write lets a test answer each write as it comes; that hello, whole or altered,
 * goes to a fresh ServerHandshake per case. Further cases cover framing errors, lenient mode, the
 * assignment limits and record-layer failures.
 */
#include "serverproto/handshake.h"

#include <gtest/gtest.h>

#include "orlo/handshake.h"
#include "orlo/test_hex.h"
#include "orlo/test_stream.h"

namespace tavro::serverproto {
namespace {

using testing::ScriptedStream;

// Captures the frame that the real client sends, answering nothing, so the
// tests can feed it (or a mangled copy) to the server.
std::vector<uint8_t> ClientHelloFrame(const crypto::KeyPair& client, const crypto::Key& server_public,
                                      std::string_view name = "laptop") {
  ScriptedStream conn;
  (void)orlo::ClientHandshake(conn, name, client, server_public);
  return conn.Written();
}

// Drops the 4-byte length header, leaving the body that AcceptClientHello takes; the frame must
// hold at least 4 bytes.
std::vector<uint8_t> Body(const std::vector<uint8_t>& frame) { return {frame.begin() + 4, frame.end()}; }

class ServerHandshakeTest : public ::testing::Test {
 protected:
  crypto::KeyPair server_ = crypto::GenerateKeyPair().value();
  crypto::KeyPair client_ = crypto::GenerateKeyPair().value();
};

// The real client against Accept over one stream: the server hello goes out
// in one write, and records flow both ways with the mirrored keys.
TEST_F(ServerHandshakeTest, AcceptsRealClient) {
  ScriptedStream conn;
  std::optional<Accepted> accepted;
  // The first write is the client hello: it is played into a separate server-side stream, Accept
  // answers it, and its single reply write is fed back into conn so the client's next read finds
  // it. Once accepted is set, later writes are ignored.
  conn.on_write = [&](std::span<const uint8_t> data) {
    if (accepted) return;
    ScriptedStream server_side;
    server_side.Feed(data);
    auto a = Accept(server_side, server_, {"10.9.0.7/16", {"10.9.0.1"}});
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_EQ(server_side.writes.size(), 1u);
    conn.Feed(server_side.writes[0]);
    accepted.emplace(std::move(*a));
  };
  auto res = orlo::ClientHandshake(conn, "laptop", client_, server_.Public);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->hello.AssignedIP, "10.9.0.7/16");
  EXPECT_EQ(accepted->client.name, "laptop");
  EXPECT_TRUE(accepted->client.opened);
  EXPECT_EQ(accepted->client.static_public, client_.Public);

  // Server-sealed records are written to wire, then fed back into it for the client's keys to read
  // in order: counter 0 for the data record, 1 for the keepalive, whose type number both sides
  // must agree on.
  ScriptedStream wire;
  ASSERT_TRUE(accepted->keys.WriteRecord(wire, kRecordData, std::vector<uint8_t>{1, 2}));
  ASSERT_TRUE(accepted->keys.WriteRecord(wire, kRecordKeepalive, std::vector<uint8_t>{1}));
  wire.Feed(wire.Written());
  EXPECT_EQ(res->keys.ReadRecord(wire)->payload, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(res->keys.ReadRecord(wire)->type, orlo::RecordKeepalive);
}

TEST_F(ServerHandshakeTest, RejectsBadHellos) {
  const std::vector<uint8_t> good = Body(ClientHelloFrame(client_, server_.Public));
  const crypto::Key other_server = crypto::GenerateKeyPair().value().Public;
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::string want;
  };
  // Each altered copy breaks one check: the first byte, one bit under the seal, or the 32 bytes at
  // 1..32, whose x25519 failure comes back wrapped under ErrBadClientHello.
  std::vector<uint8_t> marker2 = good;
  marker2[0] = 2;
  std::vector<uint8_t> flipped_static = good;
  flipped_static[40] ^= 1;  // the static key is associated data of the seal
  std::vector<uint8_t> small_order = good;
  std::fill(small_order.begin() + 1, small_order.begin() + 33, 0);
  const Case cases[] = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 101), "serverproto: bad client hello: size 101"},
      {"long", std::vector<uint8_t>(358, 1), "serverproto: bad client hello: size 358"},
      {"marker", marker2, "serverproto: bad client hello: marker 2"},
      {"other server key", Body(ClientHelloFrame(client_, other_server)),
       "serverproto: bad client hello: sealed part does not open"},
      {"static key changed", flipped_static, "serverproto: bad client hello: sealed part does not open"},
      {"small-order ephemeral", small_order,
       "serverproto: bad client hello: x25519: shared secret is all zeros (peer public key of small order)"},
  };
  // A fresh handshake per case; after a rejection BuildServerHello must still fail, so a rejected
  // hello leaves nothing to answer.
  for (const auto& c : cases) {
    ServerHandshake hs(server_);
    auto r = hs.AcceptClientHello(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBadClientHello)) << c.name;
    EXPECT_FALSE(hs.BuildServerHello({"10.0.0.2/24", {}})) << c.name << ": answered a rejected hello";
  }
}

TEST_F(ServerHandshakeTest, ReadClientHelloFraming) {
  struct Case {
    std::vector<uint8_t> input;
    std::string want;
  };
  // The header is a 4-byte big-endian length: no bytes give EOF, 2 bytes unexpected EOF, {0,1,0,0}
  // reads as 65536, one over the limit, and fails before any body is read, and {0,0,0,102,1}
  // announces 102 bytes but carries 1.
  const Case cases[] = {
      {{}, "EOF"},
      {{0, 0}, "unexpected EOF"},
      {{0, 1, 0, 0}, "serverproto: bad client hello: frame of 65536 bytes"},
      {{0, 0, 0, 102, 1}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    ServerHandshake hs(server_);
    ScriptedStream in;
    in.Feed(c.input);
    auto r = hs.ReadClientHello(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// A lenient server answers a hello it cannot open, as a server holding the
// wrong private key would; the client then fails on the hs2 seal.
TEST_F(ServerHandshakeTest, LenientAnswersUnreadableHello) {
  // The client is given a public key the server does not hold, so its hello is sealed for another
  // server.
  const crypto::Key configured = crypto::GenerateKeyPair().value().Public;
  ScriptedStream conn;
  conn.on_write = [&](std::span<const uint8_t> data) {
    ServerHandshake hs(server_);
    hs.SetLenient(true);
    // subspan(4) skips the length header; lenient mode accepts the body even though its sealed
    // part does not open.
    auto hello = hs.AcceptClientHello(data.subspan(4));
    ASSERT_TRUE(hello) << hello.error().text();
    EXPECT_FALSE(hello->opened);
    EXPECT_TRUE(hello->name.empty());
    auto reply = hs.BuildServerHello({"10.0.0.2/24", {}});
    ASSERT_TRUE(reply);
    conn.Feed(reply->frame);
  };
  auto res = orlo::ClientHandshake(conn, "laptop", client_, configured);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "orlo: handshake failed: hs2 auth");
}

TEST_F(ServerHandshakeTest, BuildServerHelloChecks) {
  ServerHandshake none(server_);
  EXPECT_FALSE(none.BuildServerHello({}));

  const std::vector<uint8_t> body = Body(ClientHelloFrame(client_, server_.Public));
  // Each case is one over a limit: a 256-byte address, a 256-byte DNS entry, 256 DNS entries.
  const Assignment too_large[] = {
      {std::string(256, 'a'), {}},
      {"a", {std::string(256, 'd')}},
      {"a", std::vector<std::string>(256, "d")},
  };
  for (const auto& a : too_large) {
    ServerHandshake hs(server_);
    ASSERT_TRUE(hs.AcceptClientHello(body));
    auto r = hs.BuildServerHello(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "serverproto: assignment too large");
  }
  ServerHandshake hs(server_);
  ASSERT_TRUE(hs.AcceptClientHello(body));
  auto r = hs.BuildServerHello({std::string(255, 'a'), std::vector<std::string>(255, std::string(255, 'd'))});
  ASSERT_TRUE(r) << r.error().text();
  // Each text adds one length byte and the DNS list one count byte: 1 + 255 for the address, 1 +
  // 255 × 256 for the list, so 65602 bytes in all with the fixed 4, 45 and 16.
  EXPECT_EQ(r->frame.size(), 4 + 45 + 1 + 255 + 1 + 255 * 256 + 16u);
  ServerHandshake twice(server_);
  ASSERT_TRUE(twice.AcceptClientHello(body));
  // A second accept on the same handshake fails: each ServerHandshake takes one hello.
  EXPECT_FALSE(twice.AcceptClientHello(body));
}

TEST(ServerRecordsTest, ReadFailuresAndSequence) {
  crypto::Key a{}, b{};
  a[0] = 1;
  b[0] = 2;
  auto server = SessionKeys::Make(a, b).value();
  auto client = orlo::NewSessionKeys(b, a).value();

  // A record sent out of sequence does not open on the client.
  server.SetSendN(5);
  // Sealed under counter 5 while the client expects 0, the record's nonce differs and it fails to
  // open.
  ScriptedStream s;
  ASSERT_TRUE(server.WriteRecord(s, kRecordData, std::vector<uint8_t>{1}));
  s.Feed(s.Written());
  auto rec = client.ReadRecord(s);
  ASSERT_FALSE(rec);
  EXPECT_TRUE(rec.error().Is(orlo::ErrBadFrame));

  // Length 17 passes the bounds check and 17 zero bytes follow, so the whole box is read and only
  // the open fails.
  std::vector<uint8_t> unopenable = {0, 0, 0, 17};
  unopenable.resize(21, 0);
  struct Case {
    std::vector<uint8_t> input;
    std::string want;
  };
  // 15 is one under the 16-byte minimum and {0,1,0,16} reads as 65552, one over 65551; whichever
  // check fails, RecvN stays at 0.
  const Case cases[] = {
      {{}, "EOF"},
      {{0, 0, 0, 15}, "serverproto: bad record: length 15"},
      {{0, 1, 0, 16}, "serverproto: bad record: length 65552"},
      {unopenable, "serverproto: bad record: record 0 does not open"},
  };
  for (const auto& c : cases) {
    ScriptedStream in;
    in.Feed(c.input);
    auto r = server.ReadRecord(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(server.RecvN(), 0u);
  }
  EXPECT_FALSE(server.SealRecord(kRecordData, std::vector<uint8_t>(kMaxRecordPayload + 1)));
}

}  // namespace
}  // namespace tavro::serverproto
