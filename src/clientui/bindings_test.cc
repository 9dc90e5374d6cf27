// The page functions against the real profile store and error wording, with
// the engine, the file dialog and the browser launcher scripted.
#include "clientui/bindings.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clientui/app_version.h"
#include "clientui/fake_engine.h"
#include "clientui/friendly_error.h"
#include "clientui/store_fixture.h"

namespace tavro::clientui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// FakeTray records every SetConnected value in call order, so a test can see exactly which
// connection changes reached the tray; Quit does nothing.
class FakeTray : public TrayController {
 public:
  void SetConnected(bool c) override { states.push_back(c); }
  void Quit() override {}
  std::vector<bool> states;
};

std::string Link(std::string server, std::string name = "") {
  std::string link = "tavro://connect?server=" + server +
                     "&skey=c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtLi4uLi4%3D"
                     "&ckey=cHJpdmF0ZS1rZXktMzItYnl0ZXMtbG9uZy0uLi4uLi4%3D&addr=10.7.0.2/32&dns=1.1.1.1,8.8.8.8";
  if (!name.empty()) link += "&name=" + name;
  return link;
}

// The fixture puts Bindings over the real store from StoreTest and a FakeEngine; the dialog
// answers with picked_, the launcher records into opened_, and the clock is fixed, so every
// connect stamp is known in advance.
class BindingsTest : public StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    BindingsOptions opt;
    // The dialog returns whatever picked_ holds when ImportFile runs, so a test sets picked_ just
    // before each call.
    opt.pick_file = [this]() -> Result<std::string> { return picked_; };
    opt.open_url = [this](std::string_view url) -> tavro::Status {
      opened_ = std::string(url);
      return {};
    };
    opt.cabinet_url = "https://cabinet.test/x";
    opt.now = [] { return int64_t{1767323045}; };  // 2026-01-02T03:04:05Z
    b_ = std::make_unique<Bindings>(engine_, *store_, opt);
    // With the tray attached, each connect or disconnect that reaches the tray appears in
    // tray_.states.
    b_->SetTray(&tray_);
  }
  // Import expects no error and returns the active id; since each import becomes the active
  // profile, that is the new profile's id.
  std::string Import(std::string server, std::string name = "") {
    statusDTO s = b_->ImportText(Link(server, name));
    EXPECT_EQ(s.Error, "");
    return s.ActiveID;
  }
  // The name goes through PathFromUTF8 so that non-ASCII file names become correct paths on every
  // OS; binary mode writes the text unchanged.
  fs::path WriteFile(const std::string& name, const std::string& text) {
    fs::path p = root_ / clientcfg::PathFromUTF8(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  FakeEngine engine_;
  FakeTray tray_;
  std::unique_ptr<Bindings> b_;
  // An empty string is what a cancelled dialog returns.
  Result<std::string> picked_ = std::string();
  std::string opened_;
};

TEST_F(BindingsTest, EmptySnapshotJSONHasEveryKeyInOrder) {
  // Nothing in this test program set the version before this point.
  EXPECT_EQ(b_->GetStatus().Version, "0.2.0-dev");
  // The version is process-wide state, so the default must be checked first; from here on every
  // later test in this program sees 0.2.5.
  SetAppVersion("0.2.5");
  // With no profile, dns is null rather than an empty list; the keys always appear in this fixed
  // order.
  EXPECT_EQ(StatusJSON(b_->GetStatus()),
            R"({"status":"disconnected","error":"","server":"","name":"","address":"","dns":null,)"
            R"("activeId":"","profiles":[],"connectedAt":"","version":"0.2.5"})");
}

TEST_F(BindingsTest, ImportGivesTheEngineTheProfileAndListsIt) {
  // Profiles are listed in import order, and the latest import is the active one.
  std::string a = Import("a.example", "Офис");
  std::string b = Import("b.example");
  statusDTO s = b_->GetStatus();
  ASSERT_EQ(s.Profiles.size(), 2u);
  EXPECT_EQ(s.ActiveID, b);
  EXPECT_FALSE(s.Profiles[0].Active);
  EXPECT_TRUE(s.Profiles[1].Active);
  EXPECT_EQ(s.Profiles[0].ID, a);
  EXPECT_EQ(s.Profiles[0].Label, "Офис");
  EXPECT_EQ(s.Server, "b.example");
  EXPECT_EQ(s.Address, "10.7.0.2/32");
  EXPECT_EQ(s.DNS, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  // The JSON carries the profile keys in order.
  auto j = nlohmann::ordered_json::parse(StatusJSON(s));
  std::vector<std::string> keys;
  for (auto& [k, v] : j["profiles"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "server", "address", "active"}));
}

TEST_F(BindingsTest, FailedImportsAreWordedInTheSnapshot) {
  // Text that parses as no format gets the same wording FriendlyError gives the parser's own
  // error.
  statusDTO s = b_->ImportText("not credentials at all");
  EXPECT_NE(s.Error, "");
  EXPECT_EQ(s.Error, FriendlyError(clientcfg::ParseAuto("not credentials at all").error()));
  EXPECT_TRUE(s.Profiles.empty());
  // Parsed but incomplete: the store's validation refuses it.
  s = b_->ImportText(R"({"server":"x","server_public_key":"k","client_private_key":"p"})");
  EXPECT_EQ(s.Error, friendlyMessage("address is required"));
  EXPECT_TRUE(s.Profiles.empty());
}

TEST_F(BindingsTest, ImportFileNamesTheProfileAfterTheFile) {
  // The label comes from the file name without its extension: "office.toml" gives "office".
  picked_ = std::string(WriteFile("office.toml", Link("o.example")).string());
  statusDTO s = b_->ImportFile();
  ASSERT_EQ(s.Error, "");
  ASSERT_EQ(s.Profiles.size(), 1u);
  EXPECT_EQ(s.Name, "office");
  EXPECT_EQ(s.Profiles[0].Label, "office");

  // A file name that is only an extension gives no name: the label falls
  // back to the server.
  picked_ = std::string(WriteFile(".toml", Link("dot.example")).string());
  s = b_->ImportFile();
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.Profiles.back().Label, "dot.example");

  // A name inside the file wins.
  picked_ = std::string(WriteFile("x.json", Link("n.example", "Named")).string());
  EXPECT_EQ(b_->ImportFile().Name, "Named");

  // The dialog answers in UTF-8, whatever the system's code page can spell.
  picked_ = clientcfg::PathToUTF8(WriteFile("Домашний.toml", Link("h.example")));
  s = b_->ImportFile();
  ASSERT_EQ(s.Error, "");
  EXPECT_EQ(s.Name, "Домашний");
}

