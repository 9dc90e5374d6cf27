// The page functions over the real tunnel engine, put behind them the way
// the program does (ControlEngine): a real session to the reference server
// in echo mode on loopback, with the host's network and the tunnel device
// faked. The answers are read as the page gets them, as JSON text.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "app/testing/fake_engine.h"
#include "base/base64.h"
#include "client/engine.h"
#include "clientnet/testing/fake_host_network.h"
#include "clienttun/testing/fake_device.h"
#include "netutil/tls_cert.h"
#include "profiles/testing/store_fixture.h"
#include "server/server.h"
#include "wording/friendly_error.h"

namespace tavro::app {
namespace {

namespace fs = std::filesystem;

// EchoServer is the reference server on loopback admitting one client key
// (a fresh one unless given).
struct EchoServer {
  explicit EchoServer(const crypto::Key* admit = nullptr, int close_after_ms = 0) {
    netutil::CertRequest req;
    req.common_name = "localhost";
    req.hosts = {"localhost", "127.0.0.1"};
    server::Options so;
    so.certificate = *netutil::GenerateCertificate(req);
    so.static_key = *crypto::GenerateKeyPair();
    client = *crypto::GenerateKeyPair();
    so.allowed_clients = {admit != nullptr ? *admit : client.Public};
    so.logger = &quiet;
    so.faults.close_after_ms = close_after_ms;
    server_public = so.static_key.Public;
    auto started = server::Server::Start(so);
    if (started) srv = std::move(*started);
  }

  // Credentials returns the JSON credentials a user would paste for it.
  std::string Credentials() const {
    nlohmann::ordered_json j;
    j["server"] = srv->Address();
    j["server_public_key"] = base64::Encode(base64::kStd, server_public);
    j["client_private_key"] = base64::Encode(base64::kStd, client.Private);
    j["address"] = "10.99.0.2/24";
    j["name"] = "Loopback";
    j["tls_insecure"] = true;
    return j.dump();
  }

  Logger quiet{"", [](std::string_view) {}};
  crypto::KeyPair client;
  crypto::Key server_public{};
  std::unique_ptr<server::Server> srv;
};

class RealEngineBindingsTest : public profiles::StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(profiles::StoreTest::SetUp());

    client::EngineOptions eo;
    eo.host = &host_;
    // The engine dials the address the host route is made for.
    host_.SetResolve(std::string("127.0.0.1"));
    eo.open_device = devices_.Opener();
    eo.log = &engine_log_;
    engine_ = std::make_unique<client::Engine>(eo);
    control_ = ControlEngine(*engine_);
    BindingsOptions bo;
    bo.now = [] { return int64_t{1767323045}; };  // 2026-01-02T03:04:05Z
    bindings_ = std::make_unique<Bindings>(*control_, *store_, bo);
    bindings_->SetTray(&tray_);
  }
  void TearDown() override {
    bindings_.reset();
    control_.reset();
    engine_.reset();
    profiles::StoreTest::TearDown();
  }

  // Call runs a page function and parses its answer.
  nlohmann::ordered_json Call(std::string_view name, const nlohmann::json& args = nlohmann::json::array()) {
    auto answer = bindings_->Call(name, args.dump());
    EXPECT_TRUE(answer) << name << ": " << answer.error().text();
    return nlohmann::ordered_json::parse(answer ? *answer : "{}");
  }

  clientnet::FakeHostNetwork host_;
  clienttun::FakeDeviceOpener devices_;
  Logger engine_log_{"", [](std::string_view) {}};
  std::unique_ptr<client::Engine> engine_;
  std::unique_ptr<EngineControl> control_;
  RecordingTray tray_;
  std::unique_ptr<Bindings> bindings_;
};

