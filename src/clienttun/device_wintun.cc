// The Windows device: a Wintun adapter and session. wintun.dll is installed
// when needed in a folder only administrators can write (beside the
// executable under Program Files, otherwise the state folder) and loaded
// from there by its full path; its functions are looked up once. Read waits on the
// session's read event and on a close event, so Close can always wake it.
// Packets move in batches: ReadPackets hands out what the receive ring
// holds without copying it, WritePackets fills the send ring in one pass.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/win_error.h"
#include "base/win_text.h"
#include "base/win_util.h"
#include "clientnet/ipaddr.h"
#include "clienttun/address_setup.h"
#include "clienttun/close_gate.h"
#include "clienttun/device.h"
#include "clienttun/wintun_dll.h"
#include "clienttun/wintun_embedded.h"
#include "hoststate/journal.h"

namespace tavro::clienttun {

namespace {

constexpr DWORD kRingCapacity = 8 * 1024 * 1024;

using AdapterHandle = void*;
using SessionHandle = void*;
using LoggerCallback = void(CALLBACK*)(int level, DWORD64 timestamp, LPCWSTR message);

// Wintun holds the library's functions, looked up once.
struct Wintun {
  AdapterHandle(WINAPI* CreateAdapter)(LPCWSTR, LPCWSTR, const GUID*);
  void(WINAPI* CloseAdapter)(AdapterHandle);
  SessionHandle(WINAPI* StartSession)(AdapterHandle, DWORD);
  void(WINAPI* EndSession)(SessionHandle);
  HANDLE(WINAPI* GetReadWaitEvent)(SessionHandle);
  BYTE*(WINAPI* ReceivePacket)(SessionHandle, DWORD*);
  void(WINAPI* ReleaseReceivePacket)(SessionHandle, const BYTE*);
  BYTE*(WINAPI* AllocateSendPacket)(SessionHandle, DWORD);
  void(WINAPI* SendPacket)(SessionHandle, const BYTE*);
  void(WINAPI* SetLogger)(LoggerCallback);
};

Error LastError(std::string_view context) {
  return Error::Msg(fmt::format("{}: {}", context, WindowsErrorText(GetLastError())));
}

void CALLBACK LogWintun(int /*level*/, DWORD64 /*timestamp*/, LPCWSTR message) {
  DefaultLogger().Print(message != nullptr ? Utf8(message) : std::string());
}

template <class F>
bool Lookup(HMODULE lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
  return fn != nullptr;
}

Result<std::filesystem::path> ExecutablePath();

// PrepareWintunDLL returns the path of a wintun.dll that only administrators
// can write. An installed program has the package's copy beside it, which
// is only checked; otherwise the built-in copy is written to the state
// folder, created with (or reset to) its administrators-only access list.
Result<std::filesystem::path> PrepareWintunDLL() {
  auto exe_dir = ExecutableDir(ExecutablePath);
  if (!exe_dir) return Fail(exe_dir.error());
  const std::filesystem::path program_files = KnownFolder(kFolderProgramFiles);
  if (InstalledProgram(*exe_dir, program_files)) {
    return checkInstalledDLL(*exe_dir / std::string(kWintunFileName), kWintunDLLSHA256);
  }
  const std::filesystem::path dir = WintunDLLDir(*exe_dir, program_files, hoststate::DefaultStateDir());
  if (dir != *exe_dir) {
    if (auto st = hoststate::PrepareStateDir(dir); !st) return Fail(st.error());
  }
  return ensureWintunDLL(EmbeddedWintunDLL(), kWintunDLLSHA256, dir);
}

// ReadAll reads the rest of an open file.
Result<std::vector<uint8_t>> ReadAll(HANDLE file) {
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) return Fail(LastError("load wintun.dll"));
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buf, buf + n);
  }
}

