// The state folder on Windows: %ProgramData%\Tavro with a protected access
// list that lets only Administrators and SYSTEM in, so that what the journal
// says is undone later was written by an administrator. Files are written
// through a temporary file flushed before a write-through rename. The
// tunnel lock is a named mutex in the Global namespace, owned by a thread
// of its own (a mutex belongs to the thread that took it, and the lock is
// released from whichever thread restores the host); Windows releases it,
// as abandoned, when its holder dies.
#include <windows.h>

#include <charconv>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "base/win_error.h"
#include "base/win_util.h"
#include "clientnet/journal.h"

namespace tavro::clientnet {

namespace {

// kMutexName is the lock's name, in the Global namespace so that sessions
// of other users see it too.
constexpr const wchar_t* kMutexName = L"Global\\TavroClientTunnel";

// kStateDirSDDL: owner Administrators; the access list is protected (no
// inherited entries) and grants full control to SYSTEM and Administrators
// only, for the folder and everything created in it.
constexpr const wchar_t* kStateDirSDDL = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr DWORD kSDDLRevision = 1;  // SDDL_REVISION_1

std::string PathText(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

Error WinError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return Error::Msg(std::string(op) + " " + PathText(path) + ": " + WindowsErrorText(code));
}

using ConvertSDDLFn = BOOL(WINAPI*)(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);
using SetFileSecurityFn = BOOL(WINAPI*)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
using AllocateSidFn = BOOL(WINAPI*)(PSID_IDENTIFIER_AUTHORITY, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                    DWORD, PSID*);
using FreeSidFn = PVOID(WINAPI*)(PSID);
using CheckMembershipFn = BOOL(WINAPI*)(HANDLE, PSID, PBOOL);

Status SyncDir(const std::filesystem::path& dir) {
  // Opening a folder for writing needs FILE_FLAG_BACKUP_SEMANTICS; flushing
  // it commits the rename's directory entry.
  ScopedHandle h(CreateFileW(dir.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.valid()) (void)FlushFileBuffers(h.get());
  return {};
}

// kHolderFileName is the holder's record beside the mutex, which carries
// no owner that another process could read: the holder's pid, written right
// after the mutex is taken and removed before it is let go.
constexpr const wchar_t* kHolderFileName = L"tunnel.pid";

class MutexLock final : public TunnelLock {
 public:
  MutexLock(std::thread owner, HANDLE release, std::filesystem::path record)
      : owner_(std::move(owner)), release_(release), record_(std::move(record)) {}
  ~MutexLock() override {
    (void)RemoveFileDurably(record_);
    SetEvent(release_);
    owner_.join();
    CloseHandle(release_);
  }

 private:
  std::thread owner_;
  HANDLE release_;
  const std::filesystem::path record_;
};

}  // namespace

std::filesystem::path DefaultStateDir() {
  const char* env = std::getenv(std::string(kStateDirEnv).c_str());
  if (env != nullptr && *env != '\0') return std::filesystem::u8path(env);
  const std::filesystem::path program_data = KnownFolder(kFolderProgramData);
  if (!program_data.empty()) return program_data / L"Tavro";
  return L"C:\\ProgramData\\Tavro";
}

Status PrepareStateDir(const std::filesystem::path& dir) {
  static const auto convert =
      SystemFunction<ConvertSDDLFn>(L"advapi32.dll", "ConvertStringSecurityDescriptorToSecurityDescriptorW");
  static const auto set_security = SystemFunction<SetFileSecurityFn>(L"advapi32.dll", "SetFileSecurityW");
  if (convert == nullptr || set_security == nullptr) return FailMsg("advapi32.dll: security functions not found");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!convert(kStateDirSDDL, kSDDLRevision, &sd, nullptr)) return Fail(WinError("security for", dir, GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  Status st;
  if (!CreateDirectoryW(dir.c_str(), &sa)) {
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) {
      st = Fail(WinError("mkdir", dir, err));
    } else {
      // A folder that was already there gets the same owner and access list:
      // one made by someone else must not keep their rights to it.
      const DWORD attrs = GetFileAttributesW(dir.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
          (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        st = FailMsg(PathText(dir) + " is not a folder");
      } else if (!set_security(dir.c_str(),
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                   PROTECTED_DACL_SECURITY_INFORMATION,
                               sd)) {
        st = Fail(WinError("set security of", dir, GetLastError()));
      }
    }
  }
  LocalFree(sd);
  return st;
}

Status WriteFileDurably(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path tmp = file;
  tmp += L".tmp";
  {
    ScopedHandle h(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return Fail(WinError("write", tmp, GetLastError()));
    while (!bytes.empty()) {
      DWORD n = 0;
      const DWORD chunk = bytes.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(bytes.size());
      if (!WriteFile(h.get(), bytes.data(), chunk, &n, nullptr)) {
        const DWORD err = GetLastError();
        DeleteFileW(tmp.c_str());
        return Fail(WinError("write", tmp, err));
      }
      bytes.remove_prefix(n);
    }
    if (!FlushFileBuffers(h.get())) {
      const DWORD err = GetLastError();
      DeleteFileW(tmp.c_str());
      return Fail(WinError("flush", tmp, err));
    }
  }
  if (!MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(tmp.c_str());
    return Fail(WinError("rename", tmp, err));
  }
  return SyncDir(file.parent_path());
}

Status RemoveFileDurably(const std::filesystem::path& file) {
  if (!DeleteFileW(file.c_str())) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return Fail(WinError("remove", file, err));
  }
  return SyncDir(file.parent_path());
}

Result<std::optional<std::string>> ReadStateFile(const std::filesystem::path& file) {
  ScopedHandle h(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return Fail(WinError("read", file, err));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return Fail(WinError("read", file, GetLastError()));
    if (n == 0) return std::optional<std::string>(std::move(out));
    out.append(buf, n);
  }
}

void StopForTestAt(HostStep) {}

int64_t CurrentPid() { return static_cast<int64_t>(GetCurrentProcessId()); }

bool IsAdministrator() {
  static const auto allocate = SystemFunction<AllocateSidFn>(L"advapi32.dll", "AllocateAndInitializeSid");
  static const auto free_sid = SystemFunction<FreeSidFn>(L"advapi32.dll", "FreeSid");
  static const auto check = SystemFunction<CheckMembershipFn>(L"advapi32.dll", "CheckTokenMembership");
  if (allocate == nullptr || free_sid == nullptr || check == nullptr) return false;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!allocate(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins)) return false;
  BOOL member = FALSE;
  // With a null token the check uses the thread's effective token, so an
  // administrator whose rights are filtered (not elevated) is not counted.
  if (!check(nullptr, admins, &member)) member = FALSE;
  free_sid(admins);
  return member != FALSE;
}

Result<std::unique_ptr<TunnelLock>> TryLockTunnel(const std::filesystem::path& dir) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (release == nullptr) return Fail(WinError("create event for", L"tunnel lock", GetLastError()));
  std::promise<Status> taken;
  std::future<Status> result = taken.get_future();
  std::thread owner([release, &taken] {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
    if (mutex == nullptr) {
      taken.set_value(Fail(WinError("create mutex", kMutexName, GetLastError())));
      return;
    }
    // WAIT_ABANDONED: the last holder died holding it; the lock is ours now.
    const DWORD wait = WaitForSingleObject(mutex, 0);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
      CloseHandle(mutex);
      taken.set_value(Fail(kTunnelLockHeld));
      return;
    }
    taken.set_value(Status{});
    WaitForSingleObject(release, INFINITE);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  Status st = result.get();
  if (!st) {
    owner.join();
    CloseHandle(release);
    return Fail(st.error());
  }
  auto lock = std::make_unique<MutexLock>(std::move(owner), release, dir / kHolderFileName);
  // The record is a courtesy for a second connect's error and for `status`;
  // the lock holds without it.
  (void)WriteFileDurably(dir / kHolderFileName, std::to_string(GetCurrentProcessId()) + "\n");
  return std::unique_ptr<TunnelLock>(std::move(lock));
}

int64_t LockHolderPid(const std::filesystem::path& dir) {
  auto text = ReadStateFile(dir / kHolderFileName);
  if (!text || !*text) return 0;
  int64_t pid = 0;
  const std::string& s = **text;
  std::from_chars(s.data(), s.data() + s.size(), pid);
  return pid;
}

bool ProcessAlive(int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
  ScopedHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) {
    // A process of another user that this one may not open is still there.
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  DWORD code = 0;
  return GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

}  // namespace tavro::clientnet
