// Records of 1280 bytes (a full tunnel MTU packet) through a live session
// to the reference server in echo mode, in its own process, and back.
// Reports packets and bytes per second one way, and the CPU time each side
// spends per GB of payload carried one way.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "client/session.h"
#include "clientcfg/bundle.h"

extern char** environ;

namespace tavro::client {
namespace {

constexpr size_t kPacket = 1280;
constexpr int kBatch = 20000;  // packets per iteration

// EchoServer runs tavro-server --echo and reads its credential.
struct EchoServer {
  pid_t pid = -1;
  clientcfg::Bundle bundle;

  bool Start() {
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* argv[] = {TAVRO_SERVER_PATH, "--echo", "--listen", "127.0.0.1:0", "--host", "127.0.0.1", nullptr};
    int rc = posix_spawn(&pid, TAVRO_SERVER_PATH, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) return false;
    FILE* f = fdopen(out[0], "r");
    char line[4096];
    bool next_is_json = false;
    while (fgets(line, sizeof(line), f)) {
      if (next_is_json) {
        auto b = clientcfg::ParseJSON(line);
        if (b) bundle = *b;
        break;
      }
      next_is_json = std::string(line) == "JSON:\n";
    }
    fclose(f);
    return !bundle.Server.empty();
  }
  // CpuSeconds returns the server's user plus system time.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
  }
  ~EchoServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_SessionEcho(benchmark::State& state) {
  EchoServer server;
  if (!server.Start()) {
    state.SkipWithError("cannot start tavro-server");
    return;
  }
  auto session = DialSession(server.bundle);
  if (!session) {
    state.SkipWithError(session.error().text().c_str());
    return;
  }
  Session& s = **session;
  std::atomic<int64_t> echoed{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf;
    for (;;) {
      auto r = s.ReadRecordInto(buf);
      if (!r) return;
      if (r->type == 1) echoed.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<uint8_t> packet(kPacket, 0x45);
  double client_cpu0 = OwnCpuSeconds();
  double server_cpu0 = server.CpuSeconds();
  // One iteration sends a batch and waits (bounded) until all of it has come
  // back, so the clock covers the whole round trip of every packet.
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      if (!s.WriteRecord(1, packet)) {
        state.SkipWithError("write failed");
        break;
      }
      sent++;
    }
    for (int i = 0; i < 1000000 && echoed.load() < sent; i++) std::this_thread::sleep_for(std::chrono::microseconds(20));
    if (echoed.load() < sent) {
      state.SkipWithError("echoes missing");
      break;
    }
  }
  double client_cpu = OwnCpuSeconds() - client_cpu0;
  double server_cpu = server.CpuSeconds() - server_cpu0;
  (void)s.Close();
  reader.join();
  double gb = double(sent) * kPacket / 1e9;
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * int64_t(kPacket));
  state.counters["echoed"] = double(echoed.load());
  state.counters["client_cpu_s_per_GB"] = gb > 0 ? client_cpu / gb : 0;
  state.counters["server_cpu_s_per_GB"] = gb > 0 ? server_cpu / gb : 0;
}
BENCHMARK(BM_SessionEcho)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro::client

BENCHMARK_MAIN();