TEST_F(RealEngineBindingsTest, ConnectAndDisconnectThroughThePageFunctions) {
  EchoServer server;
  ASSERT_NE(server.srv, nullptr);
  auto s = Call("importText", {server.Credentials()});
  ASSERT_EQ(s["error"], "");
  ASSERT_EQ(s["profiles"].size(), 1u);

  s = Call("connect");
  EXPECT_EQ(s["status"], "connected");
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["server"], server.srv->Address());
  EXPECT_EQ(s["name"], "Loopback");
  EXPECT_EQ(s["address"], "10.99.0.2/24");
  EXPECT_EQ(s["connectedAt"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(s["activeId"], s["profiles"][0]["id"]);
  EXPECT_EQ(devices_.Opens().size(), 1u);
  EXPECT_EQ(host_.Outstanding(), 1);
  // A second connect is the engine's own refusal, worded; the tunnel stays.
  s = Call("connect");
  EXPECT_EQ(s["status"], "connected");
  EXPECT_EQ(s["error"], "Уже подключено.");
  EXPECT_EQ(s["connectedAt"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(Call("getStatus")["status"], "connected");

  s = Call("disconnect");
  EXPECT_EQ(s["status"], "disconnected");
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["connectedAt"], "");
  EXPECT_EQ(s["server"], server.srv->Address());  // the engine keeps the bundle
  engine_->WaitIdle();
  EXPECT_EQ(host_.Outstanding(), 0);
  EXPECT_EQ(tray_.Shown(), (std::vector<std::string>{"Подключено", "Отключено"}));
}

// Deleting the last profile leaves the engine with no bundle at all.
TEST_F(RealEngineBindingsTest, DeletingTheLastProfileEmptiesTheEngine) {
  EchoServer server;
  ASSERT_NE(server.srv, nullptr);
  auto s = Call("importText", {server.Credentials()});
  ASSERT_EQ(engine_->Bundle().Server, server.srv->Address());
  s = Call("deleteProfile", {s["activeId"]});
  EXPECT_EQ(s["server"], "");
  EXPECT_EQ(engine_->Bundle(), clientcfg::Bundle());
}

// The server ends the session by itself: the tray, told by the status
// watcher's reading, leaves "Подключено" and tells the user why.
TEST_F(RealEngineBindingsTest, SessionTheServerEndsShowsInTheTray) {
  EchoServer server(nullptr, 300);
  ASSERT_NE(server.srv, nullptr);
  ASSERT_EQ(Call("importText", {server.Credentials()})["error"], "");
  ASSERT_EQ(Call("connect")["status"], "connected");
  for (int i = 0; i < 500 && engine_->Status().first != client::Status::kError; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(engine_->Status().first, client::Status::kError);
  bindings_->observeStatus();
  EXPECT_EQ(tray_.Shown(), (std::vector<std::string>{"Подключено", "Ошибка"}));
  EXPECT_EQ(tray_.Notices(), (std::vector<std::string>{std::string(desktop::kTrayDropTitle) + ": " +
                                                       wording::friendlyMessage(engine_->Status().second)}));
  EXPECT_EQ(wording::friendlyMessage(engine_->Status().second), "Сервер закрыл сессию. Попробуйте подключиться снова.");
  engine_->WaitIdle();
  EXPECT_EQ(host_.Outstanding(), 0);
}

// A failed connect leaves the engine in "error" with its text, shown worded
// in this and every later snapshot; the connect time and the tray are not
// touched.
TEST_F(RealEngineBindingsTest, FailedConnectShowsTheWordedErrorAndStatusError) {
  const crypto::KeyPair stranger = *crypto::GenerateKeyPair();
  struct Case {
    std::string name;
    const crypto::Key* admit;  // the key the server admits; null: the client's
    bool stop;                 // stop the server before connecting
    std::string error;
  } cases[] = {
      {"server stopped", nullptr, true, "Сервер недоступен. Проверьте сеть или адрес в профиле."},
      {"key not admitted", &stranger.Public, false,
       "Сервер отклонил ключ. Обновите конфиг в кабинете или у администратора."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServer server(c.admit);
    ASSERT_NE(server.srv, nullptr);
    // The engine holds the new bundle; the import took the previous case's
    // error away.
    auto imported = Call("importText", {server.Credentials()});
    ASSERT_EQ(imported["server"], server.srv->Address());
    EXPECT_EQ(imported["error"], "");
    EXPECT_EQ(imported["status"], "disconnected");
    if (c.stop) server.srv->Stop();

    auto s = Call("connect");
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], c.error) << engine_->Status().second;
    EXPECT_EQ(s["connectedAt"], "");
    EXPECT_EQ(s["server"], server.srv->Address());
    EXPECT_EQ(Call("getStatus")["error"], c.error);
    EXPECT_EQ(tray_.Shown(), (std::vector<std::string>{"Ошибка"}));
    EXPECT_EQ(host_.Outstanding(), 0);
  }
}

}  // namespace
}  // namespace tavro::app