TEST_F(BindingsTest, ImportFileCancelledOrFailing) {
  // An empty dialog answer means the user cancelled: no error and nothing imported.
  picked_ = std::string();
  EXPECT_EQ(b_->ImportFile().Error, "");
  // The dialog's error text matches no wording row, so it comes back unchanged.
  picked_ = Fail(Error::Msg("dialog broke"));
  EXPECT_EQ(b_->ImportFile().Error, "dialog broke");
  // A missing file's error names the path it tried.
  picked_ = std::string((root_ / "absent.toml").string());
  EXPECT_THAT(b_->ImportFile().Error, HasSubstr("absent.toml"));
  // A folder is named as one on every OS (Windows would say "Permission
  // denied" when asked to open it).
  picked_ = clientcfg::PathToUTF8(root_);
  EXPECT_THAT(b_->ImportFile().Error, HasSubstr("directory"));
  EXPECT_TRUE(b_->GetStatus().Profiles.empty());
}

TEST_F(BindingsTest, ConnectAndDisconnectRecordTimeAndTray) {
  Import("a.example");
  // A successful connect stamps ConnectedAt from the fixed clock and tells the tray true.
  statusDTO s = b_->Connect();
  EXPECT_EQ(s.Status, "connected");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.ConnectedAt, "2026-01-02T03:04:05Z");
  // Already connected (the tray connected after the page's last poll).
  s = b_->Connect();
  // The second connect's engine error is worded by the "already connected" row; the tray is not
  // told again.
  EXPECT_EQ(s.Error, "Уже подключено.");
  EXPECT_EQ(s.Status, "connected");
  s = b_->Disconnect();
  EXPECT_EQ(s.Status, "disconnected");
  EXPECT_EQ(s.ConnectedAt, "");
  // Exactly one true and one false reached the tray, in that order.
  EXPECT_EQ(tray_.states, (std::vector<bool>{true, false}));
}

