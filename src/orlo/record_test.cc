#include "orlo/record.h"

#include <gtest/gtest.h>

#include <thread>

#include "orlo/test_hex.h"
#include "orlo/test_stream.h"

namespace tavro::orlo {
namespace {

using testing::ScriptedStream;

crypto::Key TestKey(uint8_t seed) {
  crypto::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i);
  return k;
}

// A pair of ends as after a handshake: one side's send key is the other's
// receive key.
struct Pair {
  SessionKeys client = NewSessionKeys(TestKey(1), TestKey(2)).value();
  SessionKeys server = NewSessionKeys(TestKey(2), TestKey(1)).value();
};

uint32_t LengthOf(const std::vector<uint8_t>& wire) {
  return (uint32_t{wire[0]} << 24) | (uint32_t{wire[1]} << 16) | (uint32_t{wire[2]} << 8) | wire[3];
}

TEST(RecordTest, WriteSizes) {
  struct Case {
    size_t payload_len;
    uint8_t type;
    bool ok;
    uint32_t sealed_len;
  };
  const Case cases[] = {
      {0, RecordClose, true, 17},
      {1, RecordKeepalive, true, 18},
      {1280, RecordData, true, 1297},
      {65534, RecordData, true, 65551},
      {65535, RecordData, false, 0},
      {100000, RecordData, false, 0},
  };
  for (const auto& c : cases) {
    Pair p;
    ScriptedStream out;
    std::vector<uint8_t> payload(c.payload_len, 0x42);
    auto st = p.client.WriteRecord(out, c.type, payload);
    if (!c.ok) {
      ASSERT_FALSE(st) << c.payload_len;
      EXPECT_EQ(st.error().Kind(), &ErrFrameTooLarge);
      EXPECT_EQ(st.error().text(), "orlo: frame too large");
      EXPECT_TRUE(out.writes.empty());
      EXPECT_EQ(p.client.SendN, 0u);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(out.writes.size(), 1u) << "one write per record";
    EXPECT_EQ(out.writes[0].size(), c.sealed_len + 4u);
    EXPECT_EQ(LengthOf(out.writes[0]), c.sealed_len);
    EXPECT_EQ(p.client.SendN, 1u);
    out.Feed(out.writes[0]);
    auto rec = p.server.ReadRecord(out);
    ASSERT_TRUE(rec) << rec.error().text();
    EXPECT_EQ(rec->type, c.type);
    EXPECT_EQ(rec->payload, payload);
  }
}

// Sealing into a caller's buffer gives the bytes WriteRecord writes, and
// opening in place gives back the payload where it lies; a buffer of the
// wrong size is refused without using a counter.
TEST(RecordTest, SealIntoAndOpenInPlace) {
  for (size_t len : {0, 1, 1280}) {
    Pair a, b;
    std::vector<uint8_t> payload(len, 0x5A);
    ScriptedStream out;
    ASSERT_TRUE(a.client.WriteRecord(out, RecordData, payload));
    std::vector<uint8_t> wire(SealedRecordLen(len));
    ASSERT_TRUE(b.client.SealRecord(wire, RecordData, payload));
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0], wire);

    std::vector<uint8_t> small(SealedRecordLen(len) - 1);
    EXPECT_FALSE(b.client.SealRecord(small, RecordData, payload));
    EXPECT_EQ(b.client.SendN, 1u);

    auto body_len = RecordBodyLen(wire);
    ASSERT_TRUE(body_len);
    ASSERT_EQ(*body_len, wire.size() - kRecordHeaderLen);
    auto rec = b.server.OpenRecord(std::span(wire).subspan(kRecordHeaderLen));
    ASSERT_TRUE(rec) << rec.error().text();
    EXPECT_EQ(rec->type, RecordData);
    EXPECT_EQ(std::vector<uint8_t>(rec->payload.begin(), rec->payload.end()), payload);
    EXPECT_EQ(rec->payload.data(), wire.data() + kRecordHeaderLen + 1);
    EXPECT_EQ(b.server.RecvN, 1u);
    auto again = b.server.OpenRecord(std::span(wire).subspan(kRecordHeaderLen));  // already opened in place
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrBadFrame));
  }
}

TEST(RecordTest, NonceFromCounter) {
  EXPECT_EQ(testing::ToHex(RecordNonce(0)), "000000000000000000000000");
  EXPECT_EQ(testing::ToHex(RecordNonce(1)), "000000000000000000000001");
  EXPECT_EQ(testing::ToHex(RecordNonce(0x0102030405060708)), "000000000102030405060708");
}

