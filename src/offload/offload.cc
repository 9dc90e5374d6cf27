#include "offload/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace tavro::offload {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpUrg = 0x20;
constexpr uint8_t kTcpCwr = 0x80;
constexpr size_t kTcpCsumOffset = 16;
constexpr size_t kMaxIPv4Len = 65535;
// kMaxMerge bounds the segments of one merged packet, as the kernel's own
// receive offload does.
constexpr uint32_t kMaxMerge = 64;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

Error Bad(std::string_view why) { return Error::Wrapped(fmt::format("{}: {}", kBadFrame.text, why), Error::From(kBadFrame)); }

// TcpPacket is what the checks need of an IPv4 or IPv6 TCP packet.
struct TcpPacket {
  bool v6 = false;
  size_t iph = 0;      // IP header length
  size_t thl = 0;      // TCP header length
  size_t payload = 0;  // TCP payload length
  uint32_t seq = 0;
  uint8_t flags = 0;
  bool fragment = false;  // IPv4 fragment (never merged)
  bool options = false;   // IPv4 options (never merged)
};

// parseTCP reads the IP and TCP headers of a whole packet whose IP length
// field matches its size. It fails for anything else.
Result<TcpPacket> parseTCP(std::span<const uint8_t> p) {
  TcpPacket t;
  if (p.empty()) return Fail(Bad("empty packet"));
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return Fail(Bad("short IPv4 header"));
    t.iph = size_t{p[0] & 0x0fu} * 4;
    if (t.iph < 20 || t.iph > p.size()) return Fail(Bad("IPv4 header length"));
    if (Get16(&p[2]) != p.size()) return Fail(Bad("IPv4 total length"));
    if (p[9] != kProtoTCP) return Fail(Bad("not TCP"));
    t.fragment = (Get16(&p[6]) & 0x3fff) != 0;
    t.options = t.iph != 20;
  } else if (version == 6) {
    if (p.size() < 40) return Fail(Bad("short IPv6 header"));
    t.v6 = true;
    t.iph = 40;
    if (size_t{Get16(&p[4])} + 40 != p.size()) return Fail(Bad("IPv6 payload length"));
    if (p[6] != kProtoTCP) return Fail(Bad("not TCP"));
  } else {
    return Fail(Bad("not IP"));
  }
  if (p.size() < t.iph + 20) return Fail(Bad("short TCP header"));
  t.thl = static_cast<size_t>(p[t.iph + 12] >> 4) * 4;
  if (t.thl < 20 || t.iph + t.thl > p.size()) return Fail(Bad("TCP header length"));
  t.payload = p.size() - t.iph - t.thl;
  t.seq = Get32(&p[t.iph + 4]);
  t.flags = p[t.iph + 13];
  return t;
}

// pseudoSum is the partial sum of the TCP pseudo-header of p for a TCP
// segment of tcp_len bytes.
uint32_t pseudoSum(std::span<const uint8_t> p, bool v6, size_t tcp_len) {
  const uint32_t addrs = v6 ? Checksum(p.subspan(8, 32)) : Checksum(p.subspan(12, 8));
  return addrs + kProtoTCP + static_cast<uint32_t>(tcp_len);
}

// finishTCPChecksum stores the full TCP checksum of a packet.
void finishTCPChecksum(std::span<uint8_t> p, bool v6, size_t iph) {
  uint8_t* field = &p[iph + kTcpCsumOffset];
  Put16(field, 0);
  const std::span<const uint8_t> tcp = p.subspan(iph);
  Put16(field, static_cast<uint16_t>(~Checksum(tcp, pseudoSum(p, v6, tcp.size()))));
}

void finishIPv4Checksum(std::span<uint8_t> p, size_t iph) {
  Put16(&p[10], 0);
  Put16(&p[10], static_cast<uint16_t>(~Checksum(p.first(iph))));
}

}  // namespace

VnetHdr DecodeVnetHdr(std::span<const uint8_t, kVnetHdrLen> b) {
  VnetHdr h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.hdr_len, &b[2], 2);
  std::memcpy(&h.gso_size, &b[4], 2);
  std::memcpy(&h.csum_start, &b[6], 2);
  std::memcpy(&h.csum_offset, &b[8], 2);
  return h;
}

void EncodeVnetHdr(const VnetHdr& h, std::span<uint8_t, kVnetHdrLen> b) {
  b[0] = h.flags;
  b[1] = h.gso_type;
  std::memcpy(&b[2], &h.hdr_len, 2);
  std::memcpy(&b[4], &h.gso_size, 2);
  std::memcpy(&b[6], &h.csum_start, 2);
  std::memcpy(&b[8], &h.csum_offset, 2);
}

uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial) {
  // Sums native-order 32-bit words into 64 bits; one's complement sums are
  // byte-order independent up to a final swap.
  uint64_t acc = 0;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += (w & 0xffffffffu) + (w >> 32);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);  // the missing bytes count as zero, as the tail rule says
    acc += (w & 0xffffffffu) + (w >> 32);
  }
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  uint16_t sum = static_cast<uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) sum = static_cast<uint16_t>(sum >> 8 | sum << 8);
  uint32_t total = uint32_t{sum} + (initial & 0xffff) + (initial >> 16);
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return static_cast<uint16_t>(total);
}