TEST_F(BindingsTest, FailedConnectLeavesTimeAndTrayAlone) {
  Import("a.example");
  // The engine's raw dial text is shown in the wording of the "connection refused" row.
  engine_.connect_error = "dial tcp: connection refused";
  statusDTO s = b_->Connect();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Error, friendlyMessage("connection refused"));
  EXPECT_EQ(s.ConnectedAt, "");
  // A failed connect never reports to the tray.
  EXPECT_TRUE(tray_.states.empty());
  // The engine's error keeps showing in later polls, worded.
  EXPECT_EQ(b_->GetStatus().Error, s.Error);
}

TEST_F(BindingsTest, ConnectWithAnEmptyStoreFailsTheEnginesValidation) {
  // Connect still goes to the engine with no profile; the engine's "server is required" matches no
  // row, so friendlyMessage leaves it as it is.
  statusDTO s = b_->Connect();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Error, friendlyMessage("server is required"));
  // The engine was asked once; Bindings made no retry.
  EXPECT_EQ(engine_.connects, 1);
}

TEST_F(BindingsTest, ConnectUsesTheActiveProfileAgain) {
  std::string a = Import("a.example");
  Import("b.example");
  // Import left b active; after switching back to a, Connect must hand the engine a's bundle, not
  // the one it already had.
  ASSERT_TRUE(store_->SetActive(a));
  b_->Connect();
  EXPECT_EQ(engine_.Bundle().Server, "a.example");
}

TEST_F(BindingsTest, ConnectedAtOnlyWhileConnected) {
  Import("a.example");
  b_->Connect();
  // The session ended by itself: no time shown, though it is still kept.
  engine_.Set("error");
  EXPECT_EQ(b_->GetStatus().ConnectedAt, "");
  // The connect time was kept while the status was "error", so it shows again as soon as the
  // engine reports connected.
  engine_.Set("connected");
  EXPECT_EQ(b_->GetStatus().ConnectedAt, "2026-01-02T03:04:05Z");
}

TEST_F(BindingsTest, SelectRefusedWhileBusyAllowedOtherwise) {
  std::string a = Import("a.example");
  std::string b = Import("b.example");
  // Both busy states refuse a switch, and the active profile stays b.
  for (std::string busy : {"connecting", "connected"}) {
    engine_.Set(busy);
    statusDTO s = b_->SelectProfile(a);
    EXPECT_EQ(s.Error, kSwitchWhileConnected);
    EXPECT_EQ(s.ActiveID, b);
  }
  engine_.Set("error");
  statusDTO s = b_->SelectProfile(a);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.ActiveID, a);
  EXPECT_EQ(s.Server, "a.example");
  // An unknown id gets the worded not-found error and leaves the active profile as it was.
  s = b_->SelectProfile("0123456789abcdef");
  EXPECT_EQ(s.Error, FriendlyError(Error::Msg(kProfileNotFound)));
  EXPECT_EQ(s.ActiveID, a);
}

TEST_F(BindingsTest, DeleteRules) {
  std::string a = Import("a.example");
  std::string b = Import("b.example");
  std::string c = Import("c.example");
  // While connected: the active profile is kept, another may go.
  engine_.Set("connected");
  // c was imported last, so it is the active profile and is refused while connected.
  EXPECT_EQ(b_->DeleteProfile(c).Error, kDeleteWhileConnected);
  statusDTO s = b_->DeleteProfile(b);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Profiles.size(), 2u);
  // Disconnected: the active one may go; the first remaining becomes
  // active and the engine gets its bundle.
  engine_.Set("disconnected");
  s = b_->DeleteProfile(c);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.ActiveID, a);
  EXPECT_EQ(s.Server, "a.example");
  // Deleting c a second time fails as not found.
  EXPECT_EQ(b_->DeleteProfile(c).Error, FriendlyError(Error::Msg(kProfileNotFound)));
}

