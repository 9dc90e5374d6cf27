// TCP connections on every OS: Close from another thread ends a Read that
// waits for data that never comes, and both directions fail with kClosed
// afterwards.
#include "netutil/tcp_conn.h"

#include <thread>

#include <gtest/gtest.h>

namespace tavro::netutil {
namespace {

TEST(TcpConnTest, CloseWakesAReaderWaitingWithoutDeadline) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  auto client = DialTCP((*listener)->Address(), Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(client) << client.error().text();
  auto server = (*listener)->Accept();  // stays open and silent
  ASSERT_TRUE(server) << server.error().text();

  Conn& c = **client;
  Result<size_t> read = size_t{0};
  std::thread reader([&] {
    uint8_t b[16];
    read = c.Read(b);
  });
  // Let the reader reach its wait; Close must wake it from there as well as
  // before it starts waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(c.Close());
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kClosed)) << read.error().text();
  uint8_t b[1] = {0};
  EXPECT_TRUE(c.Read(b).error().Is(kClosed));
  EXPECT_TRUE(c.Write(b).error().Is(kClosed));
  EXPECT_TRUE(c.Close().error().Is(kClosed));
}

}  // namespace
}  // namespace tavro::netutil
