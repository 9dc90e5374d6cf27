// The Wintun device over our stand-in wintun.dll (built into this test
// build): the program installs it beside the executable, loads it and runs
// the session through it; the test plays the network stack through the
// stand-in's other end.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <span>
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
using EndAfterFn = BOOL(WINAPI*)(DWORD);
using OutstandingFn = LONG(WINAPI*)();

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
    end_after_ = Export<EndAfterFn>("TavroStandinEndSessionAfter");
    outstanding_ = Export<OutstandingFn>("TavroStandinOutstanding");
    ASSERT_TRUE(inject_ && take_ && end_ && state_ && end_after_ && outstanding_) << "not the stand-in wintun.dll";
  }
  // Destroying the device closes it, and also ends a session that Close
  // left open for a batch still out.
  void TearDown() override {
    dev_.reset();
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

  // Numbered returns a packet of n bytes carrying `index` in bytes 1 and 2.
  static std::vector<uint8_t> Numbered(size_t n, size_t index) {
    std::vector<uint8_t> p = Packet(n, static_cast<uint8_t>(index * 7));
    p[1] = static_cast<uint8_t>(index >> 8);
    p[2] = static_cast<uint8_t>(index);
    return p;
  }

  void Inject(const std::vector<uint8_t>& p) { ASSERT_TRUE(inject_(p.data(), static_cast<DWORD>(p.size()))); }

  clientnet::ScriptedRunner runner_;
  std::unique_ptr<Device> dev_;
  InjectFn inject_ = nullptr;
  TakeFn take_ = nullptr;
  EndFn end_ = nullptr;
  StateFn state_ = nullptr;
  EndAfterFn end_after_ = nullptr;
  OutstandingFn outstanding_ = nullptr;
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

TEST_F(WintunDeviceTest, BatchReadsTakeTheRingInOrderAndGiveItBackAtTheNextCall) {
  struct Case {
    const char* name;
    size_t count, size;
    std::vector<size_t> batches;
  };
  const Case cases[] = {
      {"a few packets come in one batch", 3, 60, {3}},
      {"512 packets make a batch", 600, 100, {512, 88}},
      {"a batch stops once it holds 1 MiB", 20, 65535, {17, 3}},
  };
  std::vector<std::span<const uint8_t>> packets;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.count; ++i) Inject(Numbered(c.size, i));
    size_t next = 0;
    for (size_t b = 0; b < c.batches.size(); ++b) {
      auto drained = dev_->ReadPackets(packets);
      ASSERT_TRUE(drained) << drained.error().text();
      ASSERT_EQ(packets.size(), c.batches[b]);
      // Only the last batch leaves the ring empty: the earlier ones tell
      // the caller that more wait.
      EXPECT_EQ(*drained, b + 1 == c.batches.size());
      // The batch is out, and nothing before it: the previous batch went
      // back to the ring at this call.
      EXPECT_EQ(outstanding_(), static_cast<LONG>(packets.size()));
      for (std::span<const uint8_t> p : packets) {
        const std::vector<uint8_t> want = Numbered(c.size, next++);
        ASSERT_TRUE(std::equal(p.begin(), p.end(), want.begin(), want.end())) << "packet " << next - 1;
      }
    }
    EXPECT_FALSE(dev_->Pending());
  }
  // The bytes stay put while the batch is out, whatever arrives meanwhile.
  const std::vector<uint8_t> last = Numbered(65535, 19);
  Inject(Packet(100, 9));
  EXPECT_TRUE(std::equal(packets.back().begin(), packets.back().end(), last.begin(), last.end()));
  // A plain Read gives the batch back too.
  std::vector<uint8_t> buf(200);
  ASSERT_TRUE(dev_->Read(buf));
  EXPECT_EQ(outstanding_(), 0);
  // The teardown destroys the device with a batch out.
  Inject(Packet(60, 1));
  ASSERT_TRUE(dev_->ReadPackets(packets));
}

TEST_F(WintunDeviceTest, BatchReadWaitsForALonePacket) {
  std::thread injector([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Inject(Packet(60, 3));
  });
  std::vector<std::span<const uint8_t>> packets;
  auto drained = dev_->ReadPackets(packets);
  injector.join();
  ASSERT_TRUE(drained) << drained.error().text();
  EXPECT_TRUE(*drained) << "a lone packet must not wait for more";
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 60u);
}

TEST_F(WintunDeviceTest, RingEndingMidBatchDeliversWhatCameFirst) {
  for (size_t i = 0; i < 5; ++i) Inject(Numbered(80, i));
  ASSERT_TRUE(end_after_(2));
  std::vector<std::span<const uint8_t>> packets;
  auto drained = dev_->ReadPackets(packets);
  ASSERT_TRUE(drained) << drained.error().text();
  EXPECT_TRUE(*drained);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1][2], 1);
  drained = dev_->ReadPackets(packets);
  ASSERT_FALSE(drained);
  EXPECT_TRUE(drained.error().text().starts_with("Wintun receive: ")) << drained.error().text();
  EXPECT_TRUE(packets.empty());
  EXPECT_EQ(outstanding_(), 0) << "the failed call kept the batch before it";
}

TEST_F(WintunDeviceTest, CloseWithABatchOutEndsTheSessionWhenTheBatchComesBack) {
  const std::vector<uint8_t> a = Numbered(300, 1);
  Inject(a);
  std::vector<std::span<const uint8_t>> packets;
  ASSERT_TRUE(dev_->ReadPackets(packets));
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_TRUE(dev_->Close());  // from the reader's own thread: must not wait for it
  BOOL adapter = FALSE, session = FALSE;
  LONG started = 0;
  state_(&adapter, &session, &started);
  EXPECT_TRUE(session) << "the session ended under the batch";
  EXPECT_TRUE(std::equal(packets[0].begin(), packets[0].end(), a.begin(), a.end()));
  EXPECT_TRUE(dev_->Write(Packet(20, 0)).error().Is(kDeviceClosed));
  auto again = dev_->ReadPackets(packets);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kDeviceClosed)) << again.error().text();
  state_(&adapter, &session, &started);
  EXPECT_FALSE(adapter);
  EXPECT_FALSE(session);
}

TEST_F(WintunDeviceTest, BatchWriteDropsWhatTheFullRingRefusesAndSendsTheRest) {
  // The 8 MiB ring takes 127 packets of 64 KiB; the small one after the
  // refused ones still fits.
  std::vector<std::vector<uint8_t>> bufs;
  for (size_t i = 0; i < 130; ++i) bufs.push_back(Numbered(65535, i));
  bufs.push_back(Numbered(1000, 500));
  std::vector<std::span<uint8_t>> batch(bufs.begin(), bufs.end());
  auto st = dev_->WritePackets(batch);
  ASSERT_TRUE(st) << st.error().text();
  std::vector<uint8_t> got(70000);
  for (size_t i = 0; i < 127; ++i) {
    DWORD size = 0;
    ASSERT_TRUE(take_(got.data(), static_cast<DWORD>(got.size()), &size)) << "packet " << i;
    ASSERT_EQ(size, 65535u);
    ASSERT_EQ((size_t{got[1]} << 8) | got[2], i);
  }
  DWORD size = 0;
  ASSERT_TRUE(take_(got.data(), static_cast<DWORD>(got.size()), &size));
  EXPECT_EQ(size, 1000u);
  EXPECT_FALSE(take_(got.data(), static_cast<DWORD>(got.size()), &size));
}

}  // namespace
}  // namespace tavro::clienttun
