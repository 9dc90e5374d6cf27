// The page functions against the real profile store and error wording, with
// the engine, the file dialog and the browser launcher scripted.
#include "app/bindings.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_version.h"
#include "app/testing/fake_engine.h"
#include "profiles/testing/store_fixture.h"
#include "wording/friendly_error.h"

namespace tavro::app {
namespace {

using desktop::TrayIcon;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Link(std::string server, std::string name = "") {
  std::string link = "tavro://connect?server=" + server +
                     "&skey=c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtLi4uLi4%3D"
                     "&ckey=cHJpdmF0ZS1rZXktMzItYnl0ZXMtbG9uZy0uLi4uLi4%3D&addr=10.7.0.2/32&dns=1.1.1.1,8.8.8.8";
  if (!name.empty()) link += "&name=" + name;
  return link;
}

class BindingsTest : public profiles::StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(profiles::StoreTest::SetUp());
    BindingsOptions opt;
    opt.pick_file = [this]() -> Result<std::string> { return picked_; };
    opt.open_url = [this](std::string_view url) -> tavro::Status {
      opened_ = std::string(url);
      return {};
    };
    opt.cabinet_url = "https://cabinet.test/x";
    opt.now = [] { return int64_t{1767323045}; };  // 2026-01-02T03:04:05Z
    b_ = std::make_unique<Bindings>(engine_, *store_, opt);
    b_->SetTray(&tray_);
  }
  std::string Import(std::string server, std::string name = "") {
    statusDTO s = b_->ImportText(Link(server, name));
    EXPECT_EQ(s.Error, "");
    return s.ActiveID;
  }
  fs::path WriteFile(const std::string& name, const std::string& text) {
    fs::path p = root_ / clientcfg::PathFromUTF8(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  FakeEngine engine_;
  RecordingTray tray_;
  std::unique_ptr<Bindings> b_;
  Result<std::string> picked_ = std::string();
  std::string opened_;
};

TEST_F(BindingsTest, EmptySnapshotJSONHasEveryKeyInOrder) {
  // Nothing in this test program set the version before this point.
  EXPECT_EQ(b_->GetStatus().Version, "0.2.0-dev");
  SetAppVersion("0.2.5");
  EXPECT_EQ(StatusJSON(b_->GetStatus()),
            R"({"status":"disconnected","error":"","server":"","name":"","address":"","dns":null,)"
            R"("activeId":"","profiles":[],"connectedAt":"","version":"0.2.5","notice":"","detail":"",)"
            R"("bytesIn":0,"bytesOut":0,"packetsIn":0,"packetsOut":0,"sessionSeconds":0,"reconnect":false,)"
            R"("killSwitch":false,"allowLan":false,"autostart":false,"connectOnStart":false,"askSwitch":"",)"
            R"("startNotice":"","restartAdmin":false})");
}

// Names and servers come from files and links: the page never receives a
// control character or an escape sequence from them, while a notice keeps
// its own line break and the Cyrillic stays.
TEST_F(BindingsTest, SnapshotJSONCarriesNoControlCharacters) {
  statusDTO s = b_->ImportText(Link("a.example", "%D0%9E%D1%84%D0%B8%D1%81%1B%5B2K%0D%C2%9Bok"));
  ASSERT_EQ(s.Profiles.size(), 1u);
  s.Notice += "\nвторая строка\x07";
  s.Detail = "upgrade rejected: 200 \x1b]0;title\x07x";
  const std::string json = StatusJSON(s);
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  EXPECT_THAT(json, HasSubstr(R"("label":"Офис)" + r + r + r + R"(ok")"));
  EXPECT_THAT(json, HasSubstr(R"(\nвторая строка)" + r + "\""));
  EXPECT_THAT(json, HasSubstr(R"("detail":"upgrade rejected: 200 )" + r + "x\""));
  EXPECT_EQ(json.find("\\u001b"), std::string::npos) << json;
  EXPECT_EQ(json.find("\\u0007"), std::string::npos) << json;
}

// The counters go with a live tunnel only; a session that ended leaves none.
TEST_F(BindingsTest, TrafficCountersFollowTheLiveTunnel) {
  {
    std::lock_guard l(engine_.mu);
    engine_.traffic = {5000000000, 1200, 4000, 30, 3725};
  }
  EXPECT_THAT(StatusJSON(b_->GetStatus()), HasSubstr(R"("bytesIn":0,)"));
  Import("a.example");
  b_->Connect();
  EXPECT_THAT(StatusJSON(b_->GetStatus()),
              HasSubstr(R"("detail":"","bytesIn":5000000000,"bytesOut":1200,"packetsIn":4000,"packetsOut":30,)"
                        R"("sessionSeconds":3725,)"));
  engine_.Set("error");
  EXPECT_EQ(b_->GetStatus().Traffic.BytesIn, 0u);
}

TEST_F(BindingsTest, ImportGivesTheEngineTheProfileAndListsIt) {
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
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "server", "address", "active", "confirm", "insecure"}));
}