TEST_F(BindingsTest, CallChecksArgumentsAndAnswersJSON) {
  Import("a.example");
  // Call takes the arguments as a JSON list and answers with JSON text.
  auto r = b_->Call("getStatus", "[]");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with(R"({"status":"disconnected")"));
  struct Case {
    std::string_view name, args, error;
  } cases[] = {
      {"getStatus", "[1]", "getStatus: wrong number of arguments: want 0, got 1"},
      {"selectProfile", "[]", "selectProfile: wrong number of arguments: want 1, got 0"},
      {"deleteProfile", "[\"a\",\"b\"]", "deleteProfile: wrong number of arguments: want 1, got 2"},
      {"importText", "[42]", "importText: argument must be a text"},
      {"importText", "{", "importText: arguments are not a list"},
      {"nope", "[]", "unknown function nope"},
  };
  for (const auto& c : cases) {
    auto got = b_->Call(c.name, c.args);
    ASSERT_FALSE(got) << c.name << c.args;
    EXPECT_EQ(got.error().text(), c.error);
  }
  auto opened = b_->Call("openCabinet", "[]");
  ASSERT_TRUE(opened);
  // openCabinet answers JSON null and passes the configured cabinet URL to the launcher.
  EXPECT_EQ(*opened, "null");
  EXPECT_EQ(opened_, "https://cabinet.test/x");
}

TEST_F(BindingsTest, OpenCabinetPassesTheLaunchersError) {
  BindingsOptions opt;
  // The launcher's error comes back as the Call error, unchanged.
  opt.open_url = [](std::string_view) -> tavro::Status { return FailMsg("no browser"); };
  Bindings b(engine_, *store_, opt);
  auto r = b.Call("openCabinet", "[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no browser");
}

// Polls run while a slow connect holds the connection lock on another
// thread; they must not wait for it, and see "connecting".
TEST_F(BindingsTest, SnapshotsDoNotWaitForAConnect) {
  // SlowEngine keeps Connect in "connecting" until the test opens the gate, so the connect holds
  // Bindings' connection lock for as long as the test needs.
  class SlowEngine : public FakeEngine {
   public:
    tavro::Status Connect() override {
      Set("connecting");
      std::unique_lock l(gate_mu);
      gate_cv.wait(l, [&] { return open; });
      Set("connected");
      return {};
    }
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
  } slow;
  BindingsOptions opt;
  opt.now = [] { return int64_t{1}; };
  Bindings b(slow, *store_, opt);
  // This connect blocks inside SlowEngine until the gate opens.
  std::thread t([&] { b.Connect(); });
  while (b.GetStatus().Status != "connecting") std::this_thread::yield();
  // If GetStatus or SelectProfile waited for the connection lock, the loop above or this call
  // would hang instead of seeing "connecting".
  EXPECT_EQ(b.SelectProfile("x").Error, kSwitchWhileConnected);
  {
    std::lock_guard l(slow.gate_mu);
    slow.open = true;
  }
  slow.gate_cv.notify_all();
  t.join();
  // The clock returns 1, so the stamp is one second past the Unix epoch.
  EXPECT_EQ(b.GetStatus().ConnectedAt, "1970-01-01T00:00:01Z");
}

TEST(StatusJSONTest, VersionDefaultAndBadUTF8) {
  statusDTO s;
  s.Status = "disconnected";
  // The invalid byte 0xFF must come out as U+FFFD, encoded EF BF BD, so that the JSON stays valid
  // UTF-8.
  s.Version = "\xff";
  // An empty but present DNS list is written as [] rather than null.
  s.DNS = std::vector<std::string>{};
  std::string j = StatusJSON(s);
  EXPECT_THAT(j, HasSubstr(R"("dns":[])"));
  EXPECT_THAT(j, HasSubstr("\"version\":\"\xEF\xBF\xBD\""));
}

}  // namespace
}  // namespace tavro::clientui
