// The reference server as a Linux process beside Wine, started by
// tavro-test-launcher: one connection to the launcher per server, which
// brings the credential and then the server's log, and whose close ends the
// server.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "clientcfg/bundle.h"
#include "client/testing/test_server.h"
#include "netutil/buffered_reader.h"
#include "netutil/tcp_conn.h"

namespace tavro::client::testing {
namespace {

using namespace std::chrono_literals;

// Encodes the text's bytes unchanged with the standard alphabet. The PEM's own newlines then
// cannot break the launcher's line-based request.
std::string Base64(std::string_view text) {
  return base64::Encode(base64::kStd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Flags turns options into the server's flags, separated by tabs.
std::string Flags(const TestServerOptions& o) {
  std::vector<std::string> flags;
  for (const std::string& dns : o.dns) {
    flags.push_back("--dns");
    flags.push_back(dns);
  }
  if (o.any_client) flags.push_back("--allow-any-client");
  const PeerFaults& f = o.faults;
  // Each true switch adds its flag, in the order of this table.
  const std::pair<bool, const char*> switches[] = {
      {f.reject_upgrade, "--reject-upgrade"},   {f.bare_newline, "--bare-newline"},
      {f.silent, "--silent"},                   {f.wrong_hello_key, "--wrong-hello-key"},
      {f.lenient_hello, "--lenient-hello"},     {f.hello_with_records, "--hello-with-records"},
      {f.stop_reading, "--stop-reading"},
  };
  for (const auto& [on, flag] : switches) {
    if (on) flags.push_back(flag);
  }
  if (f.keepalive_ms > 0) {
    flags.push_back("--keepalive");
    // Milliseconds become seconds with three decimals, for example 1500 gives "1.500". Zero or a
    // negative value leaves the flag out.
    flags.push_back(fmt::format("{:.3f}", f.keepalive_ms / 1000.0));
  }
  if (f.close_after_ms > 0) {
    flags.push_back("--close-after");
    flags.push_back(fmt::format("{:.3f}", f.close_after_ms / 1000.0));
  }
  std::string line;
  for (const std::string& flag : flags) line += (line.empty() ? "" : "\t") + flag;
  return line;
}

class RemoteServer final : public TestServer {
 public:
  // Stop joins the log thread before the members go. Destroying a std::thread that is still
  // joinable would terminate the program.
  ~RemoteServer() override { Stop(); }

  Status Begin(const TestServerOptions& options) {
    const char* launcher = std::getenv("TAVRO_TEST_LAUNCHER");
    // An empty value counts as unset.
    if (launcher == nullptr || *launcher == '\0') {
      return FailMsg("TAVRO_TEST_LAUNCHER is not set (scripts/windows-test.sh starts tavro-test-launcher)");
    }
    auto conn = netutil::DialTCP(launcher, netutil::Clock::now() + 10s);
    if (!conn) return Fail(conn.error().Wrap("test launcher"));
    conn_ = std::move(*conn);
    // The request is three lines: the tab-separated flags, then the certificate, then its key,
    // both in base64.
    const std::string request = fmt::format("{}\n{}\n{}\n", Flags(options), Base64(options.certificate.cert_pem),
                                            Base64(options.certificate.key_pem));
    if (auto st = conn_->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())); !st) {
      return Fail(st.error().Wrap("test launcher"));
    }
    // The reader is kept as a member because the log thread goes on reading through it. Bytes
    // already buffered after the answer line are then not lost.
    br_ = std::make_unique<netutil::BufferedReader>(*conn_, 65536);
    auto answer = br_->ReadLine(1 << 20);
    if (!answer) return Fail(answer.error().Wrap("test launcher"));
    std::string text = *answer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Any answer line not starting with "JSON " is the launcher's error text, and it is passed on
    // in the failure.
    if (!text.starts_with("JSON ")) return FailMsg(fmt::format("test launcher: {}", text));
    auto bundle = clientcfg::ParseJSON(text.substr(5));
    if (!bundle) return Fail(bundle.error().Wrap("test launcher"));
    address_ = bundle->Server;
    server_public_ = bundle->ServerPublicKey;
    client_private_ = std::string(bundle->ClientPrivateKey.view());
    // Lines keep their line ends, which FirstEnd relies on. notify_all wakes WaitEnd to look
    // again. The loop ends when a read fails, for example once Stop closes the connection.
    log_reader_ = std::thread([this] {
      for (;;) {
        auto line = br_->ReadLine(1 << 20);
        if (!line) break;
        std::lock_guard lock(mu_);
        log_ += *line;
        cv_.notify_all();
      }
    });
    return {};
  }

  std::string Address() const override { return address_; }
  std::string ServerPublicKey() const override { return server_public_; }
  std::string ClientPrivateKey() const override { return client_private_; }
  std::string WaitEnd() override {
    std::unique_lock lock(mu_);
    std::string reason;
    // Searches the whole log each time it wakes. A session end is seen only once its line is
    // complete.
    cv_.wait_for(lock, 10s, [&] { return FirstEnd(log_, reason); });
    return reason;
  }
  std::string Log() override {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Records cannot be told from this side of the launcher, so there are none.
  std::optional<std::vector<SeenRecord>> Records() override { return std::nullopt; }
  void Stop() override {
    // Closing the connection ends the server; its log then ends too.
    if (conn_) (void)conn_->Close();
    // Stop may run twice, once explicitly and once from the destructor. The second call closes
    // again, ignoring the result, and skips the join because the thread is no longer joinable.
    if (log_reader_.joinable()) log_reader_.join();
  }

 private:
  // FirstEnd finds the first "session ended: <label>: <reason>" line, the
  // label being "NAME (KEY) as ADDRESS/BITS".
  static bool FirstEnd(const std::string& log, std::string& reason) {
    const size_t at = log.find("session ended: ");
    if (at == std::string::npos) return false;
    const size_t eol = log.find('\n', at);
    if (eol == std::string::npos) return false;
    const size_t as = log.find(" as ", at);
    const size_t colon = as == std::string::npos ? std::string::npos : log.find(": ", as);
    if (colon == std::string::npos || colon > eol) return false;
    reason = log.substr(colon + 2, eol - colon - 2);
    while (!reason.empty() && reason.back() == '\r') reason.pop_back();
    return true;
  }

  std::string address_, server_public_, client_private_;
  std::unique_ptr<netutil::Conn> conn_;
  std::unique_ptr<netutil::BufferedReader> br_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  std::thread log_reader_;
};

}  // namespace

Result<std::unique_ptr<TestServer>> TestServer::Start(TestServerOptions options) {
  auto s = std::make_unique<RemoteServer>();
  if (auto st = s->Begin(options); !st) return Fail(st.error());
  return std::unique_ptr<TestServer>(std::move(s));
}

}  // namespace tavro::client::testing
