// One instance per user: the claim, the hand-over of a later start's
// arguments, and a claim left behind by an instance that is gone. Each
// claim opens the lock file anew, so two claims in this process stand for
// two processes.
#include "desktop/single_instance.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ui-instXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    options_.dir = dir_ / "run";
    options_.wait = std::chrono::milliseconds(3000);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Received collects what the first instance is handed.
  struct Received {
    std::mutex mu;
    std::vector<std::vector<std::string>> starts;
    std::promise<void> first;
    void Add(std::vector<std::string> args) {
      std::lock_guard l(mu);
      starts.push_back(std::move(args));
      if (starts.size() == 1) first.set_value();
    }
  };

  fs::path dir_;
  InstanceOptions options_;
};

TEST_F(SingleInstanceTest, LaterStartHandsItsArgumentsToTheFirst) {
  Received got;  // outlives the listener, whose thread reports into it
  auto first = ClaimInstance(std::vector<std::string>{"gui"}, options_);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(fs::status(options_.dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // A later start that comes before the first serves waits for it.
  const std::vector<std::string> args = {"tavro://connect?server=a&name=\xD0\x9E\xD1\x84\xD0\xB8\xD1\x81", "--x"};
  auto later = std::async(std::launch::async, [&] { return ClaimInstance(args, options_); });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  (*first)->Serve([&](std::vector<std::string> a) { got.Add(std::move(a)); });
  auto handed = later.get();
  ASSERT_TRUE(handed) << handed.error().text();
  EXPECT_EQ(*handed, nullptr);
  ASSERT_EQ(got.first.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  {
    std::lock_guard l(got.mu);
    EXPECT_EQ(got.starts, std::vector<std::vector<std::string>>{args});
  }

  // Once the first is gone (its lock with it), the next start is the first.
  first->reset();
  EXPECT_FALSE(fs::exists(options_.dir / "tavro-client.sock"));
  auto next = ClaimInstance({}, options_);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_NE(*next, nullptr);
}

// A crash leaves the socket file behind but no lock: it is taken over.
TEST_F(SingleInstanceTest, SocketLeftByACrashIsTakenOver) {
  fs::create_directories(options_.dir);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (options_.dir / "tavro-client.sock").string();
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // bound, never listening: a dead instance's file

  Received got;  // outlives the listener, whose thread reports into it
  auto claim = ClaimInstance({}, options_);
  ASSERT_TRUE(claim) << claim.error().text();
  ASSERT_NE(*claim, nullptr);
  (*claim)->Serve([&](std::vector<std::string> a) { got.Add(std::move(a)); });
  auto handed = ClaimInstance(std::vector<std::string>{"x"}, options_);
  ASSERT_TRUE(handed) << handed.error().text();
  EXPECT_EQ(*handed, nullptr);
  EXPECT_EQ(got.first.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  claim->reset();
}

// A first instance that holds the claim but never serves: the later start
// gives up after its wait with an error, and never becomes a second first.
TEST_F(SingleInstanceTest, FirstThatNeverAnswersFailsTheLaterStart) {
  auto first = ClaimInstance({}, options_);
  ASSERT_TRUE(first && *first != nullptr);
  options_.wait = std::chrono::milliseconds(300);
  auto later = ClaimInstance(std::vector<std::string>{"x"}, options_);
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().text().find("another tavro-client window runs but does not answer"), std::string::npos)
      << later.error().text();
}

}  // namespace
}  // namespace tavro::desktop