TEST_F(BindingsTest, FailedImportsAreWordedInTheSnapshot) {
  statusDTO s = b_->ImportText("not credentials at all");
  EXPECT_NE(s.Error, "");
  EXPECT_EQ(s.Error, wording::FriendlyError(clientcfg::ParseAuto("not credentials at all").error()));
  // The parser's own text goes along, for the page to show under the wording.
  EXPECT_EQ(s.Detail, clientcfg::ParseAuto("not credentials at all").error().text());
  EXPECT_EQ(s.Notice, "");
  EXPECT_TRUE(s.Profiles.empty());
  // Parsed but incomplete: the store's validation refuses it.
  s = b_->ImportText(R"({"server":"x","server_public_key":"k","client_private_key":"p"})");
  EXPECT_EQ(s.Error, wording::friendlyMessage("address is required"));
  EXPECT_TRUE(s.Profiles.empty());
}

// A successful import says which profile it added or updated; the notice
// stays through polls until the next action.
TEST_F(BindingsTest, ImportNoticeNamesTheProfileUntilTheNextAction) {
  EXPECT_EQ(b_->ImportText(Link("a.example", "Офис")).Notice, "Добавлен профиль «Офис».");
  EXPECT_EQ(b_->GetStatus().Notice, "Добавлен профиль «Офис».");
  statusDTO s = b_->ImportText(Link("a.example", "Офис 2"));
  EXPECT_EQ(s.Notice, "Профиль «Офис 2» обновлён.");
  EXPECT_EQ(s.Profiles.size(), 1u);
  // A failed import clears it, and so does any other action.
  EXPECT_EQ(b_->ImportText("nonsense").Notice, "");
  Import("b.example");
  EXPECT_EQ(b_->SelectProfile(s.ActiveID).Notice, "");
  EXPECT_EQ(b_->GetStatus().Notice, "");
}

// A link from outside (the arguments, a later start) is imported like a
// paste, and the notice names the profile and its server, warns when its
// certificate checks are off, and marks it to be asked about before its
// first connect, which the page's connect then clears.
TEST_F(BindingsTest, LinkFromOutsideIsNamedAndAskedAboutOnce) {
  ASSERT_TRUE(b_->ImportLink(Link("deep.example:443", "Deep") + "&insecure=1"));
  statusDTO s = b_->GetStatus();
  EXPECT_EQ(s.Notice,
            "Профиль «Deep» (сервер deep.example:443) получен по ссылке и выбран.\n"
            "Внимание: проверка сертификата сервера для этого профиля отключена (insecure=1).");
  ASSERT_EQ(s.Profiles.size(), 1u);
  EXPECT_TRUE(s.Profiles[0].Active && s.Profiles[0].Confirm && s.Profiles[0].Insecure);
  EXPECT_EQ(s.Server, "deep.example:443");
  EXPECT_TRUE(b_->needsConfirm());
  EXPECT_EQ(b_->Connect().Status, "connected");
  EXPECT_FALSE(b_->GetStatus().Profiles[0].Confirm);
  b_->Disconnect();
  EXPECT_FALSE(b_->needsConfirm());

  // A pasted import is the user's own: nothing to ask.
  ASSERT_TRUE(b_->ImportLink(Link("other.example")));
  EXPECT_TRUE(b_->GetStatus().Profiles[1].Confirm);
  EXPECT_FALSE(b_->ImportText(Link("other.example")).Profiles[1].Confirm);
  // A bad link is an error in the user's words with its own text beneath,
  // changes nothing, and goes with the next action.
  EXPECT_FALSE(b_->ImportLink("tavro://connect?server="));
  s = b_->GetStatus();
  EXPECT_EQ(s.Error,
            "Ссылка tavro:// не импортирована. В ней не хватает данных или они неверны: возьмите новую ссылку в "
            "кабинете.");
  EXPECT_THAT(s.Detail, HasSubstr("server"));
  EXPECT_EQ(s.Notice, "");
  EXPECT_EQ(s.Profiles.size(), 2u);
  EXPECT_EQ(b_->SelectProfile(s.Profiles[0].ID).Error, "");
  EXPECT_EQ(b_->GetStatus().Detail, "");
}

// A store that failed to decode is told once, naming its copy; a folder in
// the file's place is told as the save it stops, in the user's words.
TEST_F(BindingsTest, StoreDamageIsTold) {
  fs::create_directories(root_ / "Tavro");
  WriteFile("Tavro/profiles.json", R"({"profiles": [{"id": 7}]})");
  profiles::ProfileStoreOptions so;
  so.dir = root_ / "Tavro";
  auto damaged = profiles::NewProfileStore(so);
  ASSERT_FALSE(damaged->Load());
  ASSERT_TRUE(damaged->SetAside());
  Bindings b(engine_, *damaged, {});
  EXPECT_EQ(b.GetStatus().Notice, profiles::DamagedStoreText(*damaged->SetAside()));
  EXPECT_EQ(b.ImportText(Link("a.example")).Notice, "Добавлен профиль «a.example».");
  EXPECT_EQ(b.SelectProfile(b.GetStatus().ActiveID).Notice, "");

  fs::remove(root_ / "Tavro" / "profiles.json");
  fs::create_directories(root_ / "Tavro" / "profiles.json");
  statusDTO s = b.ImportText(Link("b.example"));
  EXPECT_THAT(s.Error, ::testing::StartsWith("Профили не сохранены: не удалось записать файл "));
  EXPECT_NE(s.Detail, "");
  EXPECT_FALSE(fs::exists(root_ / "Tavro" / "profiles.json.tmp"));
}

