// The functions the page calls, the status snapshot they answer with,
// and the connect and disconnect steps they share with the tray. Portable:
// the engine, the file dialog and the browser launcher are reached through
// the small seams below, so the window of each OS and the tests plug in
// their own.
//
// Threads: the window runs every page function on its UI thread, except
// that it runs Connect and Disconnect (and the tray's toggle and quit) on
// its connection task, so that a slow connect never freezes the window. The
// connection lock serialises doConnect and doDisconnect; snapshots never
// take it, so the page keeps polling and sees "connecting" meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/log_book.h"
#include "app/start_notice.h"
#include "app/status_dto.h"
#include "base/error.h"
#include "base/mutex.h"
#include "clientcfg/bundle.h"
#include "desktop/tray.h"
#include "profiles/profile_store.h"
#include "profiles/settings.h"

namespace tavro::client {
class Engine;
}

namespace tavro::app {

// EngineControl is what the bindings need of the tunnel engine. Methods
// may be called from any thread.
class EngineControl {
 public:
  virtual ~EngineControl() = default;
  // Status returns the status text ("disconnected", "connecting",
  // "connected", "reconnecting", "error", "blocked") and the last error
  // text.
  virtual std::pair<std::string, std::string> Status() const = 0;
  virtual clientcfg::Bundle Bundle() const = 0;
  // SetBundle validates and stores the bundle for the next connect.
  virtual tavro::Status SetBundle(const clientcfg::Bundle& bundle) = 0;
  // Connect returns once the tunnel is up or has failed; it fails with
  // "already connected" while connecting or connected.
  virtual tavro::Status Connect() = 0;
  // Disconnect ends any session and leaves the status "disconnected".
  virtual void Disconnect() = 0;
  // ClearBundle drops the bundle held for the next connect.
  virtual void ClearBundle() = 0;
  // DismissError turns an "error" with nothing left of the tunnel into
  // "disconnected" with no error text; a host the kill switch keeps
  // blocked stays as it is.
  virtual void DismissError() {}
  // AdoptBlock takes a kill switch block left from before this run as the
  // engine's own ("blocked" until Disconnect); reports whether there was one.
  virtual bool AdoptBlock() { return false; }
  // Traffic returns the live tunnel's counters; all zero while none is up.
  virtual TrafficDTO Traffic() const { return {}; }
  // SetReconnect turns dialling again after a session ended by itself on
  // or off, for the live connection too.
  virtual void SetReconnect(bool) {}
  // SetKillSwitch turns keeping the host blocked after the tunnel ended by
  // itself on or off.
  virtual void SetKillSwitch(bool) {}
  // SetAllowLan lets the kill switch's next block pass the local network.
  virtual void SetAllowLan(bool) {}
  // Switch takes the live tunnel down and connects with the bundle held,
  // the kill switch's block (when on) held across; fails as Connect does.
  virtual tavro::Status Switch() {
    Disconnect();
    return Connect();
  }
};

// ControlEngine adapts the real engine; `engine` must outlive the result.
std::unique_ptr<EngineControl> ControlEngine(client::Engine& engine);

// The two refusal texts, given to the page as they stand.
inline constexpr std::string_view kSwitchWhileConnected = "Сначала отключите туннель, затем смените профиль.";
inline constexpr std::string_view kDeleteWhileConnected =
    "Нельзя удалить активный подключённый профиль. Отключитесь сначала.";
// kStartUpNeedsAdmin is the notice of a connect at start-up skipped for
// want of the rights that the tunnel needs.
#ifdef _WIN32
inline constexpr std::string_view kStartUpNeedsAdmin =
    "Подключение при запуске пропущено: для подключения нужны права администратора. "
    "Запустите Tavro от имени администратора.";
#else
inline constexpr std::string_view kStartUpNeedsAdmin =
    "Подключение при запуске пропущено: для подключения нужны права root.";
#endif
// kRestartRefused is restart_elevated's error when the user said no to
// the rights prompt.
inline constexpr ErrorKind kRestartRefused{"restart refused"};

// kSettingsDamaged starts the notice of a settings file that could not be
// read; the reason follows it.
inline constexpr std::string_view kSettingsDamaged = "Настройки не прочитаны, действуют настройки по умолчанию: ";

// kReconnectStopped is the notice when automatic reconnecting is turned off
// while the engine dials again.
inline constexpr std::string_view kReconnectStopped =
    "Автоматическое переподключение выключено: новых попыток не будет, туннель будет отключён.";

// BindingsOptions are the contacts with the desktop; empty ones mean the
// real ones of shell.h.
struct BindingsOptions {
  // pick_file returns the chosen path, or "" when the user cancelled.
  std::function<Result<std::string>()> pick_file;
  std::function<tavro::Status(std::string_view url)> open_url;
  // cabinet_url is the account page "openCabinet" opens.
  std::string cabinet_url;
  // now returns the current time in seconds since the Unix epoch (UTC).
  std::function<int64_t()> now;
  // settings_file keeps the settings the page changes; empty: they last
  // as long as the bindings.
  std::filesystem::path settings_file;
  // set_autostart writes or removes the log-in entry (SetAutostart).
  std::function<tavro::Status(bool on)> set_autostart;
  // log_book is the run's log for "getLog" and the diagnostics; null: none
  // (it must outlive the bindings).
  const LogBook* log_book = nullptr;
  // restart_elevated starts this application again with administrator
  // rights and, once the new one runs, ends this one; it fails when the
  // user refused (kRestartRefused) or it could not be started. Null: no
  // restart is offered (Linux).
  std::function<tavro::Status()> restart_elevated;
  // check_rights fails when this process may not set up the tunnel; a
  // connect then fails before it dials. Null means CheckTunRights.
  std::function<tavro::Status()> check_rights;
  // host_state returns what the client changed on the host, for the
  // diagnostics; null means HostStateText.
  std::function<std::string()> host_state;
};

class Bindings {
 public:
  // The engine and the store must outlive the bindings. The settings are
  // read from options.settings_file (defaults when it cannot be read) and
  // given to the engine.
  Bindings(EngineControl& engine, profiles::ProfileStore& store, BindingsOptions options);
  Bindings(const Bindings&) = delete;
  Bindings& operator=(const Bindings&) = delete;

