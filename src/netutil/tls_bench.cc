// TLS 1.3 over loopback, one direction: the client writes 16 KiB runs (what
// the coalescing writer hands over) and a server thread reads them. Once
// per suite the client may offer, so the suites' cost per byte through the
// whole connection (record layer, BIO queues, socket) can be compared.
// Reports bytes per second and the process's CPU time per GB.
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "netutil/tcp_conn.h"
#include "netutil/tls_cert.h"
#include "netutil/tls_conn.h"

namespace tavro::netutil {
namespace {

constexpr size_t kRun = 16384;
constexpr int kRunsPerIteration = 4096;  // 64 MiB

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_TlsLoopback(benchmark::State& state, const char* suite) {
  CertRequest req;
  req.common_name = "localhost";
  req.hosts = {"localhost"};
  auto cert = GenerateCertificate(req);
  auto listener = ListenTCP("127.0.0.1:0");
  if (!cert || !listener) return state.SkipWithError("setup");
  auto ctx = TlsServerContext::Create({cert->cert_pem, cert->key_pem, {}});
  if (!ctx) return state.SkipWithError("server context");
  const auto soon = [] { return Clock::now() + std::chrono::seconds(10); };
  std::thread server([&] {
    auto tcp = (*listener)->Accept();
    if (!tcp) return;
    auto tls = TlsServer(std::move(*tcp), **ctx, soon());
    if (!tls) return;
    std::vector<uint8_t> buf(65536);
    while ((*tls)->Read(buf)) {
    }
  });
  TlsClientConfig config;
  config.server_name = "localhost";
  config.insecure_skip_verify = true;
  config.cipher_suites = suite;
  Result<std::unique_ptr<TlsConn>> conn = FailMsg("dial");
  if (auto tcp = DialTCP((*listener)->Address(), soon())) conn = TlsClient(std::move(*tcp), config, soon());
  if (!conn) {
    (*listener)->Close();
    server.join();
    return state.SkipWithError(conn.error().text().c_str());
  }
  std::vector<uint8_t> run(kRun, 0x45);
  const double cpu0 = CpuSeconds();
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRunsPerIteration; i++) {
      if (!(*conn)->Write(run)) return state.SkipWithError("write");
      bytes += kRun;
    }
  }
  const double cpu = CpuSeconds() - cpu0;
  (void)(*conn)->Close();
  server.join();
  (*listener)->Close();
  state.SetBytesProcessed(bytes);
  state.counters["cpu_s_per_GB_both_ends"] = cpu / (double(bytes) / 1e9);
}

BENCHMARK_CAPTURE(BM_TlsLoopback, aes128gcm, "TLS_AES_128_GCM_SHA256")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsLoopback, aes256gcm, "TLS_AES_256_GCM_SHA384")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsLoopback, chacha20, "TLS_CHACHA20_POLY1305_SHA256")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro::netutil

BENCHMARK_MAIN();