// A link that arrives while a tunnel is up, or coming up, adds its profile
// and leaves the active one, the engine's bundle and the card alone.
TEST_F(BindingsTest, LinkWhileUpIsAddedNotChosen) {
  const std::string a = Import("a.example", "A");
  for (const std::string status : {"connected", "connecting", "reconnecting"}) {
    SCOPED_TRACE(status);
    engine_.Set(status);
    ASSERT_TRUE(b_->ImportLink(Link(status + ".example", "B")));
    statusDTO s = b_->GetStatus();
    EXPECT_EQ(s.Notice, "Профиль «B» (сервер " + status +
                            ".example) получен по ссылке и добавлен. Выбрать его можно после отключения.");
    EXPECT_EQ(s.ActiveID, a);
    EXPECT_EQ(s.Server, "a.example");
    EXPECT_EQ(s.Name, "A");
    ASSERT_FALSE(s.Profiles.empty());
    EXPECT_TRUE(s.Profiles.front().Active);
    EXPECT_FALSE(s.Profiles.back().Active);
    EXPECT_TRUE(s.Profiles.back().Confirm);
    // The live profile's own link updates it for the next connect.
    ASSERT_TRUE(b_->ImportLink(Link("a.example", "A")));
    EXPECT_THAT(b_->GetStatus().Notice, HasSubstr("получен по ссылке и обновлён"));
    EXPECT_EQ(store_->ActiveID(), a);
  }
  engine_.Set("disconnected");
  EXPECT_EQ(b_->GetStatus().Profiles.size(), 4u);
}

// An old error goes when the card comes to name another profile; a host the
// engine still holds is not the page's to let go.
TEST_F(BindingsTest, ProfileChangesClearAnOldError) {
  const std::string a = Import("a.example");
  const std::string b = Import("b.example");
  const std::function<statusDTO()> changes[] = {
      [&] { return b_->SelectProfile(a); },
      [&] { return b_->ImportText(Link("c.example")); },
      [&] { return b_->DeleteProfile(b); },
  };
  for (const auto& change : changes) {
    engine_.Set("error");
    engine_.err = "dial tcp: connection refused";
    EXPECT_NE(b_->GetStatus().Error, "");
    statusDTO s = change();
    EXPECT_EQ(s.Status, "disconnected");
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(s.Detail, "");
  }
}

// Turning reconnecting off while the engine dials again reaches the engine
// and the page says the attempts end.
TEST_F(BindingsTest, ReconnectOffWhileRetryingIsTold) {
  Import("a.example");
  b_->SetReconnect("true");
  engine_.Set("reconnecting");
  statusDTO s = b_->SetReconnect("false");
  EXPECT_FALSE(engine_.reconnect);
  EXPECT_EQ(s.Notice, kReconnectStopped);
  EXPECT_FALSE(s.Reconnect);
  engine_.Set("connected");
  EXPECT_EQ(b_->SetReconnect("false").Notice, "");
}

TEST_F(BindingsTest, ImportFileNamesTheProfileAfterTheFile) {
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

  // Notepad's "UTF-8 with BOM": the mark is not part of the text.
  picked_ = std::string(WriteFile("bom.json", "\xEF\xBB\xBF" + Link("bom.example")).string());
  s = b_->ImportFile();
  ASSERT_EQ(s.Error, "");
  EXPECT_EQ(s.Profiles.back().Label, "bom");
}

TEST_F(BindingsTest, ImportFileCancelledOrFailing) {
  picked_ = std::string();
  EXPECT_EQ(b_->ImportFile().Error, "");
  // Texts no wording knows come with a general sentence and themselves as
  // the detail.
  picked_ = Fail(Error::Msg("dialog broke"));
  EXPECT_EQ(b_->ImportFile().Detail, "dialog broke");
  picked_ = std::string((root_ / "absent.toml").string());
  EXPECT_THAT(b_->ImportFile().Detail, HasSubstr("absent.toml"));
  // A folder is named as one on every OS (Windows would say "Permission
  // denied" when asked to open it).
  picked_ = clientcfg::PathToUTF8(root_);
  const statusDTO folder = b_->ImportFile();
  EXPECT_THAT(folder.Detail, HasSubstr("directory"));
  EXPECT_EQ(folder.Error, wording::friendlyMessage(folder.Detail));
  EXPECT_TRUE(b_->GetStatus().Profiles.empty());
}

