// The state folder on Windows: %ProgramData%\Tavro with a protected access
// list that lets only Administrators and SYSTEM in, so that what the journal
// says is undone later was written by an administrator. Files are written
// through a temporary file flushed before a write-through rename. The
// tunnel lock is a named mutex in the Global namespace, owned by a thread
// of its own (a mutex belongs to the thread that took it, and the lock is
// released from whichever thread restores the host); Windows releases it,
// as abandoned, when its holder dies.
#include <windows.h>
#include <aclapi.h>

#include <charconv>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "base/win_error.h"
#include "base/win_util.h"
#include "hoststate/journal.h"

namespace tavro::hoststate {

namespace {

// kMutexName is the lock's name, in the Global namespace so that sessions
// of other users see it too.
constexpr const wchar_t* kMutexName = L"Global\\TavroClientTunnel";

// kStateDirSDDL: owner Administrators; the access list is protected (no
// inherited entries) and grants full control to SYSTEM and Administrators
// only, for the folder and everything created in it.
constexpr const wchar_t* kStateDirSDDL = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// kStateFileSDDL: the same for a file the journal writes, given when it is
// created rather than left to inheritance.
constexpr const wchar_t* kStateFileSDDL = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr DWORD kSDDLRevision = 1;  // SDDL_REVISION_1

std::string PathText(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

Error WinError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return Error::Msg(std::string(op) + " " + PathText(path) + ": " + WindowsErrorText(code));
}

using ConvertSDDLFn = BOOL(WINAPI*)(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);
using SetNamedSecurityFn = DWORD(WINAPI*)(LPWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL);
using GetSecurityInfoFn = DWORD(WINAPI*)(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*,
                                         PSECURITY_DESCRIPTOR*);
using ConvertSidFn = BOOL(WINAPI*)(PSID, LPWSTR*);
using AllocateSidFn = BOOL(WINAPI*)(PSID_IDENTIFIER_AUTHORITY, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                    DWORD, PSID*);
using FreeSidFn = PVOID(WINAPI*)(PSID);
using CheckMembershipFn = BOOL(WINAPI*)(HANDLE, PSID, PBOOL);

Result<std::optional<std::string>> ReadOpen(HANDLE h, const std::filesystem::path& file) {
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return Fail(WinError("read", file, GetLastError()));
    if (n == 0) return std::optional<std::string>(std::move(out));
    out.append(buf, n);
  }
}

Status SyncDir(const std::filesystem::path& dir) {
  // Opening a folder for writing needs FILE_FLAG_BACKUP_SEMANTICS; flushing
  // it commits the rename's directory entry.
  ScopedHandle h(CreateFileW(dir.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.valid()) (void)FlushFileBuffers(h.get());
  return {};
}

// Descriptor holds a security descriptor made from SDDL text.
class Descriptor {
 public:
  static Result<Descriptor> FromSDDL(const wchar_t* sddl) {
    static const auto convert =
        SystemFunction<ConvertSDDLFn>(L"advapi32.dll", "ConvertStringSecurityDescriptorToSecurityDescriptorW");
    if (convert == nullptr) return FailMsg("advapi32.dll: security functions not found");
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!convert(sddl, kSDDLRevision, &sd, nullptr)) {
      return Fail(Error::Msg("security descriptor: " + WindowsErrorText(GetLastError())));
    }
    return Descriptor(sd);
  }
  Descriptor(Descriptor&& o) noexcept : sd_(std::exchange(o.sd_, nullptr)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() { LocalFree(sd_); }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  explicit Descriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  PSECURITY_DESCRIPTOR sd_;
};

std::string SidText(PSID sid) {
  static const auto convert = SystemFunction<ConvertSidFn>(L"advapi32.dll", "ConvertSidToStringSidW");
  LPWSTR text = nullptr;
  if (sid == nullptr || convert == nullptr || !convert(sid, &text)) return "an unknown owner";
  std::string out;
  for (const wchar_t* p = text; *p != 0; ++p) out.push_back(static_cast<char>(*p));  // S-1-... is ASCII
  LocalFree(text);
  return out;
}

// SecurityIsMadeUp reports a Windows that keeps no security descriptors on
// files: Wine makes one up from the Unix mode (owner the user, whatever
// the mode allows), which says nothing of who wrote the file; there the
// Unix permissions of the prefix are what protects it. Real Windows keeps
// them (ntdll exports no such function there).
bool SecurityIsMadeUp() {
  static const bool made_up = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return made_up;
}

// CheckSecurity holds the owner and access list of the open file or folder
// `h` to TrustedFileSecurity.
Status CheckSecurity(HANDLE h, const std::filesystem::path& path) {
  if (SecurityIsMadeUp()) return {};
  static const auto get_security = SystemFunction<GetSecurityInfoFn>(L"advapi32.dll", "GetSecurityInfo");
  if (get_security == nullptr) return FailMsg("advapi32.dll: security functions not found");
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = get_security(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Fail(WinError("security of", path, rc));
  std::optional<std::vector<FileAce>> aces;
  if (dacl != nullptr) {
    aces.emplace();
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* raw = nullptr;
      if (!GetAce(dacl, i, &raw)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(raw);
      FileAce ace;
      ace.flags = header->AceFlags;
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        ace.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
        ace.sid = SidText(const_cast<DWORD*>(&allowed->SidStart));
        ace.mask = allowed->Mask;
      } else if (header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
                 header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE) {
        ace.allow = false;
      } else {
        // An allowing entry of another kind: counted as letting an unknown
        // one write.
        ace.sid = "an entry of type " + std::to_string(header->AceType);
        ace.mask = GENERIC_ALL;
      }
      aces->push_back(std::move(ace));
    }
  }
  Status st = TrustedFileSecurity(SidText(owner), aces);
  LocalFree(sd);
  if (!st) return Fail(st.error().Wrap(PathText(path)));
  return {};
}

// OpenNoFollow opens a file or folder to read its security and bytes,
// never through a link.
HANDLE OpenNoFollow(const std::filesystem::path& path, bool folder) {
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
  if (folder) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  return CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

// CheckOpened refuses what OpenNoFollow opened when it is a link, or not
// the kind expected, or others than administrators may write it.
Status CheckOpened(HANDLE h, const std::filesystem::path& path, bool folder) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Fail(WinError("open", path, GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return FailMsg(PathText(path) + " is a link");
  const bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (is_folder != folder) return FailMsg(PathText(path) + (folder ? " is not a folder" : " is not a file"));
  return CheckSecurity(h, path);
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

// EnvironmentValue returns the variable's value in UTF-16, as the system
// keeps it (the narrow getenv would give it in the ANSI code page, where a
// Cyrillic folder name is lost), or "" when it is not set.
std::wstring EnvironmentValue(std::string_view name) {
  const std::wstring wname(name.begin(), name.end());  // ASCII names
  std::wstring value(256, L'\0');
  for (int i = 0; i < 3; ++i) {
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return L"";
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating zero: room for it now
  }
  return L"";
}

std::filesystem::path DefaultStateDir() {
  const std::wstring env = EnvironmentValue(kStateDirEnv);
  if (!env.empty()) return std::filesystem::path(env);
  const std::filesystem::path program_data = KnownFolder(kFolderProgramData);
  if (!program_data.empty()) return program_data / L"Tavro";
  return L"C:\\ProgramData\\Tavro";
}

Status PrepareStateDir(const std::filesystem::path& dir) {
  static const auto set_security = SystemFunction<SetNamedSecurityFn>(L"advapi32.dll", "SetNamedSecurityInfoW");
  if (set_security == nullptr) return FailMsg("advapi32.dll: security functions not found");
  auto sd = Descriptor::FromSDDL(kStateDirSDDL);
  if (!sd) return Fail(sd.error().Wrap(PathText(dir)));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  if (CreateDirectoryW(dir.c_str(), &sa)) return {};
  const DWORD err = GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return Fail(WinError("mkdir", dir, err));
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return FailMsg(PathText(dir) + " is not a folder");
  }
  // A folder that was already there gets the same owner and access list,
  // and so does what is in it (SetNamedSecurityInfoW hands the inheritable
  // entries down to existing files, where SetFileSecurityW does not): one
  // made by someone else must not keep their rights to it.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd->get(), &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted)) {
    return Fail(WinError("security for", dir, GetLastError()));
  }
  std::wstring name = dir.wstring();
  const DWORD rc = set_security(name.data(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                    PROTECTED_DACL_SECURITY_INFORMATION,
                                owner, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(WinError("set security of", dir, rc));
  return {};
}

Status CheckStateDir(const std::filesystem::path& dir) {
  ScopedHandle h(OpenNoFollow(dir, /*folder=*/true));
  if (!h.valid()) return Fail(WinError("open", dir, GetLastError()));
  return CheckOpened(h.get(), dir, /*folder=*/true);
}

Result<std::optional<std::string>> ReadTrustedStateFile(const std::filesystem::path& file) {
  if (auto st = CheckStateDir(file.parent_path()); !st) return Fail(st.error());
  ScopedHandle h(OpenNoFollow(file, /*folder=*/false));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return Fail(WinError("read", file, err));
  }
  if (auto st = CheckOpened(h.get(), file, /*folder=*/false); !st) return Fail(st.error());
  return ReadOpen(h.get(), file);
}

Status WriteFileDurably(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path tmp = file;
  tmp += L".tmp";
  auto sd = Descriptor::FromSDDL(kStateFileSDDL);
  if (!sd) return Fail(sd.error().Wrap(PathText(tmp)));
  {
    // A file left there keeps its own security when opened again (its
    // planter's, say): it goes first, and the new one is made with ours.
    if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      return Fail(WinError("remove", tmp, GetLastError()));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
    ScopedHandle h(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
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
  return ReadOpen(h.get(), file);
}

void StopForTestAt(clientnet::HostStep) {}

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

}  // namespace tavro::hoststate
