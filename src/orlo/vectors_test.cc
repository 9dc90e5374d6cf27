// Checks the client handshake, the server side and the record layer against
// vectors computed independently by tools/vectors/gen.mjs (Node's crypto).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "orlo/handshake_internal.h"
#include "orlo/test_hex.h"
#include "orlo/test_stream.h"
#include "serverproto/handshake.h"

namespace tavro::orlo {
namespace {

using testing::FromHex;
using testing::ToHex;

// The file path comes from a build-time macro, and nlohmann::json::parse throws when the file is
// missing or is not valid JSON, which fails the test.
nlohmann::json LoadVectors() {
  std::ifstream f(TAVRO_ORLO_TESTDATA "/vectors.json");
  return nlohmann::json::parse(f);
}

// A hex string shorter than 64 digits leaves the key's tail zero, because ArrayFromHex pads rather
// than failing.
crypto::Key KeyOf(const nlohmann::json& v) { return testing::ArrayFromHex<32>(v.get<std::string>()); }

// FixedRandom hands out the given byte strings in order, one per call.
crypto::RandomSource FixedRandom(std::vector<std::vector<uint8_t>> chunks) {
  // The position lives on the heap so the lambda need not be mutable, and every copy of the
  // returned callable advances the same counter.
  auto next = std::make_shared<size_t>(0);
  return [chunks = std::move(chunks), next](std::span<uint8_t> out) -> Status {
    // A request beyond the last chunk, or of a size other than the next chunk's, fails, so any
    // change in how many random bytes the code draws, or in what order, shows up as an error.
    if (*next >= chunks.size() || chunks[*next].size() != out.size()) return FailMsg("unexpected random request");
    std::copy(chunks[*next].begin(), chunks[*next].end(), out.begin());
    ++*next;
    return {};
  };
}

class VectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = LoadVectors();
    const auto& in = v_["input"];
    client_static_.Private = KeyOf(in["client_static_private"]);
    // value() throws if deriving a public key fails, so a bad private key in the vectors stops the
    // fixture.
    client_static_.Public = crypto::PublicFromPrivate(client_static_.Private).value();
    server_static_.Private = KeyOf(in["server_static_private"]);
    server_static_.Public = crypto::PublicFromPrivate(server_static_.Private).value();
  }

  nlohmann::json v_;
  crypto::KeyPair client_static_;
  crypto::KeyPair server_static_;
};

// Checks the key schedule one step at a time: hs1 is derived from es with an empty second input,
// and the session key from ee, es and se with the transcript.
TEST_F(VectorsTest, DerivedKeys) {
  const auto& d = v_["derived"];
  EXPECT_EQ(ToHex(client_static_.Public), d["client_static_public"].get<std::string>());
  EXPECT_EQ(ToHex(server_static_.Public), d["server_static_public"].get<std::string>());
  const crypto::Key es = KeyOf(d["es"]);
  crypto::Key hs1{};
  ASSERT_TRUE(deriveKey(es, {}, kLabelHS1, hs1));
  EXPECT_EQ(ToHex(hs1), d["hs1"].get<std::string>());
  // Joining the hex strings before parsing puts the bytes in the order ee, es, se, which the
  // generated session key assumes.
  const std::vector<uint8_t> ikm =
      FromHex(d["ee"].get<std::string>() + d["es"].get<std::string>() + d["se"].get<std::string>());
  crypto::Key session{};
  ASSERT_TRUE(deriveKey(ikm, FromHex(d["transcript"].get<std::string>()), kLabelSession, session));
  EXPECT_EQ(ToHex(session), d["session"].get<std::string>());
}

// The client, given the vectors' randomness and clock, sends exactly the
// vectors' client hello, accepts their server hello, and ends with their
// record keys.
TEST_F(VectorsTest, ClientHandshake) {
  const auto& in = v_["input"];
  // The random source must be asked first for the ephemeral bytes and then for the nonce, and the
  // clock always returns the vectors' fixed time.
  HandshakeEnv env{
      FixedRandom({FromHex(in["client_ephemeral_random"].get<std::string>()),
                   FromHex(in["client_nonce"].get<std::string>())}),
      [clock = in["clock"].get<int64_t>()] { return clock; },
  };
  testing::ScriptedStream conn;
  // The whole server hello is queued before the handshake starts, so the client reads it after its
  // write without needing on_write.
  conn.Feed(FromHex(v_["server_hello_frame"].get<std::string>()));
  auto res = clientHandshake(conn, in["name"].get<std::string>(), client_static_, server_static_.Public, env);
  ASSERT_TRUE(res) << res.error().text();
  // The client hello has to go out in exactly one Write call.
  ASSERT_EQ(conn.writes.size(), 1u);
  EXPECT_EQ(ToHex(conn.writes[0]), v_["client_hello_frame"].get<std::string>());
  // On the client the send key is c2s and the receive key is s2c; the server checks below expect
  // the mirror image.
  EXPECT_EQ(ToHex(res->keys.SendKey), v_["derived"]["c2s"].get<std::string>());
  EXPECT_EQ(ToHex(res->keys.RecvKey), v_["derived"]["s2c"].get<std::string>());
  EXPECT_EQ(res->hello.AssignedIP, in["assigned_ip"].get<std::string>());
  EXPECT_EQ(res->hello.DNS, in["dns"].get<std::vector<std::string>>());
}

