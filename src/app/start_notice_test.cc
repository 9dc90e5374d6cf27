// The start-up check: which notice for which rights, journal, lock holder
// and replay outcome, and what it does to the host on the way.
#include "app/start_notice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/bindings.h"

namespace tavro::app {
namespace {

// Checks, for each row, which probes CheckAtStart calls, which texts it returns, and that the log
// holds what the replay reported.
TEST(CheckAtStartTest, NoticeAndRepairForEachCase) {
  // The expected texts are the header's constants, so the rows check which notice is chosen, not
  // its wording. A crash under the kill switch expects the restored notice and the block notice,
  // joined by a newline.
  const std::string restored(kNetworkRestored), incomplete(kRepairIncomplete), maybe(kNetworkMayBeChanged),
      block(kLeftoverBlock), rights(kRightsNeeded), skipped(kStartUpNeedsAdmin);
#ifdef _WIN32
  // The restart offer is expected for the no-rights rows only on Windows builds, so one table
  // serves both platforms.
  constexpr bool kRestart = true;
#else
  constexpr bool kRestart = false;
#endif
  // Each row holds what the probes report, what replay and adopt_block return, and the
  // connect-on-start setting, followed by the calls and texts CheckAtStart is expected to make. In
  // the no-rights rows neither replay nor adopt_block is expected to run, whatever block says.
  const struct {
    const char* name;
    bool rights, journal, live_holder;
    std::vector<std::string> undone;
    std::string why_not;
    bool block, connect_on_start;
    // What is expected: a replay made, the block asked about, the notice.
    bool replayed, adopted;
    std::string want_rights, want_network;
    bool want_restart;
  } cases[] = {
      {"rights, nothing left", true, false, false, {}, "", false, false, false, true, "", "", false},
      {"rights, journal of a crash", true, true, false, {"removed route"}, "", false, false, true, true, "",
       restored, false},
      {"rights, journal with nothing left to undo", true, true, false, {}, "", false, false, true, true, "", "",
       false},
      {"rights, journal of a live tunnel", true, true, true, {}, "", false, false, false, true, "", "", false},
      {"rights, replay kept a step", true, true, false, {"removed route"}, "down: kept dns", false, false, true,
       true, "", incomplete, false},
      {"rights, journal refused", true, true, false, {}, "down: not undoing anything: x", false, false, true, true,
       "", incomplete, false},
      {"rights, crash under the kill switch", true, true, false, {"removed route"}, "", true, false, true, true, "",
       restored + "\n" + block, false},
      {"rights, a block without a journal", true, false, false, {}, "", true, false, false, true, "", block, false},
      {"no rights, nothing left", false, false, false, {}, "", false, false, false, false, rights, "", kRestart},
      {"no rights, connect on start", false, false, false, {}, "", false, true, false, false, skipped, "", kRestart},
      {"no rights, a journal", false, true, false, {}, "", true, false, false, false, rights, maybe, kRestart},
      {"no rights, a journal, connect on start", false, true, true, {}, "", false, true, false, false, skipped, maybe,
       kRestart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool replayed = false, adopted = false;
    std::vector<std::string> logged;
    StartUpProbe probe;
    // The lambdas capture c and the flags by reference, which is safe because all of them outlive
    // the CheckAtStart call.
    probe.rights = [&] { return c.rights; };
    probe.journal = [&] { return c.journal; };
    probe.live_holder = [&] { return c.live_holder; };
    // Setting replayed shows whether CheckAtStart replayed the journal. Only rows with rights, a
    // journal and no live holder expect it.
    probe.replay = [&] {
      replayed = true;
      return std::pair{c.undone, c.why_not};
    };
    // adopted is expected for every row with rights, with or without a journal, and for none
    // without rights.
    probe.adopt_block = [&] {
      adopted = true;
      return c.block;
    };
    probe.log = [&](std::string_view line) { logged.emplace_back(line); };
    StartUpNotice got = CheckAtStart(probe, c.connect_on_start);
    EXPECT_EQ(replayed, c.replayed);
    EXPECT_EQ(adopted, c.adopted);
    EXPECT_EQ(got.rights, c.want_rights);
    EXPECT_EQ(got.network, c.want_network);
    EXPECT_EQ(got.restart, c.want_restart);
    // What was undone, and why something was not, is in the log.
    std::vector<std::string> want_log = c.replayed ? c.undone : std::vector<std::string>{};
    if (c.replayed && !c.why_not.empty()) want_log.push_back(c.why_not);
    EXPECT_EQ(logged, want_log);
  }
}

}  // namespace
}  // namespace tavro::app
