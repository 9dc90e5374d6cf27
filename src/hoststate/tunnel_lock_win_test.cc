// The tunnel lock's holder record on Windows: the mutex carries no owner
// that another process could read, so the holder writes its pid beside it
// right after taking it and removes it before letting go. A second connect
// and `status` read it, and count it only while that process lives.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hoststate/journal.h"

namespace tavro::hoststate {
namespace {

namespace fs = std::filesystem;

TEST(TunnelLockWinTest, HolderRecordLivesAsLongAsTheLock) {
  const fs::path dir = fs::temp_directory_path() / ("tvlk-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const int64_t self = GetCurrentProcessId();
  {
    auto lock = TryLockTunnel(dir);
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    EXPECT_EQ(LockHolderPid(dir), self);
    EXPECT_TRUE(ProcessAlive(self));
    auto second = TryLockTunnel(dir);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().Is(kTunnelLockHeld));
    EXPECT_EQ(LockHolderPid(dir), self);  // the refused try leaves the record alone
  }
  EXPECT_FALSE(fs::exists(dir / "tunnel.pid"));
  EXPECT_EQ(LockHolderPid(dir), 0);

  // A record left by a holder that died names a process that is gone.
  std::ofstream(dir / "tunnel.pid") << "2147483632\n";
  EXPECT_EQ(LockHolderPid(dir), 2147483632);
  EXPECT_FALSE(ProcessAlive(2147483632));
  EXPECT_FALSE(ProcessAlive(0));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavro::hoststate
