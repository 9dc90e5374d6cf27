// The reference server in the test's own process (tavro_serverlib).
#include <condition_variable>
#include <mutex>

#include "base/base64.h"
#include "client/testing/test_server.h"
#include "server/server.h"

namespace tavro::client::testing {
namespace {

using namespace std::chrono_literals;

// Runs the server library on loopback inside the test process and collects its log lines, the
// records it received and the reasons its sessions ended. The server's callbacks and the logger
// may run on threads other than the test's, so every collection is guarded by the one mutex mu_.
class InProcessServer final : public TestServer {
 public:
  // Each call makes a fresh server and client key pair, so every TestServer has its own keys. The
  // faults are copied field by field into the server's own fault options.
  Status Begin(TestServerOptions options) {
    auto server_key = crypto::GenerateKeyPair();
    auto client_key = crypto::GenerateKeyPair();
    if (!server_key || !client_key) return FailMsg("key generation failed");
    server_public_ = base64::Encode(base64::kStd, server_key->Public);
    client_private_ = base64::Encode(base64::kStd, client_key->Private);
    server::Options o;
    o.certificate = std::move(options.certificate);
    o.static_key = *server_key;
    o.dns = std::move(options.dns);
    const PeerFaults& f = options.faults;
    o.faults.reject_upgrade = f.reject_upgrade;
    o.faults.bare_newline = f.bare_newline;
    o.faults.silent = f.silent;
    o.faults.wrong_hello_key = f.wrong_hello_key;
    o.faults.lenient_hello = f.lenient_hello;
    o.faults.hello_with_records = f.hello_with_records;
    o.faults.stop_reading = f.stop_reading;
    o.faults.keepalive_ms = f.keepalive_ms;
    o.faults.close_after_ms = f.close_after_ms;
    // Without any_client, only the client key generated above is admitted. With it,
    // allowed_clients stays at its default.
    if (!options.any_client) o.allowed_clients = {client_key->Public};
    o.logger = &logger_;
    // Both callbacks capture this and take mu_. srv_ is declared after every member they touch, so
    // it is destroyed first and no callback runs against a destroyed member.
    o.on_record = [this](const server::RecordEvent& e) {
      std::lock_guard lock(mu_);
      records_.push_back({e.type, e.payload_len, e.counter});
    };
    o.on_session_end = [this](const std::string& reason) {
      std::lock_guard lock(mu_);
      ends_.push_back(reason);
      cv_.notify_all();
    };
    auto srv = server::Server::Start(std::move(o));
    if (!srv) return Fail(srv.error());
    srv_ = std::move(*srv);
    return {};
  }

  std::string Address() const override { return srv_->Address(); }
  std::string ServerPublicKey() const override { return server_public_; }
  std::string ClientPrivateKey() const override { return client_private_; }
  std::string WaitEnd() override {
    std::unique_lock lock(mu_);
    // The predicate makes the wait return as soon as any end is recorded, or after 10 s. Only the
    // first reason is ever returned, even if later sessions ended too.
    cv_.wait_for(lock, 10s, [&] { return !ends_.empty(); });
    return ends_.empty() ? "" : ends_[0];
  }
  std::string Log() override {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Always holds a value here: a copy of every record seen so far.
  std::optional<std::vector<SeenRecord>> Records() override {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Collected log, records and ends are kept, so they can still be read after Stop.
  void Stop() override { srv_->Stop(); }

 private:
  std::string server_public_, client_private_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  std::vector<SeenRecord> records_;
  std::vector<std::string> ends_;
  // Declared after mu_, which members initialise in order, so the mutex exists before the logger
  // can call back. Each logged line is appended to log_ as given.
  Logger logger_{"tavro-server: ", [this](std::string_view line) {
                   std::lock_guard lock(mu_);
                   log_ += line;
                 }};
  std::unique_ptr<server::Server> srv_;  // last: stopped first
};

}  // namespace

// A server whose Begin fails is destroyed here and only the error is returned.
Result<std::unique_ptr<TestServer>> TestServer::Start(TestServerOptions options) {
  auto s = std::make_unique<InProcessServer>();
  if (auto st = s->Begin(std::move(options)); !st) return Fail(st.error());
  return std::unique_ptr<TestServer>(std::move(s));
}

}  // namespace tavro::client::testing
