// Per-packet cost of the Linux TUN device, inside a namespace of its own
// (root only): a write of an ICMP echo request to the device's own address
// and the read of the kernel's reply, and the zero-wait Pending check.
#include <benchmark/benchmark.h>

#include "clientnet/testing/netns.h"
#include "clienttun/device.h"

namespace tavro::clienttun {
namespace {

using Packet = std::vector<uint8_t>;

uint16_t Checksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// EchoRequest builds a ping from 10.9.0.7 to 10.9.0.2 with `payload_len`
// bytes of data.
Packet EchoRequest(size_t payload_len) {
  Packet p(28 + payload_len, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8), p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64, p[9] = 1;
  const uint8_t src[] = {10, 9, 0, 7}, dst[] = {10, 9, 0, 2};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  uint16_t sum = Checksum(std::span(p).first(20));
  p[10] = static_cast<uint8_t>(sum >> 8), p[11] = static_cast<uint8_t>(sum);
  p[20] = 8;
  sum = Checksum(std::span(p).subspan(20));
  p[22] = static_cast<uint8_t>(sum >> 8), p[23] = static_cast<uint8_t>(sum);
  return p;
}

struct Bench {
  std::unique_ptr<clientnet::testing::Netns> ns;
  std::unique_ptr<Device> dev;
};

Bench* Setup(benchmark::State& state) {
  // Destroyed at exit: the device closes, then the namespace goes.
  static Bench instance = [] {
    Bench made;
    Bench* b = &made;
    if (!clientnet::testing::NetnsUnavailable().empty()) return made;
    auto ns = clientnet::testing::Netns::Create("bench");
    if (!ns) return made;
    b->ns = std::move(*ns);
    (void)b->ns->RunIn([&] {
      auto dev = OpenDevice("tvhn-tun", "10.9.0.2/24");
      if (dev) b->dev = std::move(*dev);
    });
    return made;
  }();
  if (instance.dev == nullptr) state.SkipWithError("needs root and network namespaces");
  return &instance;
}

void BM_EchoRoundTrip(benchmark::State& state) {
  Bench* b = Setup(state);
  if (b->dev == nullptr) return;
  const Packet request = EchoRequest(static_cast<size_t>(state.range(0)));
  Packet buf(2048);
  for (auto _ : state) {
    (void)b->dev->Write(request);
    auto n = b->dev->Read(buf);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size() * 2));
}
BENCHMARK(BM_EchoRoundTrip)->Arg(56)->Arg(1252);

void BM_Pending(benchmark::State& state) {
  Bench* b = Setup(state);
  if (b->dev == nullptr) return;
  for (auto _ : state) benchmark::DoNotOptimize(b->dev->Pending());
}
BENCHMARK(BM_Pending);

}  // namespace
}  // namespace tavro::clienttun

BENCHMARK_MAIN();
