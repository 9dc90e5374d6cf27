// The client's handshake and record layer against the server side over a
// real kernel stream, with each side on its own thread and records flowing
// both ways at once, as in a live session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "orlo/handshake.h"
#include "serverproto/handshake.h"

namespace tavro::serverproto {
namespace {

// FdStream is a Stream over a socket descriptor, which it closes.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Shutdown(int how) { ::shutdown(fd_, how); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(kEOF);
      if (errno != EINTR) return Fail(Error::Errno("read", errno));
    }
  }
  Status Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::Errno("write", errno));
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

TEST(LoopbackTest, HandshakeAndRecordsBothWays) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // A side that fails stops answering; the timeout turns the other side's
  // wait into an error instead of a hang.
  const timeval timeout{20, 0};
  for (int fd : fds) {
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)), 0);
  }
  FdStream client_conn(fds[0]);
  FdStream server_conn(fds[1]);
  const auto server_static = crypto::GenerateKeyPair().value();
  const auto client_static = crypto::GenerateKeyPair().value();
  constexpr int kRecords = 300;

  // Server: accept, then echo every data record back until the client's
  // close record, then send its own close.
  std::thread server([&] {
    auto acc = Accept(server_conn, server_static, {"10.1.0.2/24", {"10.1.0.1"}});
    ASSERT_TRUE(acc) << acc.error().text();
    for (;;) {
      auto rec = acc->keys.ReadRecord(server_conn);
      ASSERT_TRUE(rec) << rec.error().text();
      if (rec->type == kRecordClose) break;
      ASSERT_TRUE(acc->keys.WriteRecord(server_conn, rec->type, rec->payload));
    }
    ASSERT_TRUE(acc->keys.WriteRecord(server_conn, kRecordClose, {}));
    server_conn.Shutdown(SHUT_WR);
  });

  std::thread writer;
  // The client's checks run in a lambda so that a failed assertion still
  // reaches the cleanup below, which unblocks and joins the other threads.
  [&] {
    auto res = orlo::ClientHandshake(client_conn, "loop", client_static, server_static.Public);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->hello.AssignedIP, "10.1.0.2/24");
    orlo::SessionKeys& keys = res->keys;

    // Writer and reader run at once on the same keys.
    writer = std::thread([&] {
      for (int i = 0; i < kRecords; ++i) {
        std::vector<uint8_t> packet(static_cast<size_t>(40 + i * 4), static_cast<uint8_t>(i));
        ASSERT_TRUE(keys.WriteRecord(client_conn, orlo::RecordData, packet));
      }
      ASSERT_TRUE(keys.WriteRecord(client_conn, orlo::RecordClose, {}));
    });
    std::vector<uint8_t> buf;
    for (int i = 0; i < kRecords; ++i) {
      auto rec = keys.ReadRecordInto(client_conn, buf);
      ASSERT_TRUE(rec) << i << ": " << rec.error().text();
      ASSERT_EQ(rec->payload.size(), static_cast<size_t>(40 + i * 4));
      EXPECT_EQ(rec->payload.front(), static_cast<uint8_t>(i));
    }
    auto close = keys.ReadRecord(client_conn);
    ASSERT_TRUE(close) << close.error().text();
    EXPECT_EQ(close->type, orlo::RecordClose);
    auto end = keys.ReadRecord(client_conn);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "EOF");
    writer.join();
    EXPECT_EQ(keys.SendN, kRecords + 1u);
    EXPECT_EQ(keys.RecvN, kRecords + 1u);
  }();
  client_conn.Shutdown(SHUT_RDWR);
  if (writer.joinable()) writer.join();
  server.join();
}

}  // namespace
}  // namespace tavro::serverproto
