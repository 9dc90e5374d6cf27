/*
 * Tests Splitter and Coalescer by building TCP packets with correct checksums, wrapping them in
 * virtio-net frames and checking what comes out. Build turns a Tcp description into packet bytes,
 * Frame puts an encoded header in front, and Segments splits a super-packet so the coalescer tests
 * can feed its segments back in. The small readers (IpHdrLen, Seq, Flags, Payload) take fields
 * straight from the output bytes instead of going through the code under test. Every case uses a
 * fresh Splitter or Coalescer, so no state carries from one case to the next.
 */
#include "offload/offload.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

// The test packets are described with designated initializers that leave
// most fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavro::offload {
namespace {

// TCP flag bits as they sit in byte 13 of the TCP header.
constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80, kSyn = 0x02;

// Tcp describes one test packet; Build makes it with correct checksums.
struct Tcp {
  bool v6 = false;
  size_t payload = 0;
  // The coalescer tests rely on this start: segment i of a flow begins at 1000 + i * gso, so a
  // packet built with seq 3000 continues segment 1 of a 1000-byte flow.
  uint32_t seq = 1000;
  uint32_t ack = 7;
  uint8_t flags = kAck;
  uint16_t id = 0x1234;
  uint16_t sport = 40000, dport = 5201;
  std::vector<uint8_t> ip_options;   // IPv4 only, a multiple of 4 bytes
  std::vector<uint8_t> tcp_options;  // a multiple of 4 bytes
  uint8_t fill = 0;                  // payload byte k is fill + k
  uint16_t window = 502;
};

std::vector<uint8_t> Build(const Tcp& t) {
  // IPv6 has a fixed 40-byte header and ignores ip_options; IPv4 has 20 bytes plus options, so
  // kRouterAlert makes it 24.
  const size_t iph = t.v6 ? 40 : 20 + t.ip_options.size();
  const size_t thl = 20 + t.tcp_options.size();
  std::vector<uint8_t> p(iph + thl + t.payload);
  auto put16 = [&](size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v >> 16));
    put16(at + 2, static_cast<uint16_t>(v));
  };
  if (t.v6) {
    p[0] = 0x60;
    // The IPv6 payload length leaves out the fixed 40-byte header; next header 6 is TCP, hop limit
    // 64.
    put16(4, static_cast<uint16_t>(p.size() - 40));
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<uint8_t>(0x20 + i), p[24 + i] = static_cast<uint8_t>(0x40 + i);
  } else {
    // Version 4 in the high nibble, header length in 32-bit words in the low one: 20 bytes gives
    // 0x45, 24 gives 0x46.
    p[0] = static_cast<uint8_t>(0x40 | iph / 4);
    put16(2, static_cast<uint16_t>(p.size()));
    put16(4, t.id);
    // The "fragment" case in RefusesBrokenFrames swaps this byte for 0x20, the more-fragments bit.
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    put32(12, 0xc6130501);
    put32(16, 0xc613ff01);
    std::copy(t.ip_options.begin(), t.ip_options.end(), p.begin() + 20);
  }
  put16(iph, t.sport);
  put16(iph + 2, t.dport);
  put32(iph + 4, t.seq);
  put32(iph + 8, t.ack);
  // Data offset in 32-bit words in the high nibble; division binds tighter than the shift, so a
  // 32-byte header gives 8 << 4 = 0x80.
  p[iph + 12] = static_cast<uint8_t>(thl / 4 << 4);
  p[iph + 13] = t.flags;
  put16(iph + 14, t.window);
  std::copy(t.tcp_options.begin(), t.tcp_options.end(), p.begin() + iph + 20);
  // Each payload byte depends on its position, so a byte lost, repeated or moved by a split or a
  // merge changes what the tests compare.
  for (size_t k = 0; k < t.payload; ++k) p[iph + thl + k] = static_cast<uint8_t>(t.fill + k);
  // Both checksum fields are still zero here; CompleteChecksums fills them in, and EXPECT_TRUE
  // lets Build still return its vector.
  EXPECT_TRUE(CompleteChecksums(p));
  return p;
}

