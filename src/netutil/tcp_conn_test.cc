// TCP connections on every OS: Close (or a stop request) from another
// thread ends a Read that waits for data that never comes, and both
// directions fail with kClosed afterwards.
#include "netutil/tcp_conn.h"

#include <algorithm>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tavro::netutil {
namespace {

// Close, or a stop request on the token the connection was dialled with,
// wakes a reader waiting without deadline.
TEST(TcpConnTest, CloseOrStopWakesAReaderWaitingWithoutDeadline) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "Close");
    auto listener = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().text();
    std::stop_source stop;
    auto client = DialTCP((*listener)->Address(), Clock::now() + std::chrono::seconds(10), stop.get_token());
    ASSERT_TRUE(client) << client.error().text();
    auto server = (*listener)->Accept();  // stays open and silent
    ASSERT_TRUE(server) << server.error().text();

    Conn& c = **client;
    Result<size_t> read = size_t{0};
    std::thread reader([&] {
      uint8_t b[16];
      read = c.Read(b);
    });
    // Let the reader reach its wait; Close must wake it from there as well
    // as before it starts waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (by_stop) {
      stop.request_stop();
    } else {
      ASSERT_TRUE(c.Close());
    }
    reader.join();
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(kClosed)) << read.error().text();
    uint8_t b[1] = {0};
    EXPECT_TRUE(c.Read(b).error().Is(kClosed));
    EXPECT_TRUE(c.Write(b).error().Is(kClosed));
    EXPECT_TRUE(c.Close().error().Is(kClosed));
  }
}

// A dial whose stop was requested before it starts fails cancelled.
TEST(TcpConnTest, StoppedDialIsCancelled) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  std::stop_source stop;
  stop.request_stop();
  auto client = DialTCP((*listener)->Address(), Clock::now() + std::chrono::seconds(10), stop.get_token());
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Is(kCancelled));
  EXPECT_EQ(client.error().text(), "dial tcp " + (*listener)->Address() + ": dial cancelled");
}

// A connected pair on loopback: what the client sends arrives, a read
// deadline ends a silent wait with kTimeout, and the peer's close is kEOF.
TEST(TcpConnTest, MovesBytesTimesOutAndSeesThePeerLeave) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  auto client = DialTCP((*listener)->Address(), Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(client) << client.error().text();
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server) << server.error().text();
  ASSERT_TRUE((*client)->TcpSocket().has_value());

  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE((*client)->Write(hello));
  uint8_t got[5] = {};
  ASSERT_TRUE(ReadFull(**server, got));
  EXPECT_TRUE(std::equal(std::begin(got), std::end(got), std::begin(hello)));

  (*client)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
  auto timed_out = (*client)->Read(got);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(kTimeout)) << timed_out.error().text();
  EXPECT_EQ(timed_out.error().text(), "i/o timeout");

  (*client)->SetReadDeadline(kNoDeadline);
  ASSERT_TRUE((*server)->Close());
  auto eof = (*client)->Read(got);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(kEOF)) << eof.error().text();
}

// Failures name the operation and the address before the system's reason.
TEST(TcpConnTest, ErrorsSayWhatFailedWhere) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  const std::string taken = (*listener)->Address();
  auto again = ListenTCP(taken);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("listen tcp " + taken + ": ")) << again.error().text();

  // The port is free again once the listener is gone: nobody answers.
  (*listener)->Close();
  listener->reset();
  auto refused = DialTCP(taken, Clock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("dial tcp " + taken + ": connect: ")) << refused.error().text();

  auto bad = DialTCP("no-port", Clock::now());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("dial tcp no-port: ")) << bad.error().text();
}

}  // namespace
}  // namespace tavro::netutil