// The second record is sealed with counter 1: it opens only for a receiver
// that expects counter 1, and a bare AEAD with that nonce opens it too.
TEST(RecordTest, CountersAdvancePerRecord) {
  Pair p;
  ScriptedStream out;
  ASSERT_TRUE(p.client.WriteRecord(out, RecordData, std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(p.client.WriteRecord(out, RecordKeepalive, std::vector<uint8_t>{1}));
  EXPECT_EQ(p.client.SendN, 2u);
  std::vector<uint8_t> second = out.writes[1];
  auto aead = cipherAEAD::New(TestKey(1));
  std::span<uint8_t> sealed(second.data() + 4, second.size() - 4);
  auto n = aead->Open(RecordNonce(1), {}, sealed);
  ASSERT_TRUE(n);
  EXPECT_EQ(sealed[0], RecordKeepalive);
  out.Feed(out.Written());
  ASSERT_TRUE(p.server.ReadRecord(out));
  ASSERT_TRUE(p.server.ReadRecord(out));
  EXPECT_EQ(p.server.RecvN, 2u);
}

// Wire bytes for the read failures: a valid record sealed with counter 0.
std::vector<uint8_t> SealedRecord(uint8_t type, std::vector<uint8_t> payload, uint64_t counter = 0) {
  SessionKeys k = NewSessionKeys(TestKey(2), TestKey(9)).value();
  k.SendN = counter;
  ScriptedStream out;
  EXPECT_TRUE(k.WriteRecord(out, type, payload));
  return out.Written();
}

// An empty plaintext, which WriteRecord never makes: N = 16, the tag alone.
std::vector<uint8_t> EmptyPlaintextRecord() {
  auto aead = cipherAEAD::New(TestKey(2));
  std::vector<uint8_t> wire = {0, 0, 0, 16};
  wire.resize(20);
  EXPECT_TRUE(aead->Seal(RecordNonce(0), {}, std::span<uint8_t>(wire).subspan(4), 0));
  return wire;
}

TEST(RecordTest, ReadFailures) {
  const std::vector<uint8_t> good = SealedRecord(RecordData, {9, 9, 9});
  std::vector<uint8_t> tampered = good;
  tampered.back() ^= 0x80;
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::string want;
    const ErrorKind* kind;
    uint64_t recv_n;
    size_t left;  // input bytes not consumed
  };
  const Case cases[] = {
      {"empty stream", {}, "EOF", &kEOF, 0, 0},
      {"inside header", {0, 0}, "unexpected EOF", &kUnexpectedEOF, 0, 0},
      {"after header", {0, 0, 0, 20}, "EOF", &kEOF, 0, 0},
      {"inside body", std::vector<uint8_t>(good.begin(), good.end() - 1), "unexpected EOF", &kUnexpectedEOF, 0, 0},
      {"len 15", {0, 0, 0, 15, 1, 2}, "orlo: bad frame: len=15", &ErrBadFrame, 0, 2},
      {"len 65552", {0, 1, 0, 16, 1, 2}, "orlo: bad frame: len=65552", &ErrBadFrame, 0, 2},
      {"len 4G", {0xff, 0xff, 0xff, 0xff}, "orlo: bad frame: len=4294967295", &ErrBadFrame, 0, 0},
      {"tampered", tampered, "orlo: bad frame: decrypt: chacha20poly1305: message authentication failed", &ErrBadFrame,
       0, 0},
      {"empty plaintext", EmptyPlaintextRecord(), "orlo: bad frame", &ErrBadFrame, 1, 0},
  };
  for (const auto& c : cases) {
    SessionKeys k = NewSessionKeys(TestKey(9), TestKey(2)).value();
    ScriptedStream in;
    in.max_read = 3;
    in.Feed(c.input);
    auto rec = k.ReadRecord(in);
    ASSERT_FALSE(rec) << c.name;
    EXPECT_EQ(rec.error().text(), c.want) << c.name;
    EXPECT_TRUE(rec.error().Is(*c.kind)) << c.name;
    EXPECT_EQ(k.RecvN, c.recv_n) << c.name;
    EXPECT_EQ(in.input.size(), c.left) << c.name;
  }
}

TEST(RecordTest, OtherReadErrorPassesUnchanged) {
  SessionKeys k = NewSessionKeys(TestKey(9), TestKey(2)).value();
  ScriptedStream in;
  in.Feed(std::vector<uint8_t>{0, 0});
  in.read_error = Error::Msg("read tcp: connection reset by peer");
  auto rec = k.ReadRecord(in);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().text(), "read tcp: connection reset by peer");
}