TEST_F(BindingsTest, ConnectAndDisconnectRecordTimeAndTray) {
  Import("a.example");
  statusDTO s = b_->Connect();
  EXPECT_EQ(s.Status, "connected");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.ConnectedAt, "2026-01-02T03:04:05Z");
  // Already connected (the tray connected after the page's last poll).
  s = b_->Connect();
  EXPECT_EQ(s.Error, "Уже подключено.");
  EXPECT_EQ(s.Status, "connected");
  s = b_->Disconnect();
  EXPECT_EQ(s.Status, "disconnected");
  EXPECT_EQ(s.ConnectedAt, "");
  EXPECT_EQ(tray_.Shown(), (std::vector<std::string>{"Подключено", "Отключено"}));
  EXPECT_TRUE(tray_.Notices().empty());
}

// The tray follows the engine whoever changed its status: a session that
// ended by itself relabels it and tells the user why; a disconnect by the
// user or a failed connect tells nothing.
TEST_F(BindingsTest, TrayFollowsTheEngineAndTellsOfADrop) {
  Import("a.example");
  b_->Connect();
  engine_.Set("error");
  engine_.err = "session: read: EOF";
  b_->observeStatus();
  b_->observeStatus();  // nothing new: nothing told twice
  EXPECT_EQ(tray_.Shown(), (std::vector<std::string>{"Подключено", "Ошибка"}));
  EXPECT_EQ(tray_.Notices(), (std::vector<std::string>{std::string(desktop::kTrayDropTitle) + ": " +
                                                       wording::friendlyMessage("session: read: EOF")}));
  // Another client took the tunnel down: relabelled, not a drop.
  b_->Connect();
  engine_.Set("disconnected");
  b_->observeStatus();
  engine_.connect_error = "dial tcp: connection refused";
  b_->Connect();
  EXPECT_EQ(tray_.Shown(), (std::vector<std::string>{"Подключено", "Ошибка", "Подключено", "Отключено", "Ошибка"}));
  EXPECT_EQ(tray_.Notices().size(), 1u);
}

// Reconnecting shows in the tray and keeps the connect time and counters;
// only its end in "error" is a drop to tell of.
TEST_F(BindingsTest, ReconnectingShowsAndItsFailureIsADrop) {
  Import("a.example");
  b_->Connect();
  for (const char* status : {"reconnecting", "connected", "reconnecting"}) {
    engine_.Set(status);
    b_->observeStatus();
  }
  EXPECT_TRUE(tray_.Notices().empty());
  statusDTO s = b_->GetStatus();
  EXPECT_EQ(s.Status, "reconnecting");
  EXPECT_EQ(s.ConnectedAt, "2026-01-02T03:04:05Z");
  engine_.Set("error");
  engine_.err = "upgrade rejected: HTTP/1.1 403 Forbidden";
  b_->observeStatus();
  EXPECT_EQ(tray_.Shown(), (std::vector<std::string>{"Подключено", "Переподключение…", "Подключено",
                                                     "Переподключение…", "Ошибка"}));
  EXPECT_EQ(tray_.Notices().size(), 1u);
  EXPECT_EQ(desktop::trayView("reconnecting").toggle, "Отключить");
}

TEST_F(BindingsTest, FailedConnectLeavesTimeAlone) {
  Import("a.example");
  engine_.connect_error = "dial tcp: connection refused";
  statusDTO s = b_->Connect();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Error, wording::friendlyMessage("connection refused"));
  EXPECT_EQ(s.ConnectedAt, "");
  EXPECT_EQ(tray_.Shown(), (std::vector<std::string>{"Ошибка"}));
  // The engine's error keeps showing in later polls, worded.
  EXPECT_EQ(b_->GetStatus().Error, s.Error);
}

TEST_F(BindingsTest, ConnectWithAnEmptyStoreFailsTheEnginesValidation) {
  statusDTO s = b_->Connect();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Error, wording::friendlyMessage("server is required"));
  EXPECT_EQ(engine_.connects, 1);
}

TEST_F(BindingsTest, ConnectUsesTheActiveProfileAgain) {
  std::string a = Import("a.example");
  Import("b.example");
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
  engine_.Set("connected");
  EXPECT_EQ(b_->GetStatus().ConnectedAt, "2026-01-02T03:04:05Z");
}

