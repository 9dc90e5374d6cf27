#include "netutil/coalescing_writer.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::netutil {
namespace {

// RecordingWriter keeps every write it is handed, and can be told to fail.
class RecordingWriter : public Writer {
 public:
  Status Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    calls_++;
    if (fail_) return FailMsg("broken pipe");
    writes_.emplace_back(data.begin(), data.end());
    last_ptr_ = data.data();
    return {};
  }
  void SetFail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lock(mu_);
    std::vector<size_t> out;
    for (const auto& w : writes_) out.push_back(w.size());
    return out;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  const uint8_t* LastPtr() {
    std::lock_guard lock(mu_);
    return last_ptr_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> writes_;
  const uint8_t* last_ptr_ = nullptr;
  int calls_ = 0;
  bool fail_ = false;
};

struct Fixture {
  RecordingWriter dst;
  BufferedWriter bw{dst, 65536};
  CoalesceWriter cw{bw};
};

// A batch keeps the 16 KiB rule inside it; at its end it flushes what is
// left at once unless more is coming right behind it.
TEST(CoalesceWriterTest, BatchFlushesAtItsEndUnlessMoreIsComing) {
  struct Case {
    std::vector<size_t> writes;
    bool more_coming;
    std::vector<size_t> expected;  // what reached the destination after End
  };
  const std::vector<Case> cases = {
      {{1300}, false, {1300}},
      {{1300}, true, {}},
      {{1300, 1300, 1300}, false, {3900}},
      {{10000, 7000, 100}, false, {17000, 100}},
      {{10000, 7000, 100}, true, {17000}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    {
      CoalesceWriter::Batch batch(f.cw);
      for (size_t n : c.writes) ASSERT_TRUE(batch.Write(std::vector<uint8_t>(n, 0x5a)));
      ASSERT_TRUE(batch.End(c.more_coming));
    }
    EXPECT_EQ(f.dst.Sizes(), c.expected);
  }
}

TEST(CoalesceWriterTest, FlushesOnceThresholdIsReached) {
  struct Case {
    std::vector<size_t> writes;
    std::vector<size_t> expected;  // what reached the destination right after
  };
  const Case cases[] = {
      {{100, 200, 300}, {}},
      {{16000, 383}, {}},
      {{16000, 384}, {16384}},
      {{16384}, {16384}},
      {{20000}, {20000}},
      {{8000, 9000, 100}, {17000}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (size_t n : c.writes) ASSERT_TRUE(f.cw.Write(std::vector<uint8_t>(n, 7)));
    EXPECT_EQ(f.dst.Sizes(), c.expected) << "first write " << c.writes[0];
  }
}

TEST(CoalesceWriterTest, FlushSendsEverythingInOneWrite) {
  Fixture f;
  for (int i = 0; i < 10; i++) ASSERT_TRUE(f.cw.Write(std::vector<uint8_t>(1297, 1)));
  EXPECT_TRUE(f.dst.Sizes().empty());
  ASSERT_TRUE(f.cw.Flush());
  EXPECT_EQ(f.dst.Sizes(), std::vector<size_t>{12970});
  ASSERT_TRUE(f.cw.Flush());  // nothing buffered: no empty write
  EXPECT_EQ(f.dst.Calls(), 1);
}

TEST(CoalesceWriterTest, LargestRecordIntoEmptyBufferGoesStraightThrough) {
  Fixture f;
  std::vector<uint8_t> record(65555, 3);
  ASSERT_TRUE(f.cw.Write(record));
  EXPECT_EQ(f.dst.Sizes(), std::vector<size_t>{65555});
  EXPECT_EQ(f.dst.LastPtr(), record.data());  // not copied
}

TEST(BufferedWriterTest, OverflowFillsFlushesAndKeepsTheRest) {
  RecordingWriter dst;
  BufferedWriter bw(dst, 65536);
  ASSERT_TRUE(bw.Write(std::vector<uint8_t>(60000, 1)));
  ASSERT_TRUE(bw.Write(std::vector<uint8_t>(10000, 2)));
  EXPECT_EQ(dst.Sizes(), std::vector<size_t>{65536});
  EXPECT_EQ(bw.Buffered(), 4464u);
}

TEST(CoalesceWriterTest, FirstDestinationErrorIsKept) {
  Fixture f;
  ASSERT_TRUE(f.cw.Write(std::vector<uint8_t>(100, 1)));
  f.dst.SetFail();
  auto st = f.cw.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "broken pipe");
  int calls = f.dst.Calls();
  for (size_t n : {1, 100, 16384, 70000}) {
    auto w = f.cw.Write(std::vector<uint8_t>(n, 1));
    ASSERT_FALSE(w) << n;
    EXPECT_EQ(w.error().text(), "broken pipe");
  }
  EXPECT_FALSE(f.cw.Flush());
  EXPECT_EQ(f.dst.Calls(), calls);  // the destination was not touched again
}

TEST(CoalesceWriterTest, PeriodicFlushDeliversSmallWritesAndStopsWithALastFlush) {
  Fixture f;
  std::stop_source stop;
  f.cw.StartPeriodicFlush(stop.get_token());
  ASSERT_TRUE(f.cw.Write(std::vector<uint8_t>(100, 1)));
  // The tick delivers it; poll for it with a generous bound.
  for (int i = 0; i < 2000 && f.dst.Sizes().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.dst.Sizes(), std::vector<size_t>{100});

  ASSERT_TRUE(f.cw.Write(std::vector<uint8_t>(50, 1)));
  stop.request_stop();
  f.cw.WaitPeriodicFlush();
  EXPECT_EQ(f.dst.Sizes(), (std::vector<size_t>{100, 50}));  // the last flush took the rest

  ASSERT_TRUE(f.cw.Write(std::vector<uint8_t>(10, 1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.dst.Sizes().size(), 2u);  // no task flushes any more
}

// Records sealed in place (Reserve/Commit) go out in runs of whole records
// of at most 16 KiB each, one TLS record's worth; a record larger than
// what is left is preceded by a flush, and the bytes are the caller's.
TEST(CoalesceWriterTest, ReservedRecordsLeaveInWholeRunsOfAtMost16KiB) {
  Fixture f;
  std::vector<size_t> lens;
  for (int i = 0; i < 40; i++) lens.push_back(1301);
  lens.push_back(20000);  // alone in its run: more than 16 KiB on its own
  lens.push_back(7);
  {
    CoalesceWriter::Batch batch(f.cw);
    uint8_t fill = 0;
    for (size_t n : lens) {
      auto dst = batch.Reserve(n);
      ASSERT_TRUE(dst) << dst.error().text();
      ASSERT_EQ(dst->size(), n);
      std::fill(dst->begin(), dst->end(), ++fill);
      ASSERT_TRUE(batch.Commit(n));
    }
    ASSERT_TRUE(batch.End(false));
  }
  const std::vector<size_t> want = {12 * 1301, 12 * 1301, 12 * 1301, 4 * 1301, 20000, 7};
  EXPECT_EQ(f.dst.Sizes(), want);
  EXPECT_FALSE(f.bw.Reserve(65537));  // above the capacity
}

// The flush task sleeps while nothing is buffered; bytes left behind after
// such a rest still go out by themselves, every time.
TEST(CoalesceWriterTest, FlushTaskWakesForBytesLeftAfterARest) {
  Fixture f;
  std::stop_source stop;
  f.cw.StartPeriodicFlush(stop.get_token());
  for (size_t round = 1; round <= 3; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the task goes to rest
    {
      CoalesceWriter::Batch batch(f.cw);
      ASSERT_TRUE(batch.Write(std::vector<uint8_t>(100, 1)));
      ASSERT_TRUE(batch.End(true));  // more coming: left for the task
    }
    for (int i = 0; i < 2000 && f.dst.Sizes().size() < round; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(f.dst.Sizes().size(), round);
  }
  stop.request_stop();
  f.cw.WaitPeriodicFlush();
}

TEST(CoalesceWriterTest, ConcurrentWritersNeverSplitAWrite) {
  Fixture f;
  std::stop_source stop;
  f.cw.StartPeriodicFlush(stop.get_token());
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; t++) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; i++) ASSERT_TRUE(f.cw.Write(std::vector<uint8_t>(1297, 1)));
    });
  }
  for (auto& w : writers) w.join();
  stop.request_stop();
  f.cw.WaitPeriodicFlush();
  size_t total = 0;
  for (size_t n : f.dst.Sizes()) {
    EXPECT_EQ(n % 1297, 0u);
    total += n;
  }
  EXPECT_EQ(total, 3u * 500 * 1297);
}

}  // namespace
}  // namespace tavro::netutil