bool TransportChecksumValid(std::span<const uint8_t> packet) {
  auto t = parseTCP(packet);
  if (!t) return false;
  if (!t->v6 && Checksum(packet.first(t->iph)) != 0xffff) return false;
  const std::span<const uint8_t> tcp = packet.subspan(t->iph);
  return Checksum(tcp, pseudoSum(packet, t->v6, tcp.size())) == 0xffff;
}

bool CompleteChecksums(std::span<uint8_t> packet) {
  auto t = parseTCP(packet);
  if (!t) return false;
  if (!t->v6) finishIPv4Checksum(packet, t->iph);
  finishTCPChecksum(packet, t->v6, t->iph);
  return true;
}

void Splitter::Clear() {
  used_ = 0;
  pieces_.clear();
  packets_.clear();
}

Status Splitter::Split(std::span<uint8_t> frame) {
  if (frame.size() < kVnetHdrLen) return Fail(Bad("short virtio-net header"));
  const VnetHdr hdr = DecodeVnetHdr(frame.first<kVnetHdrLen>());
  const std::span<uint8_t> pkt = frame.subspan(kVnetHdrLen);
  const uint8_t gso = hdr.gso_type & ~kGsoEcn;

  if (gso == kGsoNone) {
    if (hdr.flags & kVnetNeedsCsum) {
      const size_t start = hdr.csum_start;
      const size_t field = start + hdr.csum_offset;
      if (start >= pkt.size() || field + 2 > pkt.size()) return Fail(Bad("checksum offset"));
      // The field holds the pseudo-header's sum; the rest is ours to add.
      uint16_t sum = static_cast<uint16_t>(~Checksum(pkt.subspan(start)));
      Put16(&pkt[field], sum == 0 ? 0xffff : sum);
    }
    if (!pkt.empty()) {
      pieces_.push_back({pkt.data(), 0, pkt.size()});
      packets_.push_back(pkt);
    }
    return {};
  }
  if (gso != kGsoTcpV4 && gso != kGsoTcpV6) return Fail(Bad(fmt::format("segmentation type {}", hdr.gso_type)));
  auto t = parseTCP(pkt);
  if (!t) return Fail(t.error());
  if (t->v6 != (gso == kGsoTcpV6)) return Fail(Bad("segmentation type does not match the IP version"));
  if (t->fragment) return Fail(Bad("IPv4 fragment"));
  if (hdr.gso_size == 0) return Fail(Bad("segment size 0"));

  const size_t hlen = t->iph + t->thl;
  const size_t gso_size = hdr.gso_size;
  const size_t nseg = t->payload == 0 ? 1 : (t->payload + gso_size - 1) / gso_size;
  const size_t need = nseg * hlen + t->payload;
  if (buf_.size() < used_ + need) {
    const uint8_t* old = buf_.data();
    buf_.resize(std::max(used_ + need, 2 * buf_.size()));
    if (buf_.data() != old) {
      for (size_t i = 0; i < pieces_.size(); ++i) {
        if (pieces_[i].frame == nullptr) packets_[i] = std::span(buf_.data() + pieces_[i].offset, pieces_[i].len);
      }
    }
  }
  const uint16_t id = Get16(&pkt[4]);
  for (size_t i = 0; i < nseg; ++i) {
    const size_t off = i * gso_size;
    const size_t len = std::min(gso_size, t->payload - off);
    uint8_t* out = buf_.data() + used_;
    std::memcpy(out, pkt.data(), hlen);
    std::memcpy(out + hlen, pkt.data() + hlen + off, len);
    std::span<uint8_t> seg(out, hlen + len);
    if (t->v6) {
      Put16(&seg[4], static_cast<uint16_t>(t->thl + len));
    } else {
      Put16(&seg[2], static_cast<uint16_t>(hlen + len));
      Put16(&seg[4], static_cast<uint16_t>(id + i));
      finishIPv4Checksum(seg, t->iph);
    }
    uint8_t* tcp = out + t->iph;
    Put32(tcp + 4, t->seq + static_cast<uint32_t>(off));
    if (i + 1 < nseg) tcp[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (i > 0) tcp[13] &= static_cast<uint8_t>(~kTcpCwr);
    finishTCPChecksum(seg, t->v6, t->iph);
    pieces_.push_back({nullptr, used_, seg.size()});
    packets_.push_back(seg);
    used_ += seg.size();
  }
  return {};
}

void Coalescer::Reset() {
  writes_.clear();
  parts_.clear();
  heads_.clear();
  added_.clear();
}

namespace {

// sameFlow: both IPv4 or both IPv6, same addresses and ports.
bool sameFlow(std::span<const uint8_t> a, const TcpPacket& ta, std::span<const uint8_t> b, const TcpPacket& tb) {
  if (ta.v6 != tb.v6) return false;
  const bool addrs = ta.v6 ? std::memcmp(&a[8], &b[8], 32) == 0 : std::memcmp(&a[12], &b[12], 8) == 0;
  return addrs && std::memcmp(&a[ta.iph], &b[tb.iph], 4) == 0;
}

// mergeable: b may follow a's segments in one super-packet, apart from the
// sequence and size checks: every header field that the merged packet keeps
// from its first segment is equal.
bool mergeable(std::span<const uint8_t> a, const TcpPacket& ta, std::span<const uint8_t> b, const TcpPacket& tb) {
  if (ta.thl != tb.thl) return false;
  if (ta.v6) {
    if (std::memcmp(&a[0], &b[0], 4) != 0 || a[7] != b[7]) return false;  // class, flow label, hop limit
  } else {
    if (a[1] != b[1] || a[8] != b[8] || (a[6] & 0x40) != (b[6] & 0x40)) return false;  // TOS, TTL, DF
  }
  const uint8_t* x = &a[ta.iph];
  const uint8_t* y = &b[tb.iph];
  return std::memcmp(x + 8, y + 8, 4) == 0                        // acknowledgement
         && (x[13] & ~kTcpPsh) == (y[13] & ~kTcpPsh)              // flags apart from PSH
         && std::memcmp(x + 14, y + 14, 2) == 0                   // window
         && std::memcmp(x + 20, y + 20, ta.thl - 20) == 0;        // options
}

}  // namespace

void Coalescer::Add(std::span<uint8_t> packet) {
  if (packet.empty()) return;  // nothing to write
  auto t = parseTCP(packet);
  if (t) {
    // The open write of this flow, if any: the packet joins it, or closes
    // it so that the flow's order holds.
    for (size_t i = writes_.size(); i-- > 0;) {
      Write& w = writes_[i];
      if (!w.open) continue;
      const std::span<uint8_t> head = heads_[i];
      const TcpPacket th = *parseTCP(head);
      if (!sameFlow(head, th, packet, *t)) continue;
      const bool fits = !t->fragment && !t->options && t->payload > 0 && t->payload <= w.gso_size &&
                        (t->flags & (kTcpFin | kTcpSyn | kTcpRst | kTcpUrg | kTcpCwr)) == 0 &&
                        t->seq == th.seq + w.payload && w.hdr_len + w.payload + t->payload <= kMaxIPv4Len &&
                        mergeable(head, th, packet, *t) && TransportChecksumValid(packet);
      if (!fits) {
        w.open = false;
        break;
      }
      added_.push_back({static_cast<uint32_t>(i), packet.subspan(t->iph + t->thl)});
      ++w.count;
      w.payload += static_cast<uint32_t>(t->payload);
      if (t->flags & kTcpPsh) w.psh = true;
      if (t->payload < w.gso_size || w.psh || w.count >= kMaxMerge) w.open = false;
      return;
    }
  }
  Write w;
  w.count = 1;
  if (t) {
    w.payload = static_cast<uint32_t>(t->payload);
    w.gso_size = static_cast<uint16_t>(std::min<size_t>(t->payload, 0xffff));
    w.hdr_len = static_cast<uint16_t>(t->iph + t->thl);
    w.open = !t->fragment && !t->options && t->payload > 0 &&
             (t->flags & (kTcpFin | kTcpSyn | kTcpRst | kTcpUrg | kTcpCwr | kTcpPsh)) == 0 &&
             TransportChecksumValid(packet);
  }
  added_.push_back({static_cast<uint32_t>(writes_.size()), packet});
  heads_.push_back(packet);
  writes_.push_back(w);
}

void Coalescer::Finish() {
  // Each write's parts side by side, in the order they were added.
  uint32_t next = 0;
  for (Write& w : writes_) {
    w.first = next;
    next += w.count;
    w.count = 0;
  }
  parts_.resize(next);
  for (const Added& a : added_) {
    Write& w = writes_[a.write];
    parts_[w.first + w.count++] = a.part;
  }
  for (size_t i = 0; i < writes_.size(); ++i) {
    Write& w = writes_[i];
    w.open = false;
    if (w.count < 2) continue;
    const std::span<uint8_t> head = heads_[i];
    const bool v6 = head[0] >> 4 == 6;
    const size_t iph = v6 ? 40 : 20;
    const size_t total = size_t{w.hdr_len} + w.payload;
    if (v6) {
      Put16(&head[4], static_cast<uint16_t>(total - 40));
    } else {
      Put16(&head[2], static_cast<uint16_t>(total));
      finishIPv4Checksum(head, iph);
    }
    if (w.psh) head[iph + 13] |= kTcpPsh;
    // The device completes the checksum from the pseudo-header's sum.
    Put16(&head[iph + kTcpCsumOffset], Checksum({}, pseudoSum(head, v6, total - iph)));
    VnetHdr h;
    h.flags = kVnetNeedsCsum;
    h.gso_type = v6 ? kGsoTcpV6 : kGsoTcpV4;
    h.hdr_len = w.hdr_len;
    h.gso_size = w.gso_size;
    h.csum_start = static_cast<uint16_t>(iph);
    h.csum_offset = kTcpCsumOffset;
    EncodeVnetHdr(h, w.hdr);
  }
}

}  // namespace tavro::offload