TEST_F(BindingsTest, SelectRefusedWhileBusyAllowedOtherwise) {
  std::string a = Import("a.example");
  std::string b = Import("b.example");
  for (std::string busy : {"connecting", "connected", "reconnecting"}) {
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
  s = b_->SelectProfile("0123456789abcdef");
  EXPECT_EQ(s.Error, wording::FriendlyError(Error::Msg(profiles::kProfileNotFound)));
  EXPECT_EQ(s.ActiveID, a);
}

// A switch confirmed while connected moves the tunnel to the chosen profile
// in one engine step (no disconnect of its own, which would lift the kill
// switch's block); a failed connect leaves the chosen profile active with
// its error; with no tunnel up it chooses and connects; an unknown profile
// changes nothing.
TEST_F(BindingsTest, SwitchProfileMovesTheTunnel) {
  std::string a = Import("a.example");
  std::string b = Import("b.example");
  ASSERT_EQ(b_->SelectProfile(a).Error, "");
  ASSERT_EQ(b_->Connect().Status, "connected");
  statusDTO s = b_->SwitchProfile(b);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Status, "connected");
  EXPECT_EQ(s.ActiveID, b);
  EXPECT_EQ(s.Server, "b.example");
  EXPECT_EQ(s.ConnectedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(tray_.Last().tooltip, "Tavro · подключено");
  {
    MutexLock l(engine_.mu);
    EXPECT_EQ(engine_.events, (std::vector<std::string>{"connect", "switch b.example", "connect"}));
    engine_.connect_error = "tls dial: connection refused";
  }
  s = b_->SwitchProfile(a);
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.ActiveID, a);
  EXPECT_EQ(s.Detail, "tls dial: connection refused");
  EXPECT_EQ(s.Error, wording::FriendlyError(Error::Msg("tls dial: connection refused")));
  EXPECT_EQ(s.ConnectedAt, "");

  // Not connected: chosen and connected.
  {
    MutexLock l(engine_.mu);
    engine_.connect_error.clear();
  }
  s = b_->SwitchProfile(b);
  EXPECT_EQ(s.Status, "connected");
  EXPECT_EQ(s.ActiveID, b);
  s = b_->SwitchProfile("0123456789abcdef");
  EXPECT_EQ(s.Error, wording::FriendlyError(Error::Msg(profiles::kProfileNotFound)));
  EXPECT_EQ(s.ActiveID, b);
  EXPECT_EQ(s.Status, "connected");
  MutexLock l(engine_.mu);
  EXPECT_EQ(engine_.events, (std::vector<std::string>{"connect", "switch b.example", "connect", "switch a.example",
                                                      "connect", "connect"}));
}

// Chosen in the tray while connected, another profile is left for the page
// to ask about, handed over by one poll; the active one changes nothing;
// a profile that came by a link counts as confirmed once switched to.
TEST_F(BindingsTest, TrayChoiceWhileConnectedAsksInTheWindow) {
  std::string a = Import("a.example");
  ASSERT_EQ(b_->Connect().Status, "connected");
  ASSERT_TRUE(b_->ImportLink(Link("b.example", "B")));
  const std::string b = b_->GetStatus().Profiles.back().ID;
  EXPECT_TRUE(b_->chooseFromTray(b));
  EXPECT_FALSE(b_->chooseFromTray(a));
  statusDTO s = b_->GetStatus();
  EXPECT_EQ(s.AskSwitch, b);
  EXPECT_EQ(s.ActiveID, a);
  EXPECT_EQ(b_->GetStatus().AskSwitch, "");
  EXPECT_TRUE(tray_.Notices().empty());
  EXPECT_TRUE(b_->GetStatus().Profiles.back().Confirm);
  s = b_->SwitchProfile(b);
  EXPECT_EQ(s.ActiveID, b);
  EXPECT_FALSE(s.Profiles.back().Confirm);
  // Nothing up: the tray's choice is made at once.
  b_->Disconnect();
  EXPECT_FALSE(b_->chooseFromTray(a));
  EXPECT_EQ(b_->GetStatus().ActiveID, a);
  EXPECT_EQ(b_->GetStatus().AskSwitch, "");
  EXPECT_TRUE(IsConnectionCall("switchProfile"));
}

TEST_F(BindingsTest, DeleteRules) {
  std::string a = Import("a.example");
  std::string b = Import("b.example");
  std::string c = Import("c.example");
  // While connected: the active profile is kept, another may go.
  engine_.Set("reconnecting");
  EXPECT_EQ(b_->DeleteProfile(c).Error, kDeleteWhileConnected);
  engine_.Set("connected");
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
  EXPECT_EQ(b_->DeleteProfile(c).Error, wording::FriendlyError(Error::Msg(profiles::kProfileNotFound)));
  // The last profile gone, the engine holds nothing from it: a connect
  // fails the engine's validation instead of using the deleted key.
  s = b_->DeleteProfile(a);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Server, "");
  EXPECT_EQ(engine_.Bundle(), clientcfg::Bundle());
  EXPECT_EQ(b_->Connect().Status, "error");
}

TEST_F(BindingsTest, CallChecksArgumentsAndAnswersJSON) {
  Import("a.example");
  auto r = b_->Call("getStatus", "[]");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with(R"({"status":"disconnected")"));
  struct Case {
    std::string_view name, args, error;
  } cases[] = {
      {"getStatus", "[1]", "getStatus: wrong number of arguments: want 0, got 1"},
      {"selectProfile", "[]", "selectProfile: wrong number of arguments: want 1, got 0"},
      {"deleteProfile", "[\"a\",\"b\"]", "deleteProfile: wrong number of arguments: want 1, got 2"},
      {"switchProfile", "[]", "switchProfile: wrong number of arguments: want 1, got 0"},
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
  EXPECT_EQ(*opened, "null");
  EXPECT_EQ(opened_, "https://cabinet.test/x");
}

