#include "profiles/profile_store.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/mutex.h"
#include "crypto/keys.h"
#include "crypto/wipe.h"
#include "profiles/private_file.h"
#include "profiles/profile_file.h"

namespace tavro::profiles {

namespace {

// The user reads this when a profile's key cannot be unsealed; it is Russian
// like every text of the window, and no wording row rewrites it.
constexpr const char* kKeyUnavailable =
    "Не удалось расшифровать ключ профиля для этого пользователя. Импортируйте конфиг заново.";

// ClientKey is the client's public key as bytes: the one the bundle carries,
// else the one its private key gives (a tavro:// link carries none). None
// when neither decodes, as for a key that did not unseal.
std::optional<crypto::Key> ClientKey(const clientcfg::Bundle& b) {
  if (!b.ClientPublicKey.empty()) {
    auto key = crypto::DecodeKey(b.ClientPublicKey);
    return key ? std::optional(*key) : std::nullopt;
  }
  if (b.ClientPrivateKey.empty()) return std::nullopt;
  auto priv = crypto::DecodeKey(b.ClientPrivateKey.view());
  if (!priv) return std::nullopt;
  auto pub = crypto::PublicFromPrivate(*priv);
  crypto::Wipe(*priv);
  return pub ? std::optional(*pub) : std::nullopt;
}

// SameCredentials: the same server (byte for byte) and the same client key.
// Where either key is unknown, the texts of the carried public keys decide,
// so a fresh import still replaces a profile whose key did not unseal.
bool SameCredentials(const clientcfg::Bundle& a, const clientcfg::Bundle& b) {
  if (a.Server != b.Server) return false;
  auto ka = ClientKey(a), kb = ClientKey(b);
  if (ka && kb) return *ka == *kb;
  return a.ClientPublicKey == b.ClientPublicKey;
}

}  // namespace

Result<clientcfg::Bundle> Profile::ConnectBundle() const {
  if (key_error) return Fail(Error::Wrapped(kKeyUnavailable, key_error));
  return Bundle;
}

std::filesystem::path DefaultProfileDir() {
  auto base = UserConfigDir();
  return base ? *base / "Tavro" : std::filesystem::path("Tavro");
}

ProfileStore::ProfileStore(ProfileStoreOptions options)
    : path_((options.dir.empty() ? DefaultProfileDir() : options.dir) / "profiles.json"),
      legacy_(path_.parent_path() / "client.json"),
      protector_(options.protector ? options.protector
                                   : std::shared_ptr<KeyProtector>(NewKeyProtector(path_.parent_path()))),
      replace_file_(options.replace_file ? options.replace_file : RenameOver) {}

std::unique_ptr<ProfileStore> NewProfileStore(ProfileStoreOptions options) {
  return std::make_unique<ProfileStore>(std::move(options));
}

Status ProfileStore::Load() {
  MutexLock lock(mu_);
  auto data = ReadWholeFile(path_);
  if (!data && data.error().Is(kFileNotFound)) return loadLegacyLocked();
  if (!data) {
    unreadable_ = true;
    return Fail(data.error());
  }
  auto file = DecodeProfileFile(*data);
  if (!file) {
    // Kept beside it for rescue, then replaced with an empty store at
    // once, so the next start neither copies it again nor tells again.
    set_aside_ = true;
    copied_aside_ = false;
    if (setAsideBrokenLocked()) (void)saveLocked();
    return Fail(file.error());
  }
  items_.clear();
  for (Profile& p : file->profiles) items_.push_back(unsealLocked(std::move(p)));
  active_id_ = std::move(file->active_id);
  // Only in memory: the file keeps its "" until the next save.
  if (active_id_.empty() && !items_.empty()) active_id_ = items_.front().profile.ID;
  return {};
}

// unsealLocked turns a profile as read from the file into an entry. A key in
// clear (older files) is kept as it is and sealed by the next save; a key
// that does not unseal keeps its sealed text and records why.
ProfileStore::Entry ProfileStore::unsealLocked(Profile profile) {
  Entry entry{std::move(profile), {}};
  crypto::SecretText& key = entry.profile.Bundle.ClientPrivateKey;
  if (!IsProtectedKeyText(key.view())) return entry;
  entry.sealed_key = std::string(key.view());
  key.clear();
  auto clear = UnprotectKeyText(*protector_, entry.sealed_key);
  if (clear) {
    key = std::move(*clear);
  } else {
    entry.profile.key_error = clear.error();
  }
  return entry;
}

Status ProfileStore::loadLegacyLocked() {
  auto data = ReadWholeFile(legacy_);
  if (!data) return {};
  auto bundle = clientcfg::ParseJSON(*data);
  if (!bundle) return Fail(bundle.error());
  auto id = newID();
  if (!id) return Fail(id.error());
  const Timestamp now = Timestamp::Now();
  items_.clear();
  items_.push_back(Entry{Profile{*id, profileLabel(*bundle), now, now, std::move(*bundle), {}}, {}});
  active_id_ = *id;
  return saveLocked();
}

std::vector<Profile> ProfileStore::List() const {
  MutexLock lock(mu_);
  std::vector<Profile> out;
  out.reserve(items_.size());
  for (const Entry& e : items_) out.push_back(e.profile);
  return out;
}

std::optional<Profile> ProfileStore::Active() const {
  MutexLock lock(mu_);
  if (items_.empty()) return std::nullopt;
  for (const Entry& e : items_) {
    if (e.profile.ID == active_id_) return e.profile;
  }
  return items_.front().profile;
}

std::string ProfileStore::ActiveID() const {
  MutexLock lock(mu_);
  return active_id_;
}

Status ProfileStore::SetActive(const std::string& id) {
  MutexLock lock(mu_);
  const bool known = std::ranges::any_of(items_, [&](const Entry& e) { return e.profile.ID == id; });
  if (!known) return FailMsg(kProfileNotFound);
  active_id_ = id;
  return saveLocked();
}

Result<Profile> ProfileStore::UpsertBundle(const clientcfg::Bundle& bundle, bool make_active) {
  if (auto st = clientcfg::Validate(bundle); !st) return Fail(st.error());
  MutexLock lock(mu_);
  const Timestamp now = Timestamp::Now();
  auto it = std::ranges::find_if(items_, [&](const Entry& e) { return SameCredentials(e.profile.Bundle, bundle); });
  if (it != items_.end()) {
    // A fresh import also cures a key that would not unseal.
    // A label the user gave stays; one made from the old bundle follows the
    // new one.
    if (it->profile.Label == profileLabel(it->profile.Bundle)) it->profile.Label = profileLabel(bundle);
    it->profile.Bundle = bundle;
    it->profile.UpdatedAt = now;
    it->profile.key_error = Error();
    it->sealed_key.clear();
  } else {
    auto id = newID();
    if (!id) return Fail(id.error());
    items_.push_back(Entry{Profile{*id, profileLabel(bundle), now, now, bundle, {}}, {}});
    it = items_.end() - 1;
  }
  if (make_active || active_id_.empty()) active_id_ = it->profile.ID;
  Profile stored = it->profile;
  if (auto st = saveLocked(); !st) return Fail(st.error());
  return stored;
}

Status ProfileStore::Rename(const std::string& id, std::string_view label) {
  // Line breaks and other control characters would only confuse the list
  // and the tray; they become spaces.
  std::string trimmed(clientcfg::TrimSpace(label));
  std::ranges::replace_if(trimmed, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
  if (trimmed.empty()) return FailMsg(kEmptyLabel);
  if (trimmed.size() > kMaxLabelBytes) return FailMsg(kLabelTooLong);
  MutexLock lock(mu_);
  auto it = std::ranges::find_if(items_, [&](const Entry& e) { return e.profile.ID == id; });
  if (it == items_.end()) return FailMsg(kProfileNotFound);
  if (it->profile.Label == trimmed) return {};
  it->profile.Label = trimmed;
  return saveLocked();
}

Status ProfileStore::Delete(const std::string& id) {
  MutexLock lock(mu_);
  const size_t removed = std::erase_if(items_, [&](const Entry& e) { return e.profile.ID == id; });
  if (removed == 0) return FailMsg(kProfileNotFound);
  if (active_id_ == id) active_id_ = items_.empty() ? "" : items_.front().profile.ID;
  return saveLocked();
}

// encodeLocked seals each key not sealed yet (remembering the sealed text, so
// unchanged profiles keep their bytes from save to save) and writes the
// document. A key that would not unseal is written back as it was read.
Result<std::string> ProfileStore::encodeLocked() {
  ProfileFile file{active_id_, {}};
  file.profiles.reserve(items_.size());
  for (Entry& e : items_) {
    const crypto::SecretText& clear = e.profile.Bundle.ClientPrivateKey;
    if (!e.profile.key_error && !clear.empty() && e.sealed_key.empty()) {
      auto sealed = ProtectKeyText(*protector_, clear.view());
      if (!sealed) return Fail(sealed.error());
      e.sealed_key = std::move(*sealed);
    }
    Profile& out = file.profiles.emplace_back(e.profile);
    out.Bundle.ClientPrivateKey = std::string_view(e.sealed_key);
  }
  return EncodeProfileFile(file);
}

// setAsideBrokenLocked keeps a copy of a profiles.json that failed to load
// beside it before the new one replaces it: its profiles may still be rescued.
// The original stays in place until the replacement has landed.
Status ProfileStore::setAsideBrokenLocked() {
  std::error_code ec;
  if (copied_aside_ || !std::filesystem::exists(path_, ec)) return {};
  std::filesystem::path aside = path_;
  aside += ".broken-" + std::to_string(Timestamp::Now().seconds);
  std::filesystem::copy_file(path_, aside, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return FailMsg("set aside unreadable profile store: " + ec.message());
  copied_aside_ = true;
  aside_ = aside;
  return {};
}

Status ProfileStore::saveLocked() {
  // What an unreadable file holds is unknown: it may be every profile the
  // user has, held open by another program while the window started.
  // Replacing it with this run's list could lose them all, and it cannot be
  // copied aside, so it is left alone.
  if (unreadable_) return FailMsg(UnreadableStoreText(path_));
  if (auto st = MakePrivateDirs(path_.parent_path()); !st) return notSaved(st.error());
  auto text = encodeLocked();
  if (!text) return notSaved(text.error());
  std::filesystem::path tmp = path_;
  tmp += ".tmp";
  // The temporary file holds the sealed keys: it never outlives a save
  // that failed, whichever step failed.
  auto written = WritePrivateFile(tmp, *text);
  if (written && set_aside_) written = setAsideBrokenLocked();
  if (written) written = replace_file_(tmp, path_);
  if (!written) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return notSaved(written.error());
  }
  set_aside_ = false;
  return {};
}

Status ProfileStore::notSaved(const Error& cause) const {
  return Fail(Error::Wrapped(fmt::format("{} не удалось записать файл {}.", kNotSavedHead, clientcfg::PathToUTF8(path_)),
                             cause));
}

std::optional<std::filesystem::path> ProfileStore::SetAside() const {
  MutexLock lock(mu_);
  return aside_;
}

bool IsNotSaved(const Error& err) { return err.text().starts_with(kNotSavedHead); }

std::string DamagedStoreText(const std::filesystem::path& aside) {
  return fmt::format("Файл профилей повреждён и сохранён как {}; профили нужно импортировать заново.",
                     clientcfg::PathToUTF8(aside));
}

std::string UnreadableStoreText(const std::filesystem::path& path) {
  return std::string(kNotSavedHead) + " файл " + clientcfg::PathToUTF8(path) +
         " не удалось прочитать при запуске, и Tavro не перезаписывает его. Откройте доступ к файлу или "
         "удалите его, затем перезапустите Tavro.";
}

std::string profileLabel(const clientcfg::Bundle& bundle) {
  const std::string_view name = clientcfg::TrimSpace(bundle.Name);
  if (!name.empty()) return std::string(name);
  if (!bundle.Server.empty()) return bundle.Server;
  return "Профиль";
}

Result<std::string> newID() {
  std::array<uint8_t, 8> bytes{};
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) return FailMsg("new profile id: no random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

}  // namespace tavro::profiles