// LoadCheckedWintun loads wintun.dll by its full path while holding it open
// without write or delete sharing, after checking the digest of the bytes
// read through that same handle: nobody can swap the file between the check
// and the load.
Result<HMODULE> LoadCheckedWintun(const std::filesystem::path& path) {
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Fail(LastError("load wintun.dll"));
  auto bytes = ReadAll(file.get());
  if (!bytes) return Fail(bytes.error());
  if (SHA256Hex(*bytes) != kWintunDLLSHA256) return FailMsg("load wintun.dll: the file changed after it was checked");
  HMODULE lib = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) return Fail(LastError("load wintun.dll"));
  return lib;
}

Result<const Wintun*> LoadWintunOnce(const std::filesystem::path& path) {
  auto loaded = LoadCheckedWintun(path);
  if (!loaded) return Fail(loaded.error());
  HMODULE lib = *loaded;
  static Wintun w;
  const bool ok = Lookup(lib, "WintunCreateAdapter", w.CreateAdapter) &&
                  Lookup(lib, "WintunCloseAdapter", w.CloseAdapter) &&
                  Lookup(lib, "WintunStartSession", w.StartSession) && Lookup(lib, "WintunEndSession", w.EndSession) &&
                  Lookup(lib, "WintunGetReadWaitEvent", w.GetReadWaitEvent) &&
                  Lookup(lib, "WintunReceivePacket", w.ReceivePacket) &&
                  Lookup(lib, "WintunReleaseReceivePacket", w.ReleaseReceivePacket) &&
                  Lookup(lib, "WintunAllocateSendPacket", w.AllocateSendPacket) &&
                  Lookup(lib, "WintunSendPacket", w.SendPacket) && Lookup(lib, "WintunSetLogger", w.SetLogger);
  if (!ok) {
    Error err = LastError("load wintun.dll");
    FreeLibrary(lib);
    return Fail(err);
  }
  w.SetLogger(LogWintun);
  return &w;
}

// LoadWintun loads the library once per process; later calls get the same
// functions whatever path they give.
Result<const Wintun*> LoadWintun(const std::filesystem::path& path) {
  static Mutex mu;
  static Result<const Wintun*> loaded = FailMsg("not loaded");
  MutexLock lock(mu);
  if (!loaded) loaded = LoadWintunOnce(path);
  return loaded;
}

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(LastError("GetModuleFileName"));
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

// WinDevice: Read and ReadPackets belong to one reader thread, Write and
// WritePackets to one writer thread; Close may come from a third. A batch
// of ReadPackets is the ring's own packets, handed back (released) when the
// reader asks again: hold_mu_ guards that batch against a Close meanwhile,
// which then leaves ending the session to the batch's return.
class WinDevice : public Device {
 public:
  WinDevice(const Wintun& w, AdapterHandle adapter, SessionHandle session, HANDLE close_event, std::string name)
      : w_(w), adapter_(adapter), session_(session), read_event_(w.GetReadWaitEvent(session)),
        close_event_(close_event), name_(std::move(name)) {}
  ~WinDevice() override {
    (void)Close();
    GiveBack();  // ends the session when a batch was still out at Close
  }

  Status Close() override {
    if (!gate_.Close([&] { SetEvent(close_event_); })) return {};
    {
      MutexLock lock(hold_mu_);
      // The reader still works on packets in the ring; the session ends
      // when it gives them back.
      if (!held_.empty()) {
        end_owed_ = true;
        return {};
      }
    }
    EndSession();
    return {};
  }

  std::string Name() const override { return name_; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    GiveBack();
    if (!gate_.Enter()) return Fail(kDeviceClosed);
    auto n = ReadEntered(buf);
    gate_.Leave();
    return n;
  }

  // ReadPackets takes what the ring holds, up to one batch, and hands out
  // the ring's packets themselves: no copy, and the slots go back to the
  // ring at the next call.
  Result<bool> ReadPackets(std::vector<std::span<const uint8_t>>& packets) override {
    GiveBack();
    packets.clear();
    if (!gate_.Enter()) return Fail(kDeviceClosed);
    auto drained = ReadBatchEntered(packets);
    gate_.Leave();
    return drained;
  }