TEST_F(BindingsTest, OpenCabinetPassesTheLaunchersError) {
  BindingsOptions opt;
  opt.open_url = [](std::string_view) -> tavro::Status { return FailMsg("no browser"); };
  Bindings b(engine_, *store_, opt);
  auto r = b.Call("openCabinet", "[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no browser");
}

// Polls run while a slow connect holds the connection lock on another
// thread; they must not wait for it, and see "connecting".
TEST_F(BindingsTest, SnapshotsDoNotWaitForAConnect) {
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
  std::thread t([&] { b.Connect(); });
  while (b.GetStatus().Status != "connecting") std::this_thread::yield();
  EXPECT_EQ(b.SelectProfile("x").Error, kSwitchWhileConnected);
  {
    std::lock_guard l(slow.gate_mu);
    slow.open = true;
  }
  slow.gate_cv.notify_all();
  t.join();
  EXPECT_EQ(b.GetStatus().ConnectedAt, "1970-01-01T00:00:01Z");
}

// The reconnect setting lives in its own file beside the profiles: the page
// changes it, the engine follows, and the next start reads it back. What
// cannot be stored changes nothing.
TEST_F(BindingsTest, ReconnectSettingIsStoredAndGivenToTheEngine) {
  const fs::path file = root_ / "Tavro" / "settings.json";
  BindingsOptions opt;
  opt.settings_file = file;
  FakeEngine engine;
  {
    Bindings b(engine, *store_, opt);
    EXPECT_FALSE(b.GetStatus().Reconnect);
    auto answer = b.Call("setReconnect", R"(["true"])");
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, HasSubstr(R"("reconnect":true,"killSwitch":false,)"));
    EXPECT_TRUE(engine.reconnect);
    EXPECT_TRUE(b.SetKillSwitch("true").KillSwitch);
    EXPECT_TRUE(engine.kill_switch);
    EXPECT_TRUE(b.SetAllowLan("true").AllowLan);
    EXPECT_TRUE(engine.allow_lan);
    EXPECT_EQ(b.SetReconnect("yes").Error,
              wording::FriendlyError(Error::Msg(R"(setReconnect: want "true" or "false")")));
    EXPECT_TRUE(b.GetStatus().Reconnect);
  }
  EXPECT_EQ(profiles::LoadSettings(file), (profiles::Settings{true, true, true}));
  FakeEngine next;
  Bindings again(next, *store_, opt);
  EXPECT_TRUE(next.reconnect);
  EXPECT_TRUE(next.kill_switch);
  EXPECT_TRUE(next.allow_lan);
  EXPECT_TRUE(again.GetStatus().Reconnect);

  // A file that is not settings: the defaults, and the file is kept.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"reconnect":"yes"})";
  EXPECT_FALSE(profiles::LoadSettings(file));
  FakeEngine third;
  third.reconnect = true;
  Bindings b3(third, *store_, opt);
  EXPECT_FALSE(third.reconnect);
  // Where no file can be written, the setting stays as it was.
  BindingsOptions blocked;
  blocked.settings_file = WriteFile("plain", "x") / "settings.json";
  Bindings b4(third, *store_, blocked);
  statusDTO s = b4.SetReconnect("true");
  EXPECT_NE(s.Error, "");
  EXPECT_FALSE(s.Reconnect);
  EXPECT_FALSE(third.reconnect);
}

