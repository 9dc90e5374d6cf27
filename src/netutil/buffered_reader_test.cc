#include "netutil/buffered_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace tavro::netutil {
namespace {

// ChunkReader hands out its text in the given chunk sizes, then EOF.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == text_.size()) return Fail(kEOF);
    size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(BufferedReaderTest, LinesThenTheBytesBehindThemAreKept) {
  for (size_t chunk : {1, 3, 4096}) {
    ChunkReader src("HTTP/1.1 101 OK\r\nA: b\n\r\nHELLO", chunk);
    BufferedReader br(src, 4096);
    EXPECT_EQ(*br.ReadLine(1024), "HTTP/1.1 101 OK\r\n");
    EXPECT_EQ(*br.ReadLine(1024), "A: b\n");
    EXPECT_EQ(*br.ReadLine(1024), "\r\n");
    uint8_t rest[5];
    ASSERT_TRUE(ReadFull(br, rest));
    EXPECT_EQ(std::string(rest, rest + 5), "HELLO");
    auto end = br.Read(rest);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(kEOF));
  }
}

TEST(BufferedReaderTest, EndInsideALineAndOverlongLinesFail) {
  ChunkReader src("HTTP/1.1 101", 5);
  BufferedReader br(src, 4096);
  auto line = br.ReadLine(1024);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(), "EOF");

  ChunkReader long_src(std::string(5000, 'x') + "\n", 4096);
  BufferedReader br2(long_src, 4096);
  EXPECT_FALSE(br2.ReadLine(4500));
}

// Take hands out runs where they lie, reading in whatever chunks the source
// gives and moving a partial run to the front when it would not fit; the
// ends of the stream are told apart as ReadFull does.
TEST(BufferedReaderTest, TakeServesRunsInPlace) {
  for (size_t chunk : {1, 5, 7, 64}) {
    ChunkReader src("aaaabbbbbbccccccccccdd", chunk);
    BufferedReader br(src, 12);
    auto a = br.Take(4);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a->begin(), a->end()), "aaaa");
    auto b = br.Take(6);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::string(b->begin(), b->end()), "bbbbbb");
    auto c = br.Take(10);  // needs the front of the buffer again
    ASSERT_TRUE(c);
    EXPECT_EQ(std::string(c->begin(), c->end()), "cccccccccc");
    auto d = br.Take(3);  // two bytes left, then the end
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(kUnexpectedEOF)) << d.error().text();
  }
  ChunkReader src("abcdef", 6);
  BufferedReader br(src, 8);
  auto first = br.Take(2);
  auto second = br.Take(4);  // served from the buffer: first stays put
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::string(first->begin(), first->end()), "ab");
  EXPECT_EQ(second->data(), first->data() + 2);
  auto end = br.Take(1);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kEOF));
  EXPECT_FALSE(br.Take(9));  // above the capacity
}

}  // namespace
}  // namespace tavro::netutil