// The server side, with the vectors' randomness, accepts their client hello
// and answers with exactly their server hello.
TEST_F(VectorsTest, ServerHandshake) {
  const auto& in = v_["input"];
  serverproto::ServerHandshake hs(server_static_,
                                  FixedRandom({FromHex(in["server_ephemeral_random"].get<std::string>()),
                                               FromHex(in["server_nonce"].get<std::string>())}));
  testing::ScriptedStream conn;
  conn.Feed(FromHex(v_["client_hello_frame"].get<std::string>()));
  auto hello = hs.ReadClientHello(conn);
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(hello->name, in["name"].get<std::string>());
  EXPECT_EQ(hello->clock, in["clock"].get<int64_t>());
  EXPECT_EQ(hello->static_public, client_static_.Public);
  // The assignment is built from the same inputs the client test expects to receive, so both tests
  // share one server hello frame.
  auto reply = hs.BuildServerHello({in["assigned_ip"], in["dns"].get<std::vector<std::string>>()});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(ToHex(reply->frame), v_["server_hello_frame"].get<std::string>());
  EXPECT_EQ(ToHex(reply->keys.SendKey()), v_["derived"]["s2c"].get<std::string>());
  EXPECT_EQ(ToHex(reply->keys.RecvKey()), v_["derived"]["c2s"].get<std::string>());
}

// Records with counters 0 and 1 in both directions, sealed by each side and
// opened by the other.
TEST_F(VectorsTest, Records) {
  const crypto::Key c2s = KeyOf(v_["derived"]["c2s"]);
  const crypto::Key s2c = KeyOf(v_["derived"]["s2c"]);
  // Both sides are built from the same two keys in swapped order, so each side's send key is the
  // other's receive key.
  SessionKeys client = NewSessionKeys(c2s, s2c).value();
  serverproto::SessionKeys server = serverproto::SessionKeys::Make(s2c, c2s).value();
  // Records must appear in per-direction counter order, which the counter ASSERTs enforce; the
  // receiver opens the vector's wire bytes, not the sender's output.
  for (const auto& r : v_["records"]) {
    const auto payload = FromHex(r["payload"].get<std::string>());
    const auto wire = FromHex(r["wire"].get<std::string>());
    const auto type = r["type"].get<uint8_t>();
    // A fresh stream for each record keeps earlier writes out of Written().
    testing::ScriptedStream s;
    if (r["direction"] == "c2s") {
      ASSERT_EQ(client.SendN, r["counter"].get<uint64_t>());
      ASSERT_TRUE(client.WriteRecord(s, type, payload));
      EXPECT_EQ(ToHex(s.Written()), r["wire"].get<std::string>());
      s.Feed(wire);
      auto rec = server.ReadRecord(s);
      ASSERT_TRUE(rec) << rec.error().text();
      EXPECT_EQ(rec->type, type);
      EXPECT_EQ(rec->payload, payload);
    } else {
      ASSERT_EQ(server.SendN(), r["counter"].get<uint64_t>());
      auto sealed = server.SealRecord(type, payload);
      ASSERT_TRUE(sealed);
      EXPECT_EQ(ToHex(*sealed), r["wire"].get<std::string>());
      s.Feed(wire);
      auto rec = client.ReadRecord(s);
      ASSERT_TRUE(rec) << rec.error().text();
      EXPECT_EQ(rec->type, type);
      EXPECT_EQ(rec->payload, payload);
    }
  }
  // Two records in each direction leave each receive counter at 2.
  EXPECT_EQ(client.RecvN, 2u);
  EXPECT_EQ(server.RecvN(), 2u);
}

}  // namespace
}  // namespace tavro::orlo
