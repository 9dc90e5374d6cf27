/*
 * Drives a FakeDevice through the DeviceOpener the engine uses: the opener's records, truncation
 * on Read, the write log, wake-up on Close, and injected failures.
 */
#include <thread>

#include <gtest/gtest.h>

#include "clienttun/testing/fake_device.h"

namespace tavro::clienttun {
namespace {

TEST(FakeDeviceTest, MovesPacketsAndBehavesLikeADeviceOnClose) {
  FakeDeviceOpener opener;
  auto dev = opener.Opener()("", "10.7.3.9/24");
  ASSERT_TRUE(dev.has_value());
  auto fake = opener.Last();
  EXPECT_EQ((*dev)->Name(), "Tavro");
  EXPECT_EQ(opener.Opens().at(0).second, "10.7.3.9/24");

  std::vector<uint8_t> got(3);
  // Read runs on its own thread because it blocks until Inject queues a packet; the 3-byte buffer
  // gets only the first 3 of the 5 injected bytes.
  std::thread reader([&] { EXPECT_EQ((*dev)->Read(got).value_or(0), 3u); });
  const uint8_t packet[] = {0x45, 1, 2, 3, 4};
  fake->Inject(packet);  // cut to the reader's buffer
  reader.join();
  EXPECT_EQ(got, (std::vector<uint8_t>{0x45, 1, 2}));

  EXPECT_EQ((*dev)->Write(packet).value_or(0), 5u);
  EXPECT_TRUE(fake->WaitWritten(1, std::chrono::seconds(1)));

  Error read_err;
  // This Read waits on an empty inbox, so only the Close below can end it, with kDeviceClosed.
  std::thread waiting([&] { read_err = (*dev)->Read(got).error(); });
  (void)(*dev)->Close();
  waiting.join();
  EXPECT_TRUE(read_err.Is(kDeviceClosed));
  EXPECT_TRUE((*dev)->Write(packet).error().Is(kDeviceClosed));
  (void)(*dev)->Close();
  // Close is counted on each call, the one on an already closed device included.
  EXPECT_EQ(fake->close_calls(), 2);
}

TEST(FakeDeviceTest, InjectedFailures) {
  FakeDeviceOpener opener;
  opener.FailOpen(Error::Msg("create TUN (run as Administrator; need wintun.dll beside exe): Access is denied."));
  EXPECT_FALSE(opener.Opener()("Tavro", "10.7.3.9/24").has_value());
  // An empty error lets opens succeed again.
  opener.FailOpen({});
  auto dev = opener.Opener()("Tavro", "10.7.3.9/24");
  ASSERT_TRUE(dev.has_value());
  opener.Last()->FailReads(Error::Msg("read failed"));
  opener.Last()->FailWrites(Error::Msg("write failed"));
  std::vector<uint8_t> buf(16);
  EXPECT_EQ((*dev)->Read(buf).error().text(), "read failed");
  EXPECT_EQ((*dev)->Write(buf).error().text(), "write failed");
}

}  // namespace
}  // namespace tavro::clienttun