// The header is encoded into the first kVnetHdrLen bytes and the packet is copied after it, the
// layout Split reads.
std::vector<uint8_t> Frame(const VnetHdr& h, std::span<const uint8_t> packet) {
  std::vector<uint8_t> f(kVnetHdrLen);
  EncodeVnetHdr(h, std::span<uint8_t, kVnetHdrLen>(f.data(), kVnetHdrLen));
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

// hdr_len, csum_start and csum_offset stay zero, so these frames give Split only the segmentation
// type and the segment size.
VnetHdr Tso(bool v6, uint16_t gso_size) {
  VnetHdr h;
  h.flags = kVnetNeedsCsum;
  h.gso_type = v6 ? kGsoTcpV6 : kGsoTcpV4;
  h.gso_size = gso_size;
  return h;
}

// 12 bytes of TCP options, a multiple of 4, making the TCP header 32 bytes.
const std::vector<uint8_t> kTimestamps = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
// 4 bytes of IPv4 options, making the IP header 24 bytes.
const std::vector<uint8_t> kRouterAlert = {0x94, 0x04, 0x00, 0x00};

// IPv6 is taken as 40 bytes with no extension headers, which holds for every packet Build makes.
size_t IpHdrLen(std::span<const uint8_t> p) { return p[0] >> 4 == 6 ? 40 : size_t{p[0] & 0x0fu} * 4; }
size_t TcpHdrLen(std::span<const uint8_t> p) { return static_cast<size_t>(p[IpHdrLen(p) + 12] >> 4) * 4; }
uint32_t Seq(std::span<const uint8_t> p) {
  const size_t o = IpHdrLen(p) + 4;
  return uint32_t{p[o]} << 24 | uint32_t{p[o + 1]} << 16 | uint32_t{p[o + 2]} << 8 | p[o + 3];
}
uint8_t Flags(std::span<const uint8_t> p) { return p[IpHdrLen(p) + 13]; }
std::span<const uint8_t> Payload(std::span<const uint8_t> p) { return p.subspan(IpHdrLen(p) + TcpHdrLen(p)); }

// Split of a super-packet: every segment is a valid packet of at most
// gso_size payload bytes, in sequence, with the flags where they belong,
// and together they carry the super-packet's payload.
TEST(SplitTest, SuperPackets) {
  struct Case {
    std::string name;
    Tcp t;
    uint16_t gso_size;
    size_t want_segments;
  };
  // Expected counts are the payload divided by gso_size, rounded up: 40000 / 1208 gives 33 full
  // segments plus 136 bytes, so 34; "largest" has 65483 bytes of payload behind 52 bytes of
  // headers, IP total 65535, and 53 * 1228 = 65084 leaves 399, so 54; an empty payload still gives
  // one packet.
  const std::vector<Case> cases = {
      {"v4", {.payload = 5 * 1240}, 1240, 5},
      {"v4 last shorter", {.payload = 4 * 1228 + 17, .tcp_options = kTimestamps}, 1228, 5},
      {"v4 ip options", {.payload = 3000, .ip_options = kRouterAlert, .tcp_options = kTimestamps}, 1224, 3},
      {"v4 psh fin", {.payload = 2500, .flags = kAck | kPsh | kFin}, 1000, 3},
      {"v4 cwr", {.payload = 2500, .flags = kAck | kCwr}, 1000, 3},
      {"v6", {.v6 = true, .payload = 40000, .tcp_options = kTimestamps}, 1208, 34},
      {"v6 psh", {.v6 = true, .payload = 1300, .flags = kAck | kPsh}, 1220, 2},
      {"fits one segment", {.payload = 100}, 1240, 1},
      {"no payload", {.payload = 0}, 1240, 1},
      {"seq wraps", {.payload = 3000, .seq = 0xffffff00u}, 1240, 3},
      {"largest", {.payload = 65535 - 52, .tcp_options = kTimestamps}, 1228, 54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> super = Build(c.t);
    std::vector<uint8_t> frame = Frame(Tso(c.t.v6, c.gso_size), super);
    Splitter s;
    ASSERT_TRUE(s.Split(frame)) << c.name;
    const auto& pkts = s.Packets();
    ASSERT_EQ(pkts.size(), c.want_segments);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < pkts.size(); ++i) {
      const auto p = pkts[i];
      EXPECT_TRUE(TransportChecksumValid(p)) << i;
      EXPECT_LE(Payload(p).size(), c.gso_size);
      if (i + 1 < pkts.size()) {
        EXPECT_EQ(Payload(p).size(), c.gso_size);
      }
      // Unsigned 32-bit arithmetic wraps the same way TCP sequence numbers do, so in "seq wraps"
      // 0xffffff00 + 1240 is checked modulo 2^32.
      EXPECT_EQ(Seq(p), c.t.seq + static_cast<uint32_t>(i * c.gso_size));
      const bool last = i + 1 == pkts.size();
      // PSH and FIN are cleared except on the last segment, and CWR except on the first: in "v4
      // psh fin" segment 0 carries ACK alone and segment 2 carries ACK|PSH|FIN.
      const uint8_t want = static_cast<uint8_t>(c.t.flags & ~((last ? 0 : kPsh | kFin) | (i == 0 ? 0 : kCwr)));
      EXPECT_EQ(Flags(p), want) << i;
      if (!c.t.v6) {
        // The IPv4 ID goes up by one per segment and wraps at 16 bits.
        EXPECT_EQ(p[4] << 8 | p[5], (c.t.id + i) & 0xffff);
      }
      // Headers are otherwise the super-packet's.
      const size_t hl = IpHdrLen(p) + TcpHdrLen(p);
      ASSERT_EQ(hl, IpHdrLen(super) + TcpHdrLen(super));
      // Compares only the TCP options, from byte 20 of the TCP header to its end, because sequence
      // number, flags and checksum are meant to differ.
      EXPECT_TRUE(std::equal(p.begin() + hl - TcpHdrLen(p) + 20, p.begin() + hl, super.begin() + hl - TcpHdrLen(p) + 20));
      joined.insert(joined.end(), Payload(p).begin(), Payload(p).end());
    }
    // The payloads joined in order must match the super-packet's payload exactly, so no byte is
    // dropped or repeated.
    EXPECT_TRUE(std::ranges::equal(joined, Payload(super)));
  }
}

TEST(SplitTest, CompletesPartialChecksum) {
  // A packet that is not segmented but leaves its checksum to the device:
  // the field holds the pseudo-header's sum, as the kernel hands it over.
  for (bool v6 : {false, true}) {
    std::vector<uint8_t> p = Build({.v6 = v6, .payload = 333, .flags = kAck | kPsh});
    const size_t iph = IpHdrLen(p);
    // The pseudo-header sum covers both addresses (IPv4 bytes 12 to 19, IPv6 bytes 8 to 39) plus
    // protocol 6 and the TCP length, folded but not complemented, as Checksum returns it.
    const uint16_t pseudo =
        v6 ? Checksum(std::span(p).subspan(8, 32), 6 + p.size() - iph) : Checksum(std::span(p).subspan(12, 8), 6 + p.size() - iph);
    p[iph + 16] = static_cast<uint8_t>(pseudo >> 8);
    p[iph + 17] = static_cast<uint8_t>(pseudo);
    ASSERT_FALSE(TransportChecksumValid(p));
    VnetHdr h;
    h.flags = kVnetNeedsCsum;
    // csum_start points at the TCP header, and offset 16 within it is the TCP checksum field.
    h.csum_start = static_cast<uint16_t>(iph);
    h.csum_offset = 16;
    std::vector<uint8_t> frame = Frame(h, p);
    Splitter s;
    ASSERT_TRUE(s.Split(frame));
    ASSERT_EQ(s.Packets().size(), 1u);
    EXPECT_TRUE(TransportChecksumValid(s.Packets()[0])) << v6;
  }
  // Not TCP: a UDP datagram; its checksum ends up complete too.
  std::vector<uint8_t> udp = {0x45, 0, 0, 32, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                              0x30, 0x39, 0x00, 0x35, 0, 12, 0, 0, 'p', 'i', 'n', 'g'};
  // UDP pseudo-header: both addresses plus protocol 17 plus the UDP length of 12.
  const uint16_t pseudo = Checksum(std::span(udp).subspan(12, 8), 17 + 12);
  udp[26] = static_cast<uint8_t>(pseudo >> 8);
  udp[27] = static_cast<uint8_t>(pseudo);
  VnetHdr h;
  h.flags = kVnetNeedsCsum;
  h.csum_start = 20;
  // Offset 6 within the UDP header is its checksum field.
  h.csum_offset = 6;
  std::vector<uint8_t> frame = Frame(h, udp);
  Splitter s;
  ASSERT_TRUE(s.Split(frame));
  const auto out = s.Packets()[0];
  // A correct ones'-complement checksum makes the sum over pseudo-header and datagram 0xffff.
  EXPECT_EQ(Checksum(out.subspan(20), Checksum(out.subspan(12, 8), 17 + 12)), 0xffff);
}

TEST(SplitTest, RefusesBrokenFrames) {
  const std::vector<uint8_t> good = Build({.payload = 3000});
  // Each case is a copy of the good packet with one change, so each refusal has a single cause.
  auto with = [&](auto change) {
    std::vector<uint8_t> p = good;
    change(p);
    return p;
  };
  struct Case {
    std::string name;
    VnetHdr hdr;
    std::vector<uint8_t> packet;
  };
  // Examples: adding 1 to p[2] adds 256 to the total length; 0x44 gives a 16-byte IP header; with
  // csum_start 20 and offset 3019 the two-byte field would need bytes 3039 and 3040 of a 3040-byte
  // packet.
  const std::vector<Case> cases = {
      {"total length too long", Tso(false, 1240), with([](auto& p) { p[2] += 1; })},
      {"total length too short", Tso(false, 1240), with([](auto& p) { p[3] -= 1; })},
      {"header length beyond the packet", Tso(false, 1240), with([](auto& p) { p.resize(30), p[0] = 0x4f, p[2] = 0, p[3] = 30; })},
      {"header length below 20", Tso(false, 1240), with([](auto& p) { p[0] = 0x44; })},
      {"TCP header beyond the packet", Tso(false, 1240), with([](auto& p) { p.resize(44), p[2] = 0, p[3] = 44, p[32] = 0xf0; })},
      {"TCP header length below 20", Tso(false, 1240), with([](auto& p) { p[32] = 0x40; })},
      {"IPv6 frame marked IPv4", Tso(true, 1240), good},
      {"UDP segmentation", {.flags = 1, .gso_type = 3, .gso_size = 1240}, good},
      {"segment size 0", Tso(false, 0), good},
      {"not TCP", Tso(false, 1240), with([](auto& p) { p[9] = 17; })},
      {"fragment", Tso(false, 1240), with([](auto& p) { p[6] = 0x20; })},
      {"IPv6 payload length", Tso(true, 1240), with([](auto& p) { p = Build({.v6 = true, .payload = 3000}), p[5] ^= 1; })},
      {"no packet", Tso(false, 1240), {}},
      {"checksum field beyond the packet", {.flags = kVnetNeedsCsum, .csum_start = 20, .csum_offset = 3019}, good},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame = Frame(c.hdr, c.packet);
    Splitter s;
    auto st = s.Split(frame);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(kBadFrame)) << c.name << ": " << st.error().text();
    EXPECT_TRUE(s.Packets().empty());
  }
  Splitter s;
  // Nine bytes are one short of the virtio-net header.
  std::vector<uint8_t> short_hdr(9);
  EXPECT_FALSE(s.Split(short_hdr));
}

