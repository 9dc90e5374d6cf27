// The Wintun device over our stand-in wintun.dll (built into this test
// build): the program installs it beside the executable, loads it and runs
// the session through it; the test plays the network stack through the
// stand-in's other end.
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clientnet/testing/scripted_runner.h"
#include "clienttun/device.h"

namespace tavro::clienttun {
namespace {

using InjectFn = BOOL(WINAPI*)(const BYTE*, DWORD);
using TakeFn = BOOL(WINAPI*)(BYTE*, DWORD, DWORD*);
using EndFn = BOOL(WINAPI*)();
using StateFn = void(WINAPI*)(BOOL*, BOOL*, LONG*);

template <class F>
F Export(const char* name) {
  HMODULE dll = GetModuleHandleW(L"wintun.dll");
  return dll == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

class WintunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenOptions options;
    options.runner = &runner_;
    auto dev = OpenDevice("Tavro", "10.7.0.2/32", options);
    ASSERT_TRUE(dev) << dev.error().text();
    dev_ = std::move(*dev);
    inject_ = Export<InjectFn>("TavroStandinInject");
    take_ = Export<TakeFn>("TavroStandinTake");
    end_ = Export<EndFn>("TavroStandinEndSession");
    state_ = Export<StateFn>("TavroStandinState");
    ASSERT_TRUE(inject_ && take_ && end_ && state_) << "not the stand-in wintun.dll";
  }
  void TearDown() override {
    if (dev_) (void)dev_->Close();
    if (state_ != nullptr) {
      BOOL adapter = TRUE, session = TRUE;
      LONG started = 0;
      state_(&adapter, &session, &started);
      EXPECT_FALSE(adapter) << "Close left the adapter open";
      EXPECT_FALSE(session) << "Close left the session open";
    }
  }

  static std::vector<uint8_t> Packet(size_t n, uint8_t fill) {
    std::vector<uint8_t> p(n, fill);
    p[0] = 0x45;
    return p;
  }

  clientnet::ScriptedRunner runner_;
  std::unique_ptr<Device> dev_;
  InjectFn inject_ = nullptr;
  TakeFn take_ = nullptr;
  EndFn end_ = nullptr;
  StateFn state_ = nullptr;
};

TEST_F(WintunDeviceTest, PacketsBothWaysAndTheAddressCommands) {
  EXPECT_EQ(dev_->Name(), "Tavro");
  const auto commands = runner_.CommandTexts();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0], "netsh interface ip set address name=Tavro static 10.7.0.2 255.255.255.255");

  // From the stack to the program, in order; a short buffer cuts.
  EXPECT_FALSE(dev_->Pending());
  const auto a = Packet(60, 1), b = Packet(1280, 2);
  ASSERT_TRUE(inject_(a.data(), static_cast<DWORD>(a.size())));
  ASSERT_TRUE(inject_(b.data(), static_cast<DWORD>(b.size())));
  EXPECT_TRUE(dev_->Pending());
  std::vector<uint8_t> buf(2000);
  auto n = dev_->Read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)), a);
  std::vector<uint8_t> short_buf(100);
  n = dev_->Read(short_buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, short_buf.size());
  EXPECT_FALSE(dev_->Pending());

  // From the program to the stack, including a packet larger than the MTU
  // (the ring takes up to 64 KiB) and one the ring refuses (dropped, still
  // reported as written).
  for (const auto& p : {Packet(40, 3), Packet(9000, 4), Packet(70000, 5)}) {
    auto w = dev_->Write(p);
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(*w, p.size());
  }
  std::vector<uint8_t> got(70000);
  DWORD size = 0;
  ASSERT_TRUE(take_(got.data(), static_cast<DWORD>(got.size()), &size));
  EXPECT_EQ(size, 40u);
  ASSERT_TRUE(take_(got.data(), static_cast<DWORD>(got.size()), &size));
  EXPECT_EQ(size, 9000u);
  EXPECT_EQ(got[8999], 4);
  EXPECT_FALSE(take_(got.data(), static_cast<DWORD>(got.size()), &size)) << "the 70000-byte packet went through";
}

TEST_F(WintunDeviceTest, CloseWakesAWaitingReadAndLaterCallsFail) {
  std::atomic<bool> done{false};
  Result<size_t> r = size_t{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(1500);
    r = dev_->Read(buf);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  ASSERT_TRUE(dev_->Close());
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeviceClosed)) << r.error().text();
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(dev_->Read(buf).error().Is(kDeviceClosed));
  EXPECT_TRUE(dev_->Write(Packet(20, 0)).error().Is(kDeviceClosed));
  EXPECT_TRUE(dev_->Close());  // a second Close does nothing
}

TEST_F(WintunDeviceTest, SessionEndedByTheDriverFailsTheRead) {
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    end_();
  });
  std::vector<uint8_t> buf(1500);
  auto r = dev_->Read(buf);
  ender.join();
  ASSERT_FALSE(r);
  // ERROR_HANDLE_EOF, in the system's words.
  EXPECT_TRUE(r.error().text().starts_with("Wintun receive: ")) << r.error().text();
  EXPECT_FALSE(r.error().Is(kDeviceClosed));
}

}  // namespace
}  // namespace tavro::clienttun