// A replayed record fails and leaves RecvN alone, so the next genuine record
// still opens.
TEST(RecordTest, ReplayDoesNotDesynchronise) {
  Pair p;
  ScriptedStream out;
  ASSERT_TRUE(p.client.WriteRecord(out, RecordData, std::vector<uint8_t>{1}));
  ASSERT_TRUE(p.client.WriteRecord(out, RecordData, std::vector<uint8_t>{2}));
  ScriptedStream in;
  in.Feed(out.writes[0]);
  in.Feed(out.writes[0]);
  in.Feed(out.writes[1]);
  ASSERT_TRUE(p.server.ReadRecord(in));
  auto replay = p.server.ReadRecord(in);
  ASSERT_FALSE(replay);
  EXPECT_NE(replay.error().text().find("orlo: bad frame: decrypt: "), std::string::npos);
  EXPECT_EQ(p.server.RecvN, 1u);
  auto next = p.server.ReadRecord(in);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->payload, std::vector<uint8_t>{2});
}

// The two directions never share a key: a record that a side sealed itself
// does not open on its own receive side.
TEST(RecordTest, DirectionsDoNotShareKeys) {
  Pair p;
  ScriptedStream out;
  ASSERT_TRUE(p.client.WriteRecord(out, RecordData, std::vector<uint8_t>{1, 2}));
  out.Feed(out.writes[0]);
  auto own = p.client.ReadRecord(out);
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Is(ErrBadFrame));
  EXPECT_NE(own.error().text().find("decrypt"), std::string::npos);
}

TEST(RecordTest, WriteErrorAdvancesCounter) {
  Pair p;
  ScriptedStream out;
  out.write_error = Error::Msg("write tcp: broken pipe");
  auto st = p.client.WriteRecord(out, RecordData, std::vector<uint8_t>{1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write tcp: broken pipe");
  EXPECT_EQ(p.client.SendN, 1u);
}

// Keys filled in by hand, without NewSessionKeys, work on first use.
TEST(RecordTest, KeysSetByHand) {
  SessionKeys a, b;
  a.SendKey = TestKey(5);
  b.RecvKey = TestKey(5);
  ScriptedStream out;
  ASSERT_TRUE(a.WriteRecord(out, RecordData, std::vector<uint8_t>{7}));
  out.Feed(out.Written());
  auto rec = b.ReadRecord(out);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->payload, std::vector<uint8_t>{7});
}

// The reusable buffer is grown once, on the first record, to hold any
// record, so records of growing size never reallocate it.
TEST(RecordTest, ReadRecordIntoReusesBuffer) {
  Pair p;
  ScriptedStream out;
  const size_t sizes[] = {64, 1280, 65534, 0};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_TRUE(p.client.WriteRecord(out, RecordData, std::vector<uint8_t>(sizes[i], static_cast<uint8_t>(i))));
  }
  out.Feed(out.Written());
  std::vector<uint8_t> buf;
  const uint8_t* first_data = nullptr;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    auto view = p.server.ReadRecordInto(out, buf);
    ASSERT_TRUE(view) << view.error().text();
    ASSERT_EQ(view->payload.size(), sizes[i]);
    if (sizes[i] > 0) {
      EXPECT_EQ(view->payload[0], i);
    }
    if (i == 0) first_data = buf.data();
    EXPECT_EQ(buf.data(), first_data) << "buffer reallocated";
  }
}

// One writer and one reader on the same SessionKeys at once, as the
// session's pumps use it; ThreadSanitizer checks that the halves share
// nothing. With keys set by hand each half makes its own AEAD instance on
// first use, which must not race either.
TEST(RecordTest, ConcurrentWriterAndReader) {
  for (bool by_hand : {false, true}) {
    Pair p;
    if (by_hand) {
      p.client = SessionKeys();
      p.client.SendKey = TestKey(1);
      p.client.RecvKey = TestKey(2);
    }
    constexpr int kRecords = 200;
    ScriptedStream incoming;
    for (int i = 0; i < kRecords; ++i) {
      ASSERT_TRUE(p.server.WriteRecord(incoming, RecordData, std::vector<uint8_t>(64, static_cast<uint8_t>(i))));
    }
    incoming.Feed(incoming.Written());
    ScriptedStream outgoing;
    std::thread writer([&] {
      for (int i = 0; i < kRecords; ++i) {
        EXPECT_TRUE(p.client.WriteRecord(outgoing, RecordData, std::vector<uint8_t>(64)));
      }
    });
    std::vector<uint8_t> buf;
    for (int i = 0; i < kRecords; ++i) {
      auto rec = p.client.ReadRecordInto(incoming, buf);
      if (!rec) {
        ADD_FAILURE() << rec.error().text();
        break;  // still join the writer below
      }
      EXPECT_EQ(rec->payload[0], static_cast<uint8_t>(i));
    }
    writer.join();
    EXPECT_EQ(p.client.SendN, static_cast<uint64_t>(kRecords));
    EXPECT_EQ(p.client.RecvN, static_cast<uint64_t>(kRecords));
  }
}

}  // namespace
}  // namespace tavro::orlo