// Each state its icon and status line; the tooltip names the profile only
// outside the two plain states; the menu's profiles may be chosen in every
// state (while up, the window asks), and connecting needs a profile.
TEST(TrayViewTest, EachStateItsIconTooltipAndChoice) {
  const std::vector<desktop::TrayProfile> one = {{"a1", "Офис", true}};
  struct Case {
    std::string status;
    std::vector<desktop::TrayProfile> profiles;
    std::string line, toggle, tooltip;
    desktop::TrayIcon icon;
    bool toggle_enabled, choose_enabled;
  } cases[] = {
      {"disconnected", one, "Отключено", "Подключить", "Tavro by KALVE", TrayIcon::kDisconnected, true, true},
      {"disconnected", {}, "Отключено", "Подключить", "Tavro by KALVE", TrayIcon::kDisconnected, false, true},
      {"connected", one, "Подключено", "Отключить", "Tavro · подключено", TrayIcon::kConnected, true, true},
      {"connecting", one, "Подключение…", "Отключить", "Tavro · подключение… · «Офис»", TrayIcon::kBusy, true, true},
      {"reconnecting", one, "Переподключение…", "Отключить", "Tavro · переподключение… · «Офис»", TrayIcon::kBusy,
       true, true},
      {"error", one, "Ошибка", "Подключить", "Tavro · ошибка · «Офис»", TrayIcon::kAlert, true, true},
      {"error", {}, "Ошибка", "Подключить", "Tavro · ошибка · «Офис»", TrayIcon::kAlert, false, true},
      {"blocked", one, "Трафик заблокирован", "Отключить", "Tavro · трафик заблокирован · «Офис»", TrayIcon::kAlert,
       true, true},
      {"weird", one, "Отключено", "Подключить", "Tavro by KALVE", TrayIcon::kDisconnected, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    desktop::TrayView v = desktop::trayView(c.status, "Офис", c.profiles);
    EXPECT_EQ(v.status, c.line);
    EXPECT_EQ(v.toggle, c.toggle);
    EXPECT_EQ(v.tooltip, c.tooltip);
    EXPECT_EQ(v.icon, c.icon);
    EXPECT_EQ(v.toggle_enabled, c.toggle_enabled);
    EXPECT_EQ(v.choose_enabled, c.choose_enabled);
    EXPECT_EQ(v.profiles, c.profiles);
  }
  EXPECT_EQ(desktop::trayView("error").tooltip, "Tavro · ошибка");
}

// The tray lists the store's profiles with the active one marked and names
// the engine's profile, following a choice made on the page.
TEST_F(BindingsTest, TrayListsTheProfilesAndNamesTheEnginesOne) {
  const std::string a = Import("a.example", "A");
  const std::string b = Import("b.example", "B");
  engine_.Set("connecting");
  b_->observeStatus();
  desktop::TrayView v = tray_.Last();
  EXPECT_EQ(v.tooltip, "Tavro · подключение… · «B»");
  EXPECT_EQ(v.profiles, (std::vector<desktop::TrayProfile>{{a, "A", false}, {b, "B", true}}));
  engine_.Set("disconnected");
  b_->SelectProfile(a);
  b_->observeStatus();
  EXPECT_EQ(tray_.Last().profiles, (std::vector<desktop::TrayProfile>{{a, "A", true}, {b, "B", false}}));
  EXPECT_TRUE(tray_.Last().choose_enabled);
}

// The log-in setting writes or removes the entry first and is stored only
// when that worked; a store that fails puts the entry back as it was.
TEST_F(BindingsTest, AutostartSettingFollowsTheEntryItWrites) {
  const fs::path file = root_ / "Tavro" / "settings.json";
  std::vector<bool> entry;
  tavro::Status entry_result;
  BindingsOptions opt;
  opt.settings_file = file;
  opt.set_autostart = [&](bool on) -> tavro::Status {
    entry.push_back(on);
    return entry_result;
  };
  FakeEngine engine;
  Bindings b(engine, *store_, opt);
  auto answer = b.Call("setAutostart", R"(["true"])");
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, HasSubstr(R"("autostart":true,"connectOnStart":false,)"));
  EXPECT_TRUE(b.Call("setConnectOnStart", R"(["true"])"));
  profiles::Settings want;
  want.autostart = want.connect_on_start = true;
  EXPECT_EQ(profiles::LoadSettings(file), want);

  entry_result = FailMsg("registry set Run value: Windows error 5");
  statusDTO s = b.SetAutostart("false");
  EXPECT_EQ(s.Detail, "registry set Run value: Windows error 5");
  EXPECT_TRUE(s.Autostart);
  EXPECT_EQ(profiles::LoadSettings(file), want);
  EXPECT_NE(b.SetAutostart("on").Error, "");
  EXPECT_EQ(entry, (std::vector<bool>{true, false}));

  // An error the engine holds (a failed connect) is no failure to store.
  {
    MutexLock l(engine.mu);
    engine.status = "error";
    engine.err = "dial tcp: connection refused";
  }
  entry_result = {};
  EXPECT_NE(b.SetAutostart("false").Error, "");
  EXPECT_TRUE(b.SetAutostart("true").Autostart);
  EXPECT_EQ(entry, (std::vector<bool>{true, false, false, true}));
  EXPECT_TRUE(profiles::LoadSettings(file)->autostart);
  entry.resize(2);

  // The file cannot be written: the entry goes back to "on".
  entry_result = {};
  BindingsOptions blocked = opt;
  blocked.settings_file = WriteFile("plain", "x") / "settings.json";
  Bindings b2(engine, *store_, blocked);
  EXPECT_NE(b2.SetAutostart("true").Error, "");
  EXPECT_EQ(entry, (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(b2.GetStatus().Autostart);
}

// A settings file that cannot be read: the defaults, said once in a notice
// that the next action clears.
TEST_F(BindingsTest, DamagedSettingsFallBackWithOneNotice) {
  const fs::path file = WriteFile("settings.json", R"({"autostart": 1, "reconnect": true})");
  BindingsOptions opt;
  opt.settings_file = file;
  FakeEngine engine;
  Bindings b(engine, *store_, opt);
  statusDTO s = b.GetStatus();
  EXPECT_FALSE(s.Reconnect);
  EXPECT_THAT(s.Notice, HasSubstr(std::string(kSettingsDamaged)));
  EXPECT_THAT(s.Notice, HasSubstr("autostart is not true or false"));
  EXPECT_EQ(b.SetConnectOnStart("true").Notice, "");
  EXPECT_EQ(b.GetStatus().Notice, "");
}

// The connect at start-up: nothing without a profile, the page's question
// for a profile that came by a link, no dial without rights (the start-up
// notice says why), else one connect.
TEST_F(BindingsTest, StartUpConnectFollowsTheConfirmationAndRightsRules) {
  EXPECT_FALSE(b_->startUpConnect(true));
  ASSERT_TRUE(b_->ImportLink(Link("deep.example")));
  EXPECT_FALSE(b_->startUpConnect(true));
  EXPECT_THAT(b_->GetStatus().Notice, HasSubstr("Подтвердите в окне первое подключение к deep.example"));
  EXPECT_EQ(engine_.Connects(), 0);

  Import("a.example");
  EXPECT_FALSE(b_->startUpConnect(false));
  EXPECT_EQ(engine_.Connects(), 0);
  EXPECT_TRUE(b_->startUpConnect(true));
  EXPECT_EQ(engine_.Connects(), 1);
  EXPECT_EQ(b_->GetStatus().Status, "connected");
}

// The start-up notice: its lines in the snapshot, the network line gone
// with the next action once the rights are there, the rights line never;
// the restart button's refusal leaves the notice and says so.
TEST_F(BindingsTest, StartUpNoticeStaysWhileItHoldsAndTheRestartAnswers) {
  b_->SetStartUp({"", std::string(kNetworkRestored), false});
  auto json = nlohmann::json::parse(*b_->Call("getStatus", "[]"));
  EXPECT_EQ(json["startNotice"], kNetworkRestored);
  EXPECT_EQ(json["restartAdmin"], false);
  // Nothing to restart with the rights there.
  EXPECT_THAT(b_->RestartAsAdmin().Error, HasSubstr("не предусмотрен"));
  Import("a.example");
  EXPECT_EQ(b_->GetStatus().StartNotice, "");

  int restarts = 0;
  tavro::Status answer = Fail(kRestartRefused);
  BindingsOptions opt;
  opt.restart_elevated = [&] {
    ++restarts;
    return answer;
  };
  FakeEngine engine;
  Bindings b(engine, *store_, opt);
  b.SetStartUp({std::string(kRightsNeeded), std::string(kNetworkMayBeChanged), true});
  const std::string both = std::string(kRightsNeeded) + "\n" + std::string(kNetworkMayBeChanged);
  statusDTO s = b.RestartAsAdmin();
  EXPECT_EQ(s.Error, "Перезапуск отменён: права администратора не получены.");
  EXPECT_EQ(s.StartNotice, both);
  EXPECT_TRUE(s.RestartAdmin);
  answer = FailMsg("restart as administrator: The system cannot find the file specified.");
  s = b.RestartAsAdmin();
  EXPECT_EQ(s.Error, "Не удалось перезапустить Tavro от имени администратора.");
  EXPECT_THAT(s.Detail, HasSubstr("cannot find the file"));
  answer = {};
  EXPECT_EQ(b.RestartAsAdmin().Error, "");
  EXPECT_EQ(restarts, 3);
  EXPECT_EQ(b.SelectProfile("nope").StartNotice, both);
}

// Without the adapter's rights a connect fails before the engine dials,
// with the adapter's own error in the user's words.
TEST_F(BindingsTest, ConnectWithoutRightsNeverDials) {
  BindingsOptions opt;
  opt.check_rights = [] { return tavro::Status(FailMsg("create TUN (run as root): Operation not permitted")); };
  FakeEngine engine;
  Bindings b(engine, *store_, opt);
  Import("a.example");
  ASSERT_TRUE(b.SelectProfile(store_->ActiveID()).Error.empty());
  statusDTO s = b.Connect();
  EXPECT_EQ(engine.Connects(), 0);
  EXPECT_NE(s.Error, "");
  EXPECT_EQ(s.Detail, "create TUN (run as root): Operation not permitted");
}

TEST_F(BindingsTest, RenameProfileKeepsTheNameOverAReimport) {
  std::string a = Import("a.example", "Office");
  auto answer = b_->Call("renameProfile", R"([")" + a + R"(", "Мой офис"])");
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, HasSubstr(R"("label":"Мой офис")"));
  Import("a.example", "Office2");
  EXPECT_EQ(b_->GetStatus().Profiles[0].Label, "Мой офис");
  EXPECT_EQ(b_->RenameProfile(a, " ").Error, profiles::kEmptyLabel);
  EXPECT_EQ(b_->RenameProfile("nope", "x").Error, wording::FriendlyError(Error::Msg(profiles::kProfileNotFound)));
  EXPECT_FALSE(b_->Call("renameProfile", R"(["x"])"));
}

TEST(StatusJSONTest, VersionDefaultAndBadUTF8) {
  statusDTO s;
  s.Status = "disconnected";
  s.Version = "\xff";
  s.DNS = std::vector<std::string>{};
  std::string j = StatusJSON(s);
  EXPECT_THAT(j, HasSubstr(R"("dns":[])"));
  EXPECT_THAT(j, HasSubstr("\"version\":\"\xEF\xBF\xBD\""));
}

}  // namespace
}  // namespace tavro::app
