// A dial waiting for a peer that never answers its SYN gives up at once on
// a stop request. A listener whose accept queue is full drops new SYNs, so
// a second connect to it stays pending.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netutil/tcp_conn.h"

namespace tavro::netutil {
namespace {

TEST(TcpConnPosixTest, StopEndsAConnectThatWaitsForTheSynAnswer) {
  const int full = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(full, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(full, 0), 0);
  ASSERT_EQ(getsockname(full, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string address = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  // Backlog 0 still takes one connection; it fills the queue.
  auto filler = DialTCP(address, Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(filler) << filler.error().text();

  std::stop_source stop;
  Result<std::unique_ptr<Conn>> dialled = FailMsg("not dialled");
  std::thread dialer([&] { dialled = DialTCP(address, Clock::now() + std::chrono::seconds(60), stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.request_stop();
  dialer.join();
  close(full);
  ASSERT_FALSE(dialled) << "the second connect was answered; the queue was not full";
  EXPECT_TRUE(dialled.error().Is(kCancelled)) << dialled.error().text();
}

}  // namespace
}  // namespace tavro::netutil
