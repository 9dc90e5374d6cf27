// The restore journal and the tunnel lock.
//
// While a tunnel is up, what it changed on the host is also written to a
// journal file in a folder only administrators can write that survives a
// reboot, before each change is made, and the file is removed once the host
// is restored. A process that dies without restoring (kill -9, a crash, a
// power cut) leaves the journal behind; the next connect and `down` read it
// back and undo what it records, as far as it is still this program's.
//
// One tunnel at a time: a connection holds a system-wide lock beside the
// journal for its whole life (flock on Linux, a named mutex in the Global
// namespace on Windows). A second connect fails before it touches anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientnet/host_network.h"
#include "clientnet/route_state.h"

namespace tavro::hoststate {

// kStateDirEnv names the environment variable that moves the state folder
// (tests point it at a folder of their own).
inline constexpr std::string_view kStateDirEnv = "TAVRO_STATE_DIR";
inline constexpr std::string_view kJournalFileName = "journal.json";
// kJournalVersion is the version a journal's text carries.
inline constexpr int64_t kJournalVersion = 1;
// kStatusFileName is the live tunnel's status file that `up` keeps beside
// the journal; a replay removes it with the journal.
inline constexpr std::string_view kStatusFileName = "status.json";

// kTunnelLockHeld is TryLockTunnel's error while another holder has the lock.
inline constexpr ErrorKind kTunnelLockHeld{"tunnel lock held"};

// DefaultStateDir is where the journal and the lock live: the folder named
// by TAVRO_STATE_DIR when it is set and not empty, else /var/lib/tavro on
// Linux and %ProgramData%\Tavro on Windows.
std::filesystem::path DefaultStateDir();

// JournalEntry is one journal read back: who wrote it and what it changed.
struct JournalEntry {
  int64_t pid = 0;
  clientnet::RouteState state;  // flags as written: a step is set once it was begun
};

// EncodeJournal writes the journal's text for `state` as it stands, with
// `pending` (a step about to be made) counted as made. DecodeJournal reads
// it back (journal_check.cc): a text that is not a journal, a field that
// connect never writes, or a value that connect never writes there is an
// error naming the field ("field tun_name: ...").
std::string EncodeJournal(int64_t pid, const clientnet::RouteState& state, std::optional<clientnet::HostStep> pending = std::nullopt);
Result<JournalEntry> DecodeJournal(std::string_view text);

// JournalHost is the host as a journal is checked against before a replay.
struct JournalHost {
  std::string adapter{clientnet::kTunnelAdapter};  // the tunnel adapter's name
  std::vector<std::string> interfaces;  // the names of the host's interfaces now
};

// CheckJournal refuses an entry whose changes are not exactly of the kinds
// connect makes: the server's /32 through the recorded gateway, the two
// halves and the IPv6 block into the tunnel adapter (and no other
// interface), the kill switch's blackhole halves, and DNS settings of
// interfaces the host has. The error names the field.
Status CheckJournal(const JournalEntry& entry, const JournalHost& host);

// FileAce is one entry of a file's access list as TrustedFileSecurity
// judges it: the SID as text ("S-1-5-32-544"), whether the entry allows
// (deny entries grant nothing), its ACE flags and its access mask.
struct FileAce {
  std::string sid;
  bool allow = true;
  uint8_t flags = 0;
  uint32_t mask = 0;
};

// TrustedFileSecurity is the Windows decision on a state file: its owner
// must be Administrators or SYSTEM, and its access list (nullopt: none,
// which lets everyone in) may let no one else write, delete or change its
// security. Entries that only pass to children (inherit-only) do not
// count. Fails with the reason.
Status TrustedFileSecurity(std::string_view owner_sid, const std::optional<std::vector<FileAce>>& dacl);

// The OS's part (state_dir_posix.cc, state_dir_win.cc).

// PrepareStateDir creates the folder if needed and makes sure only
// administrators can write in it (Linux: CheckStateDir; Windows: a
// protected access list for Administrators and SYSTEM, set on the folder
// and on what is already in it).
Status PrepareStateDir(const std::filesystem::path& dir);
// CheckStateDir fails with one line saying why when what is in the folder
// may have been written by others than administrators. Linux: no symbolic
// link anywhere on the path; the folder owned by root and not writable by
// group or others; each folder above it owned by root and writable by
// others only with the sticky bit. Windows: see ReadTrustedStateFile.
Status CheckStateDir(const std::filesystem::path& dir);
// ReadTrustedStateFile reads a file of the state folder that is acted on
// (the journal), nullopt when it does not exist. Fails with one line when
// the folder fails CheckStateDir or the file may have been written by
// others than administrators. Linux: opened without following a link, a
// regular file owned by root, not writable by group or others. Windows:
// not a link, owned by Administrators or SYSTEM, and no one else allowed
// to write it (TrustedFileSecurity).
Result<std::optional<std::string>> ReadTrustedStateFile(const std::filesystem::path& file);
// WriteFileDurably replaces `file` through a temporary file beside it that
// is flushed to disk before the rename, then flushes the folder.
Status WriteFileDurably(const std::filesystem::path& file, std::string_view bytes);
// RemoveFileDurably removes `file` (absent is fine) and flushes the folder.
Status RemoveFileDurably(const std::filesystem::path& file);
// ReadStateFile returns the file's bytes, nullopt when it does not exist.
Result<std::optional<std::string>> ReadStateFile(const std::filesystem::path& file);
// CurrentPid is this process's id.
int64_t CurrentPid();
// IsAdministrator reports whether this process may change the host's
// network (root on Linux, an elevated administrator on Windows).
bool IsAdministrator();

// StopForTestAt stops this process (SIGSTOP) right after the journal for
// `step` was written and before the step is made, when the environment
// variable TAVRO_TEST_STOP_AT names it ("server-route", "split-routes",
// "dns", "ipv6", "traffic-block", "dns-restore", "firewall", "server-rules"): how the end-to-end test
// kills the client between two changes to the host. Does nothing
// otherwise, and nothing on Windows.
void StopForTestAt(clientnet::HostStep step);

// TunnelLock is held while it lives.
class TunnelLock {
 public:
  virtual ~TunnelLock() = default;
};
// TryLockTunnel takes the system-wide tunnel lock without waiting. Fails
// with kTunnelLockHeld while another holder (this process included) has it.
Result<std::unique_ptr<TunnelLock>> TryLockTunnel(const std::filesystem::path& dir);
// LockHolderPid is the pid of the process that holds the tunnel lock,
// found without taking it, from the holder's own record: Linux: the pid
// it writes into tunnel.lock, checked against the kernel's list of locks
// (/proc/locks), whose holder wins while the record is not yet rewritten;
// Windows: the record tunnel.pid that the holder writes beside the mutex
// right after taking it and removes before letting it go. 0 when the lock
// is free or its holder unknown. Never read from the journal, which a
// replay may be rewriting.
int64_t LockHolderPid(const std::filesystem::path& dir);
// ProcessAlive reports whether the process runs and is not ending (Linux:
// neither a zombie nor exiting; Windows: not yet exited).
bool ProcessAlive(int64_t pid);

// Replay is what replaying a leftover journal did.
struct Replay {
  int64_t pid = 0;  // the process that wrote the journal
  // One line per step whose undo changed the host, in the order undone (and
  // one for a resolver file left alone).
  std::vector<std::string> undone;
  std::string kept;  // set when a step could not be undone: the journal is kept, and why
};

// ReplayJournal undoes what a leftover journal in `dir` records through
// `host`, then removes it and the status file beside it. Idempotent. The
// caller holds the tunnel lock. nullopt: there was no journal. Nothing is
// undone unless the journal passes ReadTrustedStateFile, DecodeJournal and
// CheckJournal (against host.Interfaces()); otherwise the error is one
// line, and a journal that passed the first but not the others is kept
// aside (renamed with the suffix ".broken") for a person to look at. A step
// that could not be undone keeps the journal, with that step alone in it,
// for the next try (Replay::kept).
Result<std::optional<Replay>> ReplayJournal(clientnet::HostNetwork& host, const std::filesystem::path& dir);

// TunnelLease is one connection's hold on the host: the tunnel lock and its
// journal. While it lives no other connection can start; destroying it
// removes the journal and releases the lock, so it must outlive the restore
// of the connection's routes and DNS.
class TunnelLease {
 public:
  // Acquire takes the lock, replays a journal left by a process that died
  // (its lines go to `replayed`, if given) and starts this connection's
  // journal. Fails with "another tavro-client connection is active (pid N)"
  // while another connection holds the lock (N from LockHolderPid, once it
  // names a live process), and with Replay::kept's text while a leftover
  // journal holds a step that could not be undone.
  static Result<std::unique_ptr<TunnelLease>> Acquire(clientnet::HostNetwork& host, const std::filesystem::path& dir,
                                                      std::optional<Replay>* replayed = nullptr);
  ~TunnelLease();
  TunnelLease(const TunnelLease&) = delete;
  TunnelLease& operator=(const TunnelLease&) = delete;

  // Record is the StepJournal that writes this connection's journal.
  Status Record(const clientnet::RouteState& state, clientnet::HostStep pending);
  // Keep is for a restore that could not undo a step (state.undoFailed):
  // the journal is left with that step alone in it instead of being
  // removed, for `down` or the next connect to try again. Returns the line
  // that says so.
  std::string Keep(const clientnet::RouteState& state);

 private:
  TunnelLease(std::filesystem::path dir, std::unique_ptr<TunnelLock> lock);

  const std::filesystem::path dir_;
  std::unique_ptr<TunnelLock> lock_;
  bool kept_ = false;
};

// DownResult is what `down` did about a leftover journal.
struct DownResult {
  std::vector<std::string> undone;  // one line per undone step
  std::string why_not;              // set when a journal exists but could not be replayed, or was kept
};

// ReplayForDown replays a leftover journal when there is one, this process
// is an administrator and no live tunnel holds the lock; a lock whose
// holder has died but not yet let go of it is waited for, up to about 2 s.
// Never fails: what kept it from replaying, or why the journal was kept,
// is in why_not.
DownResult ReplayForDown(clientnet::HostNetwork& host, const std::filesystem::path& dir);

}  // namespace tavro::hoststate
