#include "app/bindings.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_version.h"
#include "app/diagnostics.h"
#include "base/mutex.h"
#include "client/engine.h"
#include "clienttun/device.h"
#include "desktop/autostart.h"
#include "desktop/shell.h"
#include "wording/friendly_error.h"

namespace tavro::app {

namespace {

// A tunnel that is reconnecting counts as connected.
bool IsUp(std::string_view status) { return status == "connected" || status == "reconnecting"; }
// Busy adds "connecting" to the up states; SelectProfile refuses while busy, and ImportLink only
// adds its profile while busy.
bool IsBusy(std::string_view status) { return IsUp(status) || status == "connecting"; }

// linkErrorText is the user's line for a link that could not be imported.
std::string linkErrorText(const Error& err) {
  // A save failure keeps its own text after this heading; any other error gets a fixed hint, and
  // ImportLink puts the raw error text in link_detail_.
  constexpr std::string_view kHead = "Ссылка tavro:// не импортирована.";
  if (profiles::IsNotSaved(err)) return fmt::format("{} {}", kHead, err.text());
  // Anything else is the link's own fault (a field missing or malformed);
  // the parser's text goes beneath as the detail.
  return fmt::format("{} В ней не хватает данных или они неверны: возьмите новую ссылку в кабинете.", kHead);
}

// Whole seconds since the Unix epoch; this is the default options_.now, and its value goes into
// connected_at_, where 0 means no connection time is known.
int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Holds only a reference, so the engine must outlive the adapter; the status enum becomes text
// through StatusText, and the traffic counts are copied in the order bytes in, bytes out, packets
// in, packets out, seconds.
class EngineAdapter final : public EngineControl {
 public:
  explicit EngineAdapter(client::Engine& engine) : engine_(engine) {}
  std::pair<std::string, std::string> Status() const override {
    auto [status, err] = engine_.Status();
    return {std::string(client::StatusText(status)), std::move(err)};
  }
  clientcfg::Bundle Bundle() const override { return engine_.Bundle(); }
  tavro::Status SetBundle(const clientcfg::Bundle& bundle) override { return engine_.SetBundle(bundle); }
  // The tunnel ends through Disconnect, so the token is never stopped.
  tavro::Status Connect() override { return engine_.Connect(std::stop_token{}); }
  void Disconnect() override { engine_.Disconnect(); }
  void ClearBundle() override { engine_.ClearBundle(); }
  void DismissError() override { engine_.DismissError(); }
  bool AdoptBlock() override { return engine_.AdoptBlock(); }
  void SetReconnect(bool on) override { engine_.SetReconnect(on); }
  void SetKillSwitch(bool on) override { engine_.SetKillSwitch(on); }
  void SetAllowLan(bool on) override { engine_.SetAllowLan(on); }
  // Switch gets a token that is never stopped, the same as Connect.
  tavro::Status Switch() override { return engine_.Switch(std::stop_token{}); }
  TrafficDTO Traffic() const override {
    const client::TrafficCounts c = engine_.Traffic();
    return {c.bytes_in, c.bytes_out, c.packets_in, c.packets_out, c.seconds};
  }

