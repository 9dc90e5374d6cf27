#include "app/start_notice.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/bindings.h"
#include "clientnet/host_network.h"
#include "clienttun/device.h"
#include "hoststate/journal.h"

namespace tavro::app {

StartUpNotice CheckAtStart(const StartUpProbe& probe, bool connect_on_start) {
  auto log = [&probe](std::string_view line) {
    if (probe.log) probe.log(line);
  };
  StartUpNotice out;
  const bool journal = probe.journal();
  if (!probe.rights()) {
    out.rights = std::string(connect_on_start ? kStartUpNeedsAdmin : kRightsNeeded);
#ifdef _WIN32
    out.restart = true;
#endif
    // Without rights the journal cannot even be checked, let alone undone;
    // a live tunnel's journal may be taken for a leftover here, which only
    // costs a needless hint.
    if (journal) out.network = std::string(kNetworkMayBeChanged);
    return out;
  }
  // A journal held by a live tunnel (`up` in a terminal) is that tunnel's.
  if (journal && !probe.live_holder()) {
    auto [undone, why_not] = probe.replay();
    for (const std::string& line : undone) log(line);
    if (!why_not.empty()) {
      log(why_not);
      out.network = std::string(kRepairIncomplete);
    } else if (!undone.empty()) {
      out.network = std::string(kNetworkRestored);
    }
  }
  // The kill switch's block outlives the replay, as it outlives `down`'s:
  // traffic stays in until the user disconnects.
  if (probe.adopt_block()) {
    out.network = out.network.empty() ? std::string(kLeftoverBlock) : out.network + "\n" + std::string(kLeftoverBlock);
  }
  return out;
}

StartUpProbe SystemStartUpProbe(std::function<bool()> adopt_block, std::function<void(std::string_view)> log) {
  const std::filesystem::path dir = hoststate::DefaultStateDir();
  StartUpProbe p;
  p.rights = [] { return static_cast<bool>(clienttun::CheckTunRights()); };
  p.journal = [dir] {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(dir / hoststate::kJournalFileName, ec));
  };
  p.live_holder = [dir] {
    const int64_t pid = hoststate::LockHolderPid(dir);
    return pid != 0 && pid != hoststate::CurrentPid() && hoststate::ProcessAlive(pid);
  };
  p.replay = [dir] {
    hoststate::DownResult down = hoststate::ReplayForDown(clientnet::DefaultHostNetwork(), dir);
    return std::pair{std::move(down.undone), std::move(down.why_not)};
  };
  p.adopt_block = std::move(adopt_block);
  p.log = std::move(log);
  return p;
}

}  // namespace tavro::app
