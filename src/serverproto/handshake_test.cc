#include "serverproto/handshake.h"

#include <gtest/gtest.h>

#include "orlo/handshake.h"
#include "orlo/test_stream.h"

namespace tavro::serverproto {
namespace {

TEST(ServerHandshakeTest, InteropWithClient) {
  auto server_static = crypto::GenerateKeyPair().value();
  auto client_static = crypto::GenerateKeyPair().value();
  testing::ScriptedStream conn;
  ServerHandshake hs(server_static);
  std::optional<SessionKeys> server_keys;
  std::optional<ClientHello> seen;
  conn.on_write = [&](std::span<const uint8_t> data) {
    testing::ScriptedStream in;
    in.Feed(data);
    auto hello = hs.ReadClientHello(in);
    ASSERT_TRUE(hello) << hello.error().text();
    seen = *hello;
    auto reply = hs.BuildServerHello({"10.0.0.2/24", {"1.1.1.1", "8.8.8.8"}});
    ASSERT_TRUE(reply) << reply.error().text();
    conn.Feed(reply->frame);
    server_keys.emplace(std::move(reply->keys));
  };
  auto res = orlo::ClientHandshake(conn, "laptop", client_static, server_static.Public);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->hello.AssignedIP, "10.0.0.2/24");
  EXPECT_EQ(res->hello.DNS, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name, "laptop");
  EXPECT_EQ(seen->static_public, client_static.Public);

  testing::ScriptedStream wire;
  const std::vector<uint8_t> packet = {0x45, 0, 0, 20};
  ASSERT_TRUE(res->keys.WriteRecord(wire, orlo::RecordData, packet));
  wire.Feed(wire.Written());
  auto rec = server_keys->ReadRecord(wire);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->type, kRecordData);
  EXPECT_EQ(rec->payload, packet);
  testing::ScriptedStream back;
  ASSERT_TRUE(server_keys->WriteRecord(back, kRecordKeepalive, std::vector<uint8_t>{1}));
  back.Feed(back.Written());
  auto rec2 = res->keys.ReadRecord(back);
  ASSERT_TRUE(rec2) << rec2.error().text();
  EXPECT_EQ(rec2->type, orlo::RecordKeepalive);
}

}  // namespace
}  // namespace tavro::serverproto