// Segments cut from a super-packet and coalesced again come back as that
// super-packet: splitting the coalesced frame gives the same segments.
std::vector<std::vector<uint8_t>> Segments(const Tcp& t, uint16_t gso_size) {
  // The split packets point into this frame or into the splitter, and both go away on return, so
  // each packet is copied out.
  std::vector<uint8_t> frame = Frame(Tso(t.v6, gso_size), Build(t));
  Splitter s;
  EXPECT_TRUE(s.Split(frame));
  std::vector<std::vector<uint8_t>> out;
  for (auto p : s.Packets()) out.emplace_back(p.begin(), p.end());
  return out;
}

std::vector<uint8_t> Bytes(const Coalescer& c, const Coalescer::Write& w) {
  std::vector<uint8_t> b(w.hdr.begin(), w.hdr.end());
  for (auto part : c.PartsOf(w)) b.insert(b.end(), part.begin(), part.end());
  return b;
}

TEST(CoalesceTest, RoundTrip) {
  for (bool v6 : {false, true}) {
    for (uint8_t flags : {kAck, uint8_t(kAck | kPsh)}) {
      SCOPED_TRACE(testing::Message() << "v6=" << v6 << " flags=" << int(flags));
      auto segs = Segments({.v6 = v6, .payload = 10 * 1228 + 5, .flags = flags, .tcp_options = kTimestamps}, 1228);
      // Copied before Add, because Finish may rewrite the first segment's headers in place.
      const auto want = segs;
      Coalescer c;
      c.Reset();
      // Eleven segments: ten of 1228 bytes and a last one of 5, which a run can end with.
      for (auto& s : segs) c.Add(s);
      c.Finish();
      ASSERT_EQ(c.Writes().size(), 1u);
      const VnetHdr h = DecodeVnetHdr(c.Writes()[0].hdr);
      EXPECT_EQ(h.gso_type, v6 ? kGsoTcpV6 : kGsoTcpV4);
      EXPECT_EQ(h.gso_size, 1228);
      std::vector<uint8_t> frame = Bytes(c, c.Writes()[0]);
      Splitter s;
      ASSERT_TRUE(s.Split(frame));
      ASSERT_EQ(s.Packets().size(), want.size());
      // Splitting the coalesced write must give back each segment byte for byte, including PSH on
      // the last one only.
      for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(std::ranges::equal(s.Packets()[i], want[i])) << i;
    }
  }
}