  // The largest packet the ring takes (the library's maximum IP packet).
  static constexpr size_t kMaxRingPacket = 0xFFFF;
  // A batch stops taking packets once it holds this many, or this many
  // bytes: the rest of the ring waits for the next batch.
  static constexpr size_t kBatchPackets = 512;
  static constexpr size_t kBatchBytes = 1 << 20;

  Result<size_t> Write(std::span<const uint8_t> packet) override {
    if (!gate_.Enter()) return Fail(kDeviceClosed);
    Status st = SendEntered(packet);
    gate_.Leave();
    if (!st) return Fail(st.error());
    return packet.size();
  }

  // WritePackets allocates and sends the whole batch in one pass through
  // the gate; a packet that finds the ring full is dropped and the rest go
  // on, as with Write.
  Status WritePackets(std::span<const std::span<uint8_t>> packets) override {
    if (!gate_.Enter()) return Fail(kDeviceClosed);
    Status st;
    for (std::span<const uint8_t> p : packets) {
      st = SendEntered(p);
      if (!st) break;
    }
    gate_.Leave();
    return st;
  }

  bool Pending() override {
    if (!gate_.Enter()) return false;
    const bool ready = EventSet();
    gate_.Leave();
    return ready;
  }

 private:
  bool EventSet() { return WaitForSingleObject(read_event_, 0) == WAIT_OBJECT_0; }

  Result<size_t> ReadEntered(std::span<uint8_t> buf) {
    while (true) {
      DWORD size = 0;
      BYTE* packet = w_.ReceivePacket(session_, &size);
      if (packet != nullptr) {
        const size_t n = std::min<size_t>(size, buf.size());
        std::memcpy(buf.data(), packet, n);
        w_.ReleaseReceivePacket(session_, packet);
        return n;
      }
      if (auto st = WaitEntered(GetLastError()); !st) return Fail(st.error());
    }
  }

  // ReadBatchEntered waits for a packet, then takes without waiting what
  // else the ring holds, up to the batch's bounds. A receive that fails
  // once packets are in hand ends the batch; the next call meets the same
  // failure (a ring that has ended stays ended).
  Result<bool> ReadBatchEntered(std::vector<std::span<const uint8_t>>& packets) {
    size_t bytes = 0;
    while (true) {
      DWORD size = 0;
      BYTE* packet = w_.ReceivePacket(session_, &size);
      if (packet != nullptr) {
        taken_.push_back(packet);
        packets.emplace_back(packet, size);
        bytes += size;
        if (packets.size() < kBatchPackets && bytes < kBatchBytes) continue;
        Hold();
        return !EventSet();
      }
      const DWORD err = GetLastError();
      if (!packets.empty()) {
        Hold();
        return true;
      }
      if (auto st = WaitEntered(err); !st) return Fail(st.error());
    }
  }

