// Windows key protection: the Data Protection API bound to the current user
// (CryptProtectData / CryptUnprotectData without the machine flag). crypt32
// is loaded from the system folder and its two functions looked up on first
// use. Nothing is kept in a file: the user's logon secret protects the key.
#include <windows.h>
#include <dpapi.h>

#include <string>

#include "profiles/key_protect.h"

namespace tavro::profiles {

namespace {

using CryptProtectDataFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                         DATA_BLOB*);
using CryptUnprotectDataFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                           DATA_BLOB*);

struct Crypt32 {
  CryptProtectDataFn protect = nullptr;
  CryptUnprotectDataFn unprotect = nullptr;
  DWORD load_error = 0;
};

// Symbol returns a function of `dll` as a plain function pointer, from which
// the typed pointer is cast without a function-type-cast warning.
using PlainFn = void (*)();
PlainFn Symbol(HMODULE dll, const char* name) { return reinterpret_cast<PlainFn>(GetProcAddress(dll, name)); }

// LoadCrypt32 looks the functions up once; the module stays loaded for the
// life of the process.
const Crypt32& LoadCrypt32() {
  static const Crypt32 api = [] {
    Crypt32 out;
    HMODULE dll = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) {
      out.load_error = GetLastError();
      return out;
    }
    out.protect = reinterpret_cast<CryptProtectDataFn>(Symbol(dll, "CryptProtectData"));
    out.unprotect = reinterpret_cast<CryptUnprotectDataFn>(Symbol(dll, "CryptUnprotectData"));
    if (out.protect == nullptr || out.unprotect == nullptr) out.load_error = GetLastError();
    return out;
  }();
  return api;
}

// Extra entropy keeps our blobs apart from other programs' blobs of the same
// user; it is not a secret.
constexpr char kEntropy[] = "tavro-client profile key";

Error WinError(std::string_view what, DWORD code) {
  return Error::Msg("dpapi: " + std::string(what) + " failed (Windows error " + std::to_string(code) + ")");
}

DATA_BLOB Blob(std::span<const uint8_t> data) {
  return DATA_BLOB{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
}

// TakeBlob copies a blob that the system allocated and frees it, wiping it
// first because it may hold the secret.
std::vector<uint8_t> TakeBlob(DATA_BLOB& blob) {
  std::vector<uint8_t> out(blob.pbData, blob.pbData + blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  return out;
}

class DPAPIProtector : public KeyProtector {
 public:
  std::string_view Scheme() const override { return kDPAPIScheme; }

  Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> secret) override {
    const Crypt32& api = LoadCrypt32();
    if (api.protect == nullptr) return Fail(WinError("load crypt32.dll", api.load_error));
    DATA_BLOB in = Blob(secret);
    DATA_BLOB entropy = Blob(std::span(reinterpret_cast<const uint8_t*>(kEntropy), sizeof(kEntropy) - 1));
    DATA_BLOB out{};
    if (!api.protect(&in, L"tavro", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return Fail(WinError("CryptProtectData", GetLastError()));
    }
    return TakeBlob(out);
  }

  Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> sealed) override {
    const Crypt32& api = LoadCrypt32();
    if (api.unprotect == nullptr) return Fail(WinError("load crypt32.dll", api.load_error));
    DATA_BLOB in = Blob(sealed);
    DATA_BLOB entropy = Blob(std::span(reinterpret_cast<const uint8_t*>(kEntropy), sizeof(kEntropy) - 1));
    DATA_BLOB out{};
    if (!api.unprotect(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return Fail(WinError("CryptUnprotectData (sealed by another user or machine?)", GetLastError()));
    }
    return TakeBlob(out);
  }
};

}  // namespace

// The folder is not needed: the system keeps the user's master keys.
std::unique_ptr<KeyProtector> NewKeyProtector(const std::filesystem::path&) {
  return std::make_unique<DPAPIProtector>();
}

}  // namespace tavro::profiles