  // SetTray hands over the tray controller (it must outlive the bindings
  // or be reset to null first); until then no tray is told anything.
  void SetTray(desktop::TrayController* tray) { follower_.SetTray(tray); }
  // observeStatus hands the engine's status to the tray, which follows it;
  // the window's status watcher calls it a few times a second, so a
  // session that ended by itself shows there too.
  void observeStatus();

  statusDTO snapshot() const;
  // applyActive gives the engine the active profile's bundle. With no
  // profile, or one whose key does not open, the engine is left holding no
  // bundle at all, so nothing from a deleted or unusable profile connects.
  tavro::Status applyActive();
  // doConnect connects with the active profile under the connection lock,
  // then records the connect time and shows the engine's status in the
  // tray (also after a failed connect).
  tavro::Status doConnect();
  // doDisconnect takes the tunnel down under the connection lock, clears
  // the connect time and tells the tray.
  void doDisconnect();

  // The page functions. All but OpenCabinet never fail: their failures are
  // the snapshot's "error".
  // GetStatus is the page's poll; it also hands over, once, the profile
  // the tray's menu chose while connected (askSwitch).
  statusDTO GetStatus();
  statusDTO ImportText(std::string_view text);
  statusDTO ImportFile();
  statusDTO SelectProfile(const std::string& id);
  statusDTO DeleteProfile(const std::string& id);
  statusDTO Connect();
  statusDTO Disconnect();
  tavro::Status OpenCabinet();
  // SetReconnect and SetKillSwitch store their setting ("true" or "false")
  // and give it to the engine; a failure to store it is the snapshot's
  // error and changes nothing.
  statusDTO SetReconnect(const std::string& on);
  statusDTO SetKillSwitch(const std::string& on);
  // SetAutostart writes or removes the log-in entry first; when that fails
  // nothing is stored. SetConnectOnStart is stored only; the next start
  // reads it (connectOnStart).
  statusDTO SetAutostart(const std::string& on);
  statusDTO SetConnectOnStart(const std::string& on);
  // RenameProfile gives the profile `id` the name `label`; the name stays
  // over later imports of the same credentials.
  statusDTO RenameProfile(const std::string& id, const std::string& label);
  // SwitchProfile is the choice of `id` confirmed while a tunnel is up: it
  // makes `id` active and moves the tunnel to it (EngineControl::Switch),
  // the kill switch's block held across; with no tunnel up it chooses and
  // connects. Asked for, it counts as the page's confirmation of a first
  // connect with a profile that came by a link. A profile that is unknown
  // or whose key does not open changes nothing; a connect that fails leaves
  // `id` active with the connect's error, as Connect does.
  statusDTO SwitchProfile(const std::string& id);

  // LogLines returns the run's last log lines, oldest first (section
  // "Журнал"); Diagnostics the text "Скопировать диагностику" copies.
  std::vector<std::string> LogLines() const;
  std::string Diagnostics() const;

  // connectOnStart tells whether the setting asks to connect at start-up.
  bool connectOnStart() const;
  // startUpConnect is the connect that the setting asks for once the window
  // runs: with no profile nothing happens, a profile that came by a link
  // and was never used asks in the window as the tray does, and without
  // administrator rights (`admin` false) a notice says that connecting
  // needs them and nothing is dialled. Returns whether it dialled.
  bool startUpConnect(bool admin);
  statusDTO SetAllowLan(const std::string& on);

