// The window's one start-up notice: what the start found about the rights
// the tunnel needs and about a restore journal left by a run that ended
// without restoring the host, and the repair made at once when it can be.
// Portable; the host is reached through StartUpProbe, so tests script it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::app {

// The notice's texts. kRightsNeeded is the plain rights line;
// kStartUpNeedsAdmin (bindings.h) replaces it when the connect at start-up
// was asked for.
#ifdef _WIN32
inline constexpr std::string_view kRightsNeeded = "Для подключения нужны права администратора.";
inline constexpr std::string_view kNetworkMayBeChanged =
    "Сеть может быть всё ещё изменена после аварийного завершения. Чтобы вернуть её, нажмите «Перезапустить от "
    "имени администратора» или выполните «tavro-client down» от имени администратора.";
inline constexpr std::string_view kRepairIncomplete =
    "Сеть после аварийного завершения восстановлена не полностью. Выполните «tavro-client down» от имени "
    "администратора; подробности в журнале.";
#else
inline constexpr std::string_view kRightsNeeded =
    "Для подключения нужны права root: запустите Tavro от имени root.";
inline constexpr std::string_view kNetworkMayBeChanged =
    "Сеть может быть всё ещё изменена после аварийного завершения. Чтобы вернуть её, выполните «tavro-client "
    "down» от имени root.";
inline constexpr std::string_view kRepairIncomplete =
    "Сеть после аварийного завершения восстановлена не полностью. Выполните «tavro-client down» от имени root; "
    "подробности в журнале.";
#endif
inline constexpr std::string_view kNetworkRestored = "Сеть восстановлена после аварийного завершения";
inline constexpr std::string_view kLeftoverBlock =
    "Трафик заблокирован защитой от утечек, как было до завершения; «Отключить» снимет блокировку.";
// kRestartAsAdmin is the button that restarts the application elevated
// (Windows only).
inline constexpr std::string_view kRestartAsAdmin = "Перезапустить от имени администратора";

// StartUpProbe is what the start-up check asks of the host.
struct StartUpProbe {
  // rights: this process may set up the tunnel.
  std::function<bool()> rights;
  // journal: a restore journal is in the state folder.
  std::function<bool()> journal;
  // live_holder: a running process holds the tunnel lock (its tunnel owns
  // the journal; nothing is to be repaired).
  std::function<bool()> live_holder;
  // replay undoes the journal as `down` does; returns the lines of what
  // was undone and, when something was left or refused, why (empty: all
  // undone).
  std::function<std::pair<std::vector<std::string>, std::string>()> replay;
  // adopt_block takes a kill switch block left from before as the engine's
  // own; reports whether there was one.
  std::function<bool()> adopt_block;
  // log receives one line per thing worth a line (what was undone, why
  // not); may be null.
  std::function<void(std::string_view)> log;
};

// StartUpNotice is what the page shows in its start-up notice area.
struct StartUpNotice {
  // rights: the line about missing rights, "" with rights; it stays for
  // the whole run.
  std::string rights;
  // network: the line about the host after a crash (restored, left as it
  // was, or maybe still changed), "" when there is nothing to say.
  std::string network;
  // restart: the page offers kRestartAsAdmin (Windows without rights).
  bool restart = false;
};

// CheckAtStart looks at the rights and at a leftover journal. With rights,
// a journal that no live tunnel holds is replayed at once, and a kill
// switch block from before is kept and made the engine's; without rights
// nothing on the host is touched and the notice says how to put the
// network back. `connect_on_start` chooses the rights line that says the
// connect at start-up was skipped.
StartUpNotice CheckAtStart(const StartUpProbe& probe, bool connect_on_start);

// SystemStartUpProbe is the probe of this host: CheckTunRights, the state
// folder's journal and lock (clientnet), ReplayForDown over the default
// host network, and `adopt_block`.
StartUpProbe SystemStartUpProbe(std::function<bool()> adopt_block, std::function<void(std::string_view)> log);

}  // namespace tavro::app
