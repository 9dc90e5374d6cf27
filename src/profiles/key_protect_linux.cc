// Linux key protection: a random 32-byte key in the file "profiles.key"
// (mode 0600) beside the profile store seals each secret with
// ChaCha20-Poly1305 under a fresh random 12-byte nonce. Sealed bytes are
// nonce || ciphertext || tag; the scheme name is the associated data. The
// key file is created on the first Protect, published with link() so a
// second instance racing to create it reads the winner's key.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "profiles/key_protect.h"
#include "profiles/private_file.h"

namespace tavro::profiles {

namespace {

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr const char* kKeyFileName = "profiles.key";

// SecretKey wipes itself when it goes.
struct SecretKey {
  std::array<uint8_t, kKeyLen> bytes{};
  ~SecretKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Error OpenSSLFailure(std::string_view what) { return Error::Msg("keyfile: " + std::string(what) + " failed"); }

class KeyFileProtector : public KeyProtector {
 public:
  explicit KeyFileProtector(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::string_view Scheme() const override { return kLinuxKeyFileScheme; }

  Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> secret) override {
    SecretKey key;
    if (auto st = LoadKey(/*create=*/true, key); !st) return Fail(st.error());
    return Seal(key, secret);
  }

  Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> sealed) override {
    SecretKey key;
    if (auto st = LoadKey(/*create=*/false, key); !st) return Fail(st.error());
    return Open(key, sealed);
  }

 private:
  std::filesystem::path KeyPath() const { return dir_ / kKeyFileName; }

  Status LoadKey(bool create, SecretKey& key) const {
    auto data = ReadWholeFile(KeyPath());
    if (!data && create && data.error().Is(kFileNotFound)) {
      if (auto st = CreateKeyFile(); !st) return st;
      data = ReadWholeFile(KeyPath());
    }
    if (!data) return Fail(data.error().Wrap("keyfile"));
    const bool ok = data->size() == kKeyLen;
    if (ok) std::copy(data->begin(), data->end(), key.bytes.begin());
    OPENSSL_cleanse(data->data(), data->size());
    if (!ok) return FailMsg("keyfile: " + KeyPath().string() + " is damaged (not " + std::to_string(kKeyLen) + " bytes)");
    return {};
  }

  // CreateKeyFile writes a new key under a private name first and links it
  // into place, so the key file is never seen half written and an existing
  // one is never replaced.
  Status CreateKeyFile() const {
    if (auto st = MakePrivateDirs(dir_); !st) return Fail(st.error().Wrap("keyfile"));
    SecretKey key;
    std::array<uint8_t, 8> tag{};
    if (RAND_bytes(key.bytes.data(), kKeyLen) != 1 || RAND_bytes(tag.data(), tag.size()) != 1) {
      return Fail(OpenSSLFailure("random bytes"));
    }
    std::string suffix;
    for (uint8_t b : tag) suffix += "0123456789abcdef"[b >> 4], suffix += "0123456789abcdef"[b & 15];
    const std::filesystem::path tmp = dir_ / (std::string(kKeyFileName) + "." + suffix + ".tmp");
    auto st = WritePrivateFile(tmp, std::string_view(reinterpret_cast<const char*>(key.bytes.data()), kKeyLen));
    int link_errno = 0;
    if (st && ::link(tmp.c_str(), KeyPath().c_str()) != 0) link_errno = errno;
    ::unlink(tmp.c_str());
    if (!st) return Fail(st.error().Wrap("keyfile"));
    if (link_errno != 0 && link_errno != EEXIST) {
      return Fail(Error::Errno("keyfile: link " + KeyPath().string(), link_errno));
    }
    return {};
  }

  static Result<std::vector<uint8_t>> Seal(const SecretKey& key, std::span<const uint8_t> secret) {
    std::vector<uint8_t> out(kNonceLen + secret.size() + kTagLen);
    if (RAND_bytes(out.data(), kNonceLen) != 1) return Fail(OpenSSLFailure("random bytes"));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes.data(), out.data()) == 1 &&
        AddScheme(ctx.get(), /*encrypt=*/true) &&
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &len, secret.data(), static_cast<int>(secret.size())) ==
            1 &&
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + out.size() - kTagLen) == 1;
    if (!ok) return Fail(OpenSSLFailure("seal"));
    return out;
  }

  static Result<std::vector<uint8_t>> Open(const SecretKey& key, std::span<const uint8_t> sealed) {
    if (sealed.size() < kNonceLen + kTagLen) return FailMsg("keyfile: sealed data too short");
    const size_t text_len = sealed.size() - kNonceLen - kTagLen;
    std::vector<uint8_t> out(text_len);
    std::array<uint8_t, kTagLen> tag{};
    std::copy(sealed.end() - kTagLen, sealed.end(), tag.begin());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ready =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes.data(), sealed.data()) == 1 &&
        AddScheme(ctx.get(), /*encrypt=*/false) &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + kNonceLen, static_cast<int>(text_len)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, tag.data()) == 1;
    if (!ready) return Fail(OpenSSLFailure("open"));
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return FailMsg("keyfile: sealed data does not open with this user's key (another user or machine, or damaged)");
    }
    return out;
  }

  // The scheme is bound in as associated data, so bytes sealed for another
  // format version never open as this one.
  static bool AddScheme(EVP_CIPHER_CTX* ctx, bool encrypt) {
    int len = 0;
    const auto* aad = reinterpret_cast<const uint8_t*>(kLinuxKeyFileScheme.data());
    const int aad_len = static_cast<int>(kLinuxKeyFileScheme.size());
    return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, aad, aad_len)
                    : EVP_DecryptUpdate(ctx, nullptr, &len, aad, aad_len)) == 1;
  }

  const std::filesystem::path dir_;
};

}  // namespace

std::unique_ptr<KeyProtector> NewKeyProtector(const std::filesystem::path& dir) {
  return std::make_unique<KeyFileProtector>(dir);
}

}  // namespace tavro::profiles