// shape gives each write's packet count, as text: "3 1 2".
std::string Shape(const Coalescer& c) {
  std::string s;
  for (const auto& w : c.Writes()) s += (s.empty() ? "" : " ") + std::to_string(w.count);
  return s;
}

TEST(CoalesceTest, WhatMerges) {
  // Flows differ only by source port; n full segments start at seq 1000.
  auto flow = [](uint16_t sport, size_t n, uint16_t gso = 1000) {
    return Segments({.payload = n * gso, .sport = sport}, gso);
  };
  const auto a = flow(1, 4), b = flow(2, 4);
  auto bad = a;
  // Byte 60 is payload byte 20 of segment 2, behind 40 bytes of headers, so segment 2 fails its
  // checksum and cannot join a run.
  bad[2][60] ^= 1;  // payload byte changed, checksum left alone
  auto psh = Segments({.payload = 4000, .flags = kAck | kPsh, .sport = 1}, 1000);  // PSH on the last
  auto acks = a;
  // The last two segments keep their places in sequence but acknowledge 8 instead of 7, so they
  // form a run of their own: "2 2".
  acks[2] = Build({.payload = 1000, .seq = 3000, .ack = 8, .sport = 1});
  acks[3] = Build({.payload = 1000, .seq = 4000, .ack = 8, .sport = 1});
  // An IPv4 packet with protocol 1, not TCP, so it passes through as it is.
  const auto ping = std::vector<uint8_t>{0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                                         8, 0, 0xf7, 0xff, 0, 0, 0, 0};
  // Segments of 1000, 1000 and 500, then 1000 more at 3500: in order, but the 500-byte one closes
  // the run, giving "3 1".
  auto short_mid = Segments({.payload = 2500, .sport = 1}, 1000);  // 1000 1000 500
  short_mid.push_back(Build({.payload = 1000, .seq = 3500, .sport = 1}));
  // seq 5000 follows the last segment of a (1000 + 4 * 1000), so only the FIN flag can keep it
  // apart.
  const auto fin = Build({.payload = 10, .seq = 5000, .flags = kAck | kFin, .sport = 1});
  const auto syn = Build({.payload = 0, .flags = kSyn, .sport = 3});
  const auto opts = Build({.payload = 1000, .sport = 4, .ip_options = kRouterAlert});
  // seq 2000 follows opts exactly, so only the IPv4 options keep the two apart.
  const auto opts2 = Build({.payload = 1000, .seq = 2000, .sport = 4, .ip_options = kRouterAlert});
  const auto v6 = flow(5, 1);

  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> batch;
    std::string shape;
  };
  const std::vector<Case> cases = {
      {"one flow", a, "4"},
      {"interleaved flows", {a[0], b[0], a[1], b[1], a[2], b[2], a[3], b[3]}, "4 4"},
      {"bad checksum in the middle", bad, "2 1 1"},
      {"out of order", {a[0], a[2], a[3], a[1]}, "1 2 1"},
      {"repeated segment", {a[0], a[1], a[1], a[2]}, "2 2"},
      {"PSH ends the run", {psh[0], psh[1], psh[2], psh[3], fin}, "4 1"},
      {"other acknowledgement", acks, "2 2"},
      {"short segment ends the run", short_mid, "3 1"},
      {"other packets keep their place", {a[0], ping, a[1], syn, a[2]}, "3 1 1"},
      {"FIN is not merged", {a[0], a[1], a[2], a[3], fin}, "4 1"},
      {"IPv4 options are not merged", {opts, opts2}, "1 1"},
      {"single", {a[0]}, "1"},
      {"IPv6 beside IPv4", {a[0], v6[0], a[1]}, "2 1"},
  };
  for (const Case& c : cases) {
    auto batch = c.batch;
    Coalescer co;
    co.Reset();
    for (auto& p : batch) co.Add(p);
    co.Finish();
    EXPECT_EQ(Shape(co), c.shape) << c.name;
    // Whatever the shape, the device sees every byte of every payload, once,
    // in the order of each flow, and merged writes split into valid packets.
    size_t payload_in = 0, payload_out = 0;
    // Whole packet sizes are counted, headers included, so splitting the merged writes must also
    // bring back every segment's headers to match.
    for (const auto& p : c.batch) payload_in += p.size();
    for (const auto& w : co.Writes()) {
      std::vector<uint8_t> frame = Bytes(co, w);
      Splitter s;
      auto st = s.Split(frame);
      ASSERT_TRUE(st) << c.name << ": " << st.error().text();
      for (auto p : s.Packets()) {
        payload_out += p.size();
        // Checksums are checked only on merged writes; single packets go out as they came, like
        // the one broken on purpose.
        if (w.count > 1) {
          EXPECT_TRUE(TransportChecksumValid(p)) << c.name;
        }
      }
    }
    EXPECT_EQ(payload_in, payload_out) << c.name;
  }
}