  // WaitEntered waits for the read event after a receive that failed with
  // `err`: any error but an empty ring fails the read, and so does Close.
  Status WaitEntered(DWORD err) {
    if (err != ERROR_NO_MORE_ITEMS) return FailMsg(fmt::format("Wintun receive: {}", WindowsErrorText(err)));
    const HANDLE events[2] = {read_event_, close_event_};
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0 + 1) return Fail(kDeviceClosed);
    // Anything but the read event would only come back at once: fail
    // instead of spinning.
    if (woke == WAIT_FAILED) return Fail(LastError("Wintun read wait"));
    if (woke != WAIT_OBJECT_0) return FailMsg(fmt::format("Wintun read wait: unexpected result {}", woke));
    return {};
  }

  Status SendEntered(std::span<const uint8_t> packet) {
    // No IP packet is larger than the ring's limit: one that is would be
    // refused as an invalid parameter, so it is dropped here like a packet
    // that finds the ring full, and the tunnel goes on.
    if (packet.empty() || packet.size() > kMaxRingPacket) return {};
    BYTE* slot = w_.AllocateSendPacket(session_, static_cast<DWORD>(packet.size()));
    if (slot == nullptr) {
      const DWORD err = GetLastError();
      // A full ring drops the packet; the write still counts as done.
      if (err != ERROR_BUFFER_OVERFLOW) return FailMsg(fmt::format("Wintun send: {}", WindowsErrorText(err)));
      return {};
    }
    std::memcpy(slot, packet.data(), packet.size());
    w_.SendPacket(session_, slot);
    return {};
  }

  // Hold makes the packets just taken the batch that is out.
  void Hold() {
    MutexLock lock(hold_mu_);
    held_.swap(taken_);
  }

  // GiveBack releases the batch that is out, and ends the session when
  // Close came while it was.
  void GiveBack() {
    MutexLock lock(hold_mu_);
    for (const BYTE* p : held_) w_.ReleaseReceivePacket(session_, p);
    held_.clear();
    if (end_owed_) {
      end_owed_ = false;
      EndSession();
    }
  }

  void EndSession() {
    w_.EndSession(session_);
    w_.CloseAdapter(adapter_);
    CloseHandle(close_event_);
  }

  const Wintun& w_;
  const AdapterHandle adapter_;
  const SessionHandle session_;
  const HANDLE read_event_;
  const HANDLE close_event_;
  const std::string name_;
  CloseGate gate_;
  std::vector<const BYTE*> taken_;  // the reader's: the batch being taken
  Mutex hold_mu_;
  std::vector<const BYTE*> held_ GUARDED_BY(hold_mu_);  // the batch that is out
  bool end_owed_ GUARDED_BY(hold_mu_) = false;          // Close left the end to GiveBack
};

struct Created {
  AdapterHandle adapter;
  SessionHandle session;
};

Result<Created> CreateAdapter(const Wintun& w, std::string_view name) {
  AdapterHandle adapter = w.CreateAdapter(Utf16(name).c_str(), L"WireGuard", nullptr);
  if (adapter == nullptr) return Fail(LastError("Error creating interface"));
  SessionHandle session = w.StartSession(adapter, kRingCapacity);
  if (session == nullptr) {
    Error err = LastError("Error starting session");
    w.CloseAdapter(adapter);
    return Fail(err);
  }
  return Created{adapter, session};
}

}  // namespace

constexpr std::string_view kCreateContext = "create TUN (run as Administrator; need wintun.dll beside exe)";

// CheckTunRights asks whether the token is in the Administrators group for
// real: a start that is not elevated holds that group for denying only.
Status CheckTunRights() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &admins)) {
    return {};
  }
  BOOL member = FALSE;
  const BOOL asked = CheckTokenMembership(nullptr, admins, &member);
  FreeSid(admins);
  if (!asked || member) return {};
  return Fail(Error::Msg(WindowsErrorText(ERROR_ACCESS_DENIED)).Wrap(kCreateContext));
}

Result<std::unique_ptr<Device>> OpenDevice(std::string_view name, std::string_view address,
                                           const OpenOptions& options) {
  if (name.empty()) name = kDefaultName;
  auto dll = PrepareWintunDLL();
  if (!dll) return Fail(dll.error().Wrap("prepare wintun.dll"));
  auto w = LoadWintun(*dll);
  if (!w) return Fail(w.error().Wrap(kCreateContext));
  auto created = CreateAdapter(**w, name);
  if (!created) return Fail(created.error().Wrap(kCreateContext));
  HANDLE close_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (close_event == nullptr) {
    Error err = LastError("create TUN: close event");
    (*w)->EndSession(created->session);
    (*w)->CloseAdapter(created->adapter);
    return Fail(err);
  }
  auto dev = std::make_unique<WinDevice>(**w, created->adapter, created->session, close_event, std::string(name));
  auto prefix = clientnet::ParseIPv4CIDR(address);
  if (!prefix) return Fail(prefix.error());  // dev's destructor closes the adapter
  clientnet::Runner& runner = options.runner != nullptr ? *options.runner : clientnet::DefaultRunner();
  auto configured = RetryUntil([&] { return configureWindowsIP(runner, name, *prefix, kMTU); },
                               options.retry_interval, options.retry_limit);
  if (!configured) return Fail(configured.error());
  return dev;
}

}  // namespace tavro::clienttun