  // SetStartUp gives the snapshot the start-up notice (CheckAtStart's);
  // the rights line stays for the run, the line about the network goes
  // with the user's next action once the rights are there.
  void SetStartUp(StartUpNotice notice);
  // RestartAsAdmin is the start-up notice's button: restart_elevated. A
  // refusal or failure is the snapshot's error and the notice stays.
  statusDTO RestartAsAdmin();

  // ImportLink imports a tavro: link that came from outside (the program's
  // arguments, a later start): the profile is stored and made active like
  // any import, and the notice names it and its server, warns when its
  // certificate checks are off, and the page asks before its first connect.
  // While a tunnel is up (or coming up) the profile is only added, the
  // active one and the engine's bundle staying as they are, and the notice
  // says so. A link that fails is the snapshot's error until the next page
  // action. Returns whether it was imported.
  bool ImportLink(std::string_view link);
  // needsConfirm tells whether a connect now would be the first with a
  // profile that came by a link; the tray then leaves it to the page.
  bool needsConfirm() const;
  // askInWindow leaves a notice that the page waits for the user's answer.
  void askInWindow();
  // chooseFromTray makes the profile chosen in the tray's menu active, as
  // the page's choice does; a refusal is told as a desktop notification.
  // While a tunnel is up another profile is left for the page to ask about
  // (askSwitch) and it returns true: the window is to be shown. UI thread.
  bool chooseFromTray(const std::string& id);

  // Call runs the page function `name` with `args_json`, the JSON array of
  // the page's arguments, and returns the JSON text of its answer ("null"
  // for OpenCabinet). Fails for an unknown name, arguments that are not a
  // JSON array of the right number of texts, or OpenCabinet's error.
  Result<std::string> Call(std::string_view name, std::string_view args_json);

 private:
  statusDTO withError(std::string message) const;
  // withError of an error: its user wording, with its own text as detail.
  statusDTO withError(const Error& err) const;
  statusDTO importBundle(const Result<clientcfg::Bundle>& parsed);
  // changeSetting stores the setting `field` as `on` says, then applies all.
  statusDTO changeSetting(std::string_view name, bool profiles::Settings::*field, const std::string& on);
  void applySettings(const profiles::Settings& s);
  // userAction starts a page action: the last import's notice goes.
  void userAction();
  void setNotice(std::string notice);
  bool busy() const;

  EngineControl& engine_;
  profiles::ProfileStore& store_;
  BindingsOptions options_;
  desktop::TrayFollower follower_;

  // conn_mu_ is taken first and held over a whole connect or disconnect;
  // the store's, engine's and tray's locks are taken one at a time inside.
  Mutex conn_mu_;
  // connected_at_ is written under conn_mu_ and read by snapshots without
  // it; 0 means no connect since the last disconnect.
  std::atomic<int64_t> connected_at_{0};

  // notice_ is the last import's notice, shown until the next action;
  // unconfirmed_ the profiles that came by a link and were not connected
  // from the page yet.
  mutable Mutex notice_mu_;
  std::string notice_ GUARDED_BY(notice_mu_);
  std::set<std::string> unconfirmed_ GUARDED_BY(notice_mu_);
  // link_error_ and link_detail_ are the last failed link's error and its
  // text, shown until the next action.
  std::string link_error_ GUARDED_BY(notice_mu_);
  std::string link_detail_ GUARDED_BY(notice_mu_);
  // ask_switch_ is the profile chosen in the tray while a tunnel was up,
  // until the page's next poll takes it.
  std::string ask_switch_ GUARDED_BY(notice_mu_);
  // start_up_ is the start-up notice.
  StartUpNotice start_up_ GUARDED_BY(notice_mu_);
  // settings_ is read by snapshots and written by SetReconnect, both on the
  // UI thread; the lock keeps other readers (tests, the tray) safe.
  mutable Mutex settings_mu_;
  profiles::Settings settings_ GUARDED_BY(settings_mu_);
};

// PageFunctions lists the names in the order the window registers them;
// IsConnectionCall tells which of them the window runs on its connection
// task.
inline constexpr std::string_view kPageFunctions[] = {"getStatus",     "importText", "importFile",  "selectProfile",
                                                      "deleteProfile", "connect",    "disconnect",  "openCabinet",
                                                      "setReconnect",  "setKillSwitch", "setAllowLan",
                                                      "setAutostart",  "setConnectOnStart", "renameProfile",
                                                      "getLog",        "getDiagnostics", "switchProfile",
                                                      "restartAsAdmin"};
bool IsConnectionCall(std::string_view name);

}  // namespace tavro::app