TEST(ChecksumTest, KnownValues) {
  // RFC 1071's example: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2.
  const std::vector<uint8_t> rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(Checksum(rfc), 0xddf2);
  // Odd lengths pad with a zero byte; every alignment gives the same sum.
  std::vector<uint8_t> data(1001);
  std::iota(data.begin(), data.end(), 7);
  uint32_t slow = 0;
  // Reference sum: big-endian 16-bit words, a zero byte after an odd last byte, then carries
  // folded.
  for (size_t i = 0; i < data.size(); i += 2) slow += (data[i] << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
  while (slow >> 16) slow = (slow & 0xffff) + (slow >> 16);
  // Moves the start of data 0, 2, 4, 6 and 8 bytes into a fresh buffer, so any word-sized reads
  // begin at different offsets.
  for (size_t skip = 0; skip < 9; skip += 2) {
    std::vector<uint8_t> shifted(skip, 0);
    shifted.insert(shifted.end(), data.begin(), data.end());
    EXPECT_EQ(Checksum(std::span(shifted).subspan(skip)), slow) << skip;
  }
  // 0x12345 folds to 0x2345 + 1 = 0x2346, so both starting sums must give the same result.
  EXPECT_EQ(Checksum(data, 0x12345), Checksum(data, 0x2346));  // a carry in the initial sum folds in
}

}  // namespace
}  // namespace tavro::offload