 private:
  client::Engine& engine_;
};

}  // namespace

// The returned adapter borrows engine and does not own it.
std::unique_ptr<EngineControl> ControlEngine(client::Engine& engine) {
  return std::make_unique<EngineAdapter>(engine);
}

// These are exactly the three Call names that reach doConnect, doDisconnect or SwitchProfile's
// dial under conn_mu_.
bool IsConnectionCall(std::string_view name) {
  return name == "connect" || name == "disconnect" || name == "switchProfile";
}

// Each hook left unset is filled with its desktop or system default, so tests can pass fakes for
// the file picker, the clock, autostart, host state and rights check.
Bindings::Bindings(EngineControl& engine, profiles::ProfileStore& store, BindingsOptions options)
    : engine_(engine), store_(store), options_(std::move(options)) {
  if (!options_.pick_file) options_.pick_file = desktop::PickCredentialFile;
  if (!options_.open_url) options_.open_url = desktop::openURL;
  if (!options_.now) options_.now = SystemNow;
  if (!options_.set_autostart) options_.set_autostart = desktop::SetAutostart;
  if (!options_.host_state) options_.host_state = HostStateText;
  if (!options_.check_rights) options_.check_rights = clienttun::CheckTunRights;
  // An empty settings_file means nothing is loaded here, and changeSetting saves nothing either.
  if (!options_.settings_file.empty()) {
    if (auto loaded = profiles::LoadSettings(options_.settings_file)) {
      settings_ = *loaded;
    } else {
      // Said once, at start; the defaults stay until the page changes one.
      setNotice(std::string(kSettingsDamaged) + loaded.error().text());
    }
  }
  // Pushed to the engine even when only the defaults are present; if the store was also set aside,
  // its notice below replaces the settings notice, since setNotice overwrites.
  applySettings(settings_);
  // A damaged store was set aside while loading: said once, at start.
  if (std::optional<std::filesystem::path> aside = store_.SetAside()) setNotice(profiles::DamagedStoreText(*aside));
}

// Only the three settings the engine acts on are pushed; autostart and connect-on-start are
// handled by Bindings itself.
void Bindings::applySettings(const profiles::Settings& s) {
  engine_.SetReconnect(s.reconnect);
  engine_.SetKillSwitch(s.kill_switch);
  engine_.SetAllowLan(s.allow_lan);
}

// Engine and store are read before any lock is taken; the notice fields are copied under
// notice_mu_ and the settings under settings_mu_, and the two locks are never held at once here.
statusDTO Bindings::snapshot() const {
  auto [status, err] = engine_.Status();
  clientcfg::Bundle bundle = engine_.Bundle();
  std::vector<profiles::Profile> profiles = store_.List();
  std::string active_id = store_.ActiveID();

  statusDTO dto;
  std::string link_error, link_detail;
  {
    MutexLock lock(notice_mu_);
    for (const auto& p : profiles) {
      // Fields in order: ID, label, server, address, is-active, still unconfirmed after a link,
      // and TLS check off.
      dto.Profiles.push_back({p.ID, p.Label, p.Bundle.Server, p.Bundle.Address, p.ID == active_id,
                              unconfirmed_.contains(p.ID), p.Bundle.TLSInsecure});
    }
    dto.Notice = notice_;
    dto.StartNotice = start_up_.rights;
    // The rights and network texts are joined by a newline: rights "A" and network "B" give
    // "A\nB"; with no rights text it is just "B".
    if (!start_up_.network.empty()) {
      dto.StartNotice += (dto.StartNotice.empty() ? "" : "\n") + start_up_.network;
    }
    dto.RestartAdmin = start_up_.restart;
    link_error = link_error_;
    link_detail = link_detail_;
  }
  int64_t at = connected_at_.load();
  // ConnectedAt is shown only while up and after a successful dial has stored a time; disconnect
  // and switch reset it to 0.
  if (IsUp(status) && at != 0) dto.ConnectedAt = FormatConnectedAt(at);
  // The page line gets the friendly wording, while Detail below keeps the engine's raw error.
  dto.Error = wording::friendlyMessage(err);
  dto.Status = std::move(status);
  dto.Server = bundle.Server;
  dto.Name = bundle.Name;
  dto.Address = bundle.Address;
  if (!bundle.DNS.empty()) dto.DNS = bundle.DNS;
  dto.ActiveID = std::move(active_id);
  dto.Version = AppVersion();
  dto.Detail = err;
  // A link that failed is the newest thing to tell; it stays until the
  // user's next action.
  if (!link_error.empty()) {
    dto.Error = std::move(link_error);
    dto.Detail = std::move(link_detail);
  }
  // Traffic is asked of the engine only while the tunnel counts as up.
  if (IsUp(dto.Status)) dto.Traffic = engine_.Traffic();
  {
    MutexLock lock(settings_mu_);
    dto.Reconnect = settings_.reconnect;
    dto.KillSwitch = settings_.kill_switch;
    dto.Autostart = settings_.autostart;
    dto.ConnectOnStart = settings_.connect_on_start;
    dto.AllowLan = settings_.allow_lan;
  }
  return dto;
}

// The message replaces any engine error, and Detail is cleared so an unrelated raw engine error is
// not shown beneath it.
statusDTO Bindings::withError(std::string message) const {
  statusDTO dto = snapshot();
  dto.Error = std::move(message);
  dto.Detail.clear();
  return dto;
}

statusDTO Bindings::withError(const Error& err) const {
  statusDTO dto = snapshot();
  // A failed save already says what happened in the user's words, the file
  // named; no wording row is to read the file's path.
  if (profiles::IsNotSaved(err)) {
    dto.Error = err.text();
    dto.Detail = err.Cause().text();
    return dto;
  }
  // Any other error gets the wording table's user text, with the raw error text as Detail.
  dto.Error = wording::FriendlyError(err);
  dto.Detail = err.text();
  return dto;
}

// Replaces any earlier notice rather than adding to it.
void Bindings::setNotice(std::string notice) {
  MutexLock lock(notice_mu_);
  notice_ = std::move(notice);
}

// Runs first in each page action (GetStatus excepted), so notices and a failed link's message last
// only until the user does something.
void Bindings::userAction() {
  MutexLock lock(notice_mu_);
  notice_.clear();
  // What a crash left is told until the next action once the rights
  // are there; without them it stays true for the whole run.
  if (start_up_.rights.empty()) start_up_.network.clear();
  link_error_.clear();
  link_detail_.clear();
}

bool Bindings::busy() const { return IsBusy(engine_.Status().first); }

// With no active profile the engine's bundle is cleared and this succeeds; if the bundle cannot be
// built the engine is cleared too, so it does not keep an earlier profile's bundle, and the error
// is returned.
Status Bindings::applyActive() {
  std::optional<profiles::Profile> active = store_.Active();
  if (!active) {
    engine_.ClearBundle();
    return {};
  }
  auto bundle = active->ConnectBundle();
  if (!bundle) {
    engine_.ClearBundle();
    return Fail(bundle.error());
  }
  return engine_.SetBundle(*bundle);
}

// Builds the tray's profile list and hands it to follower_ with the status and a label for the
// bundle the engine holds, empty when that bundle has no server.
void Bindings::observeStatus() {
  auto [status, err] = engine_.Status();
  std::vector<desktop::TrayProfile> listed;
  const std::string active_id = store_.ActiveID();
  std::vector<profiles::Profile> profiles = store_.List();
  const bool any_active = std::ranges::any_of(profiles, [&](const profiles::Profile& p) { return p.ID == active_id; });
  for (const profiles::Profile& p : profiles) {
    // An active ID that names none falls back to the first, as Active does.
    const bool active = any_active ? p.ID == active_id : listed.empty();
    listed.push_back({p.ID, p.Label, active});
  }
  // The profile the status is about: the bundle the engine holds.
  const clientcfg::Bundle bundle = engine_.Bundle();
  const std::string label = bundle.Server.empty() ? std::string() : profiles::profileLabel(bundle);
  follower_.Observe(status, err, label, std::move(listed));
}

// Returns true only when a switch request was stored for the page to ask about; when idle it
// selects directly, refreshes the tray and tells any error through follower_.
bool Bindings::chooseFromTray(const std::string& id) {
  if (busy()) {
    // The active profile chosen again changes nothing.
    if (id == store_.ActiveID()) return false;
    MutexLock lock(notice_mu_);
    ask_switch_ = id;
    return true;
  }
  statusDTO s = SelectProfile(id);
  observeStatus();
  if (!s.Error.empty()) follower_.Tell("Tavro", s.Error);
  return false;
}

// The pending switch request is handed out once: it is moved into the snapshot and cleared, so the
// next call's AskSwitch is empty.
statusDTO Bindings::GetStatus() {
  statusDTO s = snapshot();
  MutexLock lock(notice_mu_);
  s.AskSwitch = std::move(ask_switch_);
  ask_switch_.clear();
  return s;
}

// Returns early without observeStatus when applyActive or the rights check fails; after a dial,
// failed or not, the tray is refreshed, and the time is stored only on success.
Status Bindings::doConnect() {
  MutexLock lock(conn_mu_);
  if (auto ok = applyActive(); !ok) return ok;
  // Without the adapter's rights nothing is dialled: a session opened only
  // to fail on the adapter would replace the user's live one elsewhere.
  if (auto rights = options_.check_rights(); !rights) return rights;
  Status ok = engine_.Connect();
  if (ok) connected_at_.store(options_.now());
  observeStatus();
  return ok;
}

// Zeroing the time makes snapshot drop ConnectedAt even before the engine reports down.
void Bindings::doDisconnect() {
  MutexLock lock(conn_mu_);
  engine_.Disconnect();
  connected_at_.store(0);
  observeStatus();
}

// A parse or store failure returns withError; on success the engine gets the stored bundle, its
// old error is dismissed, and the notice says "updated" or "added".
statusDTO Bindings::importBundle(const Result<clientcfg::Bundle>& parsed) {
  if (!parsed) return withError(parsed.error());
  std::vector<profiles::Profile> before = store_.List();
  auto stored = store_.UpsertBundle(*parsed);
  if (!stored) return withError(stored.error());
  // A live session goes on with its own bundle; this one serves the next
  // connect, which gives the engine the active bundle again anyway.
  (void)engine_.SetBundle(stored->Bundle);
  engine_.DismissError();
  // For example, with IDs a and b listed before, storing b gives the "updated" notice and a new ID
  // c gives "added".
  const bool updated = std::ranges::any_of(before, [&](const profiles::Profile& p) { return p.ID == stored->ID; });
  setNotice(updated ? fmt::format("Профиль «{}» обновлён.", stored->Label)
                    : fmt::format("Добавлен профиль «{}».", stored->Label));
  return snapshot();
}

// Unlike ImportLink this returns a snapshot and removes the active profile from unconfirmed_, so
// no confirmation is asked.
statusDTO Bindings::ImportText(std::string_view text) {
  userAction();
  statusDTO s = importBundle(clientcfg::ParseAuto(text));
  if (!s.Error.empty()) return s;
  // Pasted by the user: no need to ask before connecting.
  {
    MutexLock lock(notice_mu_);
    unconfirmed_.erase(s.ActiveID);
  }
  return snapshot();
}

// Returns false on failure, with the message left in link_error_ and link_detail_ for the next
// snapshot; on success the profile is marked unconfirmed, and the notice depends on whether a
// tunnel was up and whether the link updated the active profile.
bool Bindings::ImportLink(std::string_view link) {
  auto bundle = clientcfg::ParseAuto(link);
  // While a tunnel is up the link only adds its profile: making it active
  // would name it on the card while the traffic still goes to the server
  // the tunnel was made for.
  const bool up = busy();
  // The active ID is recorded only while up, to tell an update of the live profile from an added
  // one.
  const std::string before = up ? store_.ActiveID() : "";
  Result<profiles::Profile> stored = bundle ? store_.UpsertBundle(*bundle, /*make_active=*/!up)
                                  : Result<profiles::Profile>(Fail(bundle.error()));
  if (!stored) {
    MutexLock lock(notice_mu_);
    notice_.clear();
    link_error_ = linkErrorText(stored.error());
    // Detail is the cause's text for a save failure, otherwise the whole error text.
    link_detail_ = profiles::IsNotSaved(stored.error()) ? stored.error().Cause().text() : stored.error().text();
    return false;
  }
  std::string notice;
  if (!up) {
    (void)engine_.SetBundle(stored->Bundle);
    engine_.DismissError();
    notice = fmt::format("Профиль «{}» (сервер {}) получен по ссылке и выбран.", stored->Label, stored->Bundle.Server);
  } else if (stored->ID == before) {
    notice = fmt::format("Профиль «{}» (сервер {}) получен по ссылке и обновлён; изменения вступят в силу после "
                         "переподключения.",
                         stored->Label, stored->Bundle.Server);
  } else {
    notice = fmt::format("Профиль «{}» (сервер {}) получен по ссылке и добавлен. Выбрать его можно после отключения.",
                         stored->Label, stored->Bundle.Server);
  }
  if (stored->Bundle.TLSInsecure) {
    notice += "\nВнимание: проверка сертификата сервера для этого профиля отключена (insecure=1).";
  }
  MutexLock lock(notice_mu_);
  notice_ = std::move(notice);
  link_error_.clear();
  link_detail_.clear();
  // Marked even while up, so the first later connect with it still asks the user in the window.
  unconfirmed_.insert(stored->ID);
  return true;
}

// False while busy; true when the active profile came by a link and has not since been connected
// through Connect, SwitchProfile or ImportText.
bool Bindings::needsConfirm() const {
  if (busy()) return false;
  std::optional<profiles::Profile> active = store_.Active();
  MutexLock lock(notice_mu_);
  return active && unconfirmed_.contains(active->ID);
}

void Bindings::askInWindow() {
  std::optional<profiles::Profile> active = store_.Active();
  if (!active) return;
  setNotice(fmt::format("Подтвердите в окне первое подключение к {}: нажмите «Подключить».", active->Bundle.Server));
}

// An empty picked path means the user cancelled, which gives a plain snapshot; a bundle without a
// name takes the file name without its extension, so "work.txt" becomes "work" if extName gives
// ".txt".
statusDTO Bindings::ImportFile() {
  userAction();
  auto path = options_.pick_file();
  if (!path) return withError(path.error());
  if (path->empty()) return snapshot();
  auto text = desktop::readCredentialFile(clientcfg::PathFromUTF8(*path));
  if (!text) return withError(text.error());
  auto bundle = clientcfg::ParseAuto(*text);
  if (bundle && clientcfg::TrimSpace(bundle->Name).empty()) {
    std::string base = desktop::baseName(*path);
    bundle->Name = base.substr(0, base.size() - desktop::extName(*path).size());
  }
  return importBundle(bundle);
}

// Refused while busy; applyActive's outcome is not returned, so a profile whose bundle cannot be
// built leaves the engine with no bundle.
statusDTO Bindings::SelectProfile(const std::string& id) {
  userAction();
  if (busy()) return withError(std::string(kSwitchWhileConnected));
  if (auto ok = store_.SetActive(id); !ok) return withError(ok.error());
  engine_.DismissError();
  (void)applyActive();
  return snapshot();
}

// Everything that can fail is checked before the engine is touched; under conn_mu_ the bundle is
// set, then Switch runs while a tunnel is busy and Connect otherwise.
statusDTO Bindings::SwitchProfile(const std::string& id) {
  userAction();
  std::vector<profiles::Profile> profiles = store_.List();
  auto chosen = std::ranges::find_if(profiles, [&](const profiles::Profile& p) { return p.ID == id; });
  if (chosen == profiles.end()) return withError(Error::Msg(profiles::kProfileNotFound));
  // Checked before anything changes: the tunnel stays up on a profile
  // that could not connect anyway.
  auto bundle = chosen->ConnectBundle();
  if (!bundle) return withError(bundle.error());
  if (auto ok = clientcfg::Validate(*bundle); !ok) return withError(ok.error());
  if (auto ok = store_.SetActive(id); !ok) return withError(ok.error());
  {
    MutexLock lock(notice_mu_);
    unconfirmed_.erase(id);
  }
  Status ok;
  {
    MutexLock lock(conn_mu_);
    engine_.DismissError();
    ok = engine_.SetBundle(*bundle);
    if (ok) {
      // Cleared before the dial, so a failed switch leaves no stale connection time.
      connected_at_.store(0);
      ok = busy() ? engine_.Switch() : engine_.Connect();
    }
    if (ok) connected_at_.store(options_.now());
    observeStatus();
  }
  return ok ? snapshot() : withError(ok.error());
}

// While busy only the active profile is refused; after any delete, applyActive loads whichever
// profile is now active.
statusDTO Bindings::DeleteProfile(const std::string& id) {
  userAction();
  if (busy()) {
    std::optional<profiles::Profile> active = store_.Active();
    if (active && active->ID == id) return withError(std::string(kDeleteWhileConnected));
  }
  if (auto ok = store_.Delete(id); !ok) return withError(ok.error());
  engine_.DismissError();
  (void)applyActive();
  return snapshot();
}

statusDTO Bindings::Connect() {
  userAction();
  // The page asked the user before the first connect with a profile that
  // came by a link; from now on it connects like any other.
  if (std::optional<profiles::Profile> active = store_.Active()) {
    MutexLock lock(notice_mu_);
    unconfirmed_.erase(active->ID);
  }
  Status ok = doConnect();
  return ok ? snapshot() : withError(ok.error());
}

statusDTO Bindings::Disconnect() {
  userAction();
  doDisconnect();
  return snapshot();
}

statusDTO Bindings::SetReconnect(const std::string& on) {
  // Read before the change, because turning the setting off may soon end the reconnecting state.
  const bool retrying = engine_.Status().first == "reconnecting";
  statusDTO s = changeSetting("setReconnect", &profiles::Settings::reconnect, on);
  // The notice is added only when turning retries off during "reconnecting" and the change was
  // saved.
  if (!retrying || on != "false" || !s.Error.empty()) return s;
  // The engine gives up before its next dial; until then the page would
  // go on saying it dials again.
  setNotice(std::string(kReconnectStopped));
  return snapshot();
}

statusDTO Bindings::SetKillSwitch(const std::string& on) {
  return changeSetting("setKillSwitch", &profiles::Settings::kill_switch, on);
}

statusDTO Bindings::SetAllowLan(const std::string& on) {
  return changeSetting("setAllowLan", &profiles::Settings::allow_lan, on);
}

// Only the literal "true" or "false" is accepted; the copy is saved before settings_ changes, so a
// failed save leaves both settings_ and the engine as they were.
statusDTO Bindings::changeSetting(std::string_view name, bool profiles::Settings::*field, const std::string& on) {
  userAction();
  if (on != "true" && on != "false") {
    return withError(Error::Msg(fmt::format("{}: want \"true\" or \"false\"", name)));
  }
  profiles::Settings next;
  {
    MutexLock lock(settings_mu_);
    next = settings_;
  }
  next.*field = on == "true";
  if (!options_.settings_file.empty()) {
    if (auto saved = profiles::SaveSettings(options_.settings_file, next); !saved) return withError(saved.error());
  }
  {
    MutexLock lock(settings_mu_);
    settings_ = next;
  }
  applySettings(next);
  return snapshot();
}

statusDTO Bindings::SetAutostart(const std::string& on) {
  // A malformed value goes to changeSetting just for its error, so the entry is never touched.
  if (on != "true" && on != "false") return changeSetting("setAutostart", &profiles::Settings::autostart, on);
  userAction();
  bool was = false;
  {
    MutexLock lock(settings_mu_);
    was = settings_.autostart;
  }
  // The entry is written before the setting; for example, with was false and on "true", the entry
  // is written, and if the save then fails, stored stays false and the entry is set back to false
  // below.
  if (auto ok = options_.set_autostart(on == "true"); !ok) return withError(ok.error());
  statusDTO s = changeSetting("setAutostart", &profiles::Settings::autostart, on);
  // Not stored: the entry goes back to what the stored setting says. (The
  // snapshot's error may be the engine's, so the setting itself is asked.)
  bool stored = false;
  {
    MutexLock lock(settings_mu_);
    stored = settings_.autostart;
  }
  if (stored != (on == "true")) (void)options_.set_autostart(was);
  return s;
}

statusDTO Bindings::SetConnectOnStart(const std::string& on) {
  return changeSetting("setConnectOnStart", &profiles::Settings::connect_on_start, on);
}

statusDTO Bindings::RenameProfile(const std::string& id, const std::string& label) {
  userAction();
  if (auto ok = store_.Rename(id, label); !ok) return withError(ok.error());
  return snapshot();
}

std::vector<std::string> Bindings::LogLines() const {
  return options_.log_book != nullptr ? options_.log_book->Lines(kLogBookLines) : std::vector<std::string>{};
}

std::string Bindings::Diagnostics() const {
  DiagnosticsInput in;
  in.version = AppVersion();
  auto [status, err] = engine_.Status();
  in.status = std::move(status);
  in.error = std::move(err);
  if (std::optional<profiles::Profile> active = store_.Active()) in.server = active->Bundle.Server;
  in.host_state = options_.host_state();
  in.log_lines = LogLines();
  return DiagnosticsText(in);
}

bool Bindings::connectOnStart() const {
  MutexLock lock(settings_mu_);
  return settings_.connect_on_start;
}

// Returns true only when doConnect succeeded; a profile that came by a link is not dialled, and
// the window asks for confirmation instead.
bool Bindings::startUpConnect(bool admin) {
  if (!store_.Active()) return false;
  if (needsConfirm()) {
    askInWindow();
    return false;
  }
  // Without rights nothing is dialled; the start-up notice says why.
  if (!admin) return false;
  return static_cast<bool>(doConnect());
}

void Bindings::SetStartUp(StartUpNotice notice) {
  MutexLock lock(notice_mu_);
  start_up_ = std::move(notice);
}

// Works only when the start-up notice offered a restart and a restart hook is set; a refusal and
// any other failure get different messages, with the raw text as Detail.
statusDTO Bindings::RestartAsAdmin() {
  bool offered = false;
  {
    MutexLock lock(notice_mu_);
    offered = start_up_.restart;
  }
  if (!offered || !options_.restart_elevated) return withError("Перезапуск здесь не предусмотрен.");
  if (auto ok = options_.restart_elevated(); !ok) {
    statusDTO dto = withError(ok.error().Is(kRestartRefused)
                                  ? "Перезапуск отменён: права администратора не получены."
                                  : "Не удалось перезапустить Tavro от имени администратора.");
    dto.Detail = ok.error().text();
    return dto;
  }
  return snapshot();
}

Status Bindings::OpenCabinet() { return options_.open_url(options_.cabinet_url); }

namespace {

// PageArgs checks that the page passed exactly `want` texts.
Result<std::vector<std::string>> PageArgs(std::string_view name, std::string_view args_json, size_t want) {
  // With exceptions off, bad JSON gives a discarded value, which is not an array and fails the
  // first check.
  nlohmann::json args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (!args.is_array()) return FailMsg(fmt::format("{}: arguments are not a list", name));
  // For example, '["x"]' with want 1 gives {"x"}; '[1]' fails as not a text, and '[]' with want 0
  // gives an empty list.
  if (args.size() != want) {
    return FailMsg(fmt::format("{}: wrong number of arguments: want {}, got {}", name, want, args.size()));
  }
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (!a.is_string()) return FailMsg(fmt::format("{}: argument must be a text", name));
    out.push_back(a.get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::string> Bindings::Call(std::string_view name, std::string_view args_json) {
  // Any name not listed here, unknown names included, must come with an empty list, so an unknown
  // name sent with arguments fails on the count before reaching "unknown function".
  size_t want =
      name == "importText" || name == "selectProfile" || name == "deleteProfile" || name == "setReconnect" ||
                        name == "setKillSwitch" || name == "setAllowLan"
                    ? 1
                    : 0;
  if (name == "setAutostart" || name == "setConnectOnStart") want = 1;
  if (name == "renameProfile") want = 2;
  if (name == "switchProfile") want = 1;
  auto args = PageArgs(name, args_json, want);
  if (!args) return Fail(args.error());
  if (name == "getStatus") return StatusJSON(GetStatus());
  if (name == "importText") return StatusJSON(ImportText((*args)[0]));
  if (name == "importFile") return StatusJSON(ImportFile());
  if (name == "selectProfile") return StatusJSON(SelectProfile((*args)[0]));
  if (name == "deleteProfile") return StatusJSON(DeleteProfile((*args)[0]));
  if (name == "connect") return StatusJSON(Connect());
  if (name == "disconnect") return StatusJSON(Disconnect());
  if (name == "setReconnect") return StatusJSON(SetReconnect((*args)[0]));
  if (name == "setKillSwitch") return StatusJSON(SetKillSwitch((*args)[0]));
  if (name == "setAutostart") return StatusJSON(SetAutostart((*args)[0]));
  if (name == "setConnectOnStart") return StatusJSON(SetConnectOnStart((*args)[0]));
  if (name == "renameProfile") return StatusJSON(RenameProfile((*args)[0], (*args)[1]));
  if (name == "switchProfile") return StatusJSON(SwitchProfile((*args)[0]));
  // replace: a log line may hold bytes that are not UTF-8.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  // getLog and getDiagnostics return a JSON list or string instead of a snapshot.
  if (name == "getLog") return nlohmann::json(LogLines()).dump(-1, ' ', false, kReplace);
  if (name == "getDiagnostics") return nlohmann::json(Diagnostics()).dump(-1, ' ', false, kReplace);
  if (name == "setAllowLan") return StatusJSON(SetAllowLan((*args)[0]));
  if (name == "restartAsAdmin") return StatusJSON(RestartAsAdmin());
  if (name == "openCabinet") {
    if (auto ok = OpenCabinet(); !ok) return Fail(ok.error());
    // On success the page gets the JSON literal null, since no status goes with this call.
    return std::string("null");
  }
  return FailMsg(fmt::format("unknown function {}", name));
}

}  // namespace tavro::app
