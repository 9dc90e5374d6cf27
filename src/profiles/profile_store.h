// The desktop application's profiles: every imported credential bundle with
// an identifier, a label and two timestamps, and which one is active. The
// store lives in "profiles.json" in the folder "Tavro" under the user's
// configuration folder; each change is written at once through
// "profiles.json.tmp" and one rename. The client private key is never
// written in clear: it is sealed for the current user (key_protect.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "clientcfg/bundle.h"
#include "profiles/key_protect.h"
#include "profiles/rfc3339.h"

namespace tavro::profiles {

// Profile is one stored credential bundle; a plain value.
struct Profile {
  std::string ID;           // "id": 16 lowercase hex digits, never changes
  std::string Label;        // "label": from profileLabel, or the name the user gave it
  Timestamp CreatedAt;      // "created_at": first stored
  Timestamp UpdatedAt;      // "updated_at": bundle last replaced
  clientcfg::Bundle Bundle;  // "bundle"

  // key_error is set when the stored private key could not be unsealed
  // (sealed by another user or machine, or the key file is gone). The
  // bundle's private key is then empty; the sealed text is kept in the file
  // as it was until the credentials are imported again.
  Error key_error;

  // ConnectBundle returns the bundle to connect with, or, when key_error is
  // set, an error asking the user to import the credentials again (its
  // cause is key_error).
  Result<clientcfg::Bundle> ConnectBundle() const;
};

// ProfileStoreOptions change where and how the store keeps its file; the
// defaults are the real ones.
struct ProfileStoreOptions {
  // dir is the folder of profiles.json and client.json; empty means
  // DefaultProfileDir().
  std::filesystem::path dir;
  // protector seals private keys; null means NewKeyProtector(dir).
  std::shared_ptr<KeyProtector> protector;
  // replace_file renames the written temporary file over profiles.json;
  // null means RenameOver. Tests fail it to stand for a crash mid-save.
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> replace_file;
};

// DefaultProfileDir returns "Tavro" under the user's configuration folder,
// or the relative "Tavro" when that folder cannot be determined.
std::filesystem::path DefaultProfileDir();

// ProfileStore owns the profile list. Every public method takes the store's
// mutex for its whole run, the save included, so it may be called from any
// thread; List and Active hand out copies.
class ProfileStore {
 public:
  explicit ProfileStore(ProfileStoreOptions options);
  ProfileStore(const ProfileStore&) = delete;
  ProfileStore& operator=(const ProfileStore&) = delete;

  // Load reads profiles.json, or once takes client.json over when
  // profiles.json does not exist (writing profiles.json). Neither file: an
  // empty store and no error, nothing created. A file that cannot be read or
  // decoded returns that error and leaves the store empty. One that was read
  // but not decoded is copied aside as profiles.json.broken-<seconds>
  // (SetAside names the copy) and replaced with the empty store at once;
  // when either step fails, the next save does what is left, never
  // replacing the file before its copy exists. One that could not be read is
  // never replaced: every later save of this store fails with
  // UnreadableStoreText(path()) and writes nothing, the change staying in
  // memory. Keys that do not unseal are no error (Profile::key_error).
  Status Load();

  // List returns copies of all profiles in store order.
  std::vector<Profile> List() const;

  // Active returns the active profile, or the first one when the active ID
  // names none; nullopt when the store is empty.
  std::optional<Profile> Active() const;

  // ActiveID returns the active ID as stored ("" for none); it may name no
  // profile.
  std::string ActiveID() const;

  // SetActive makes the profile `id` active and saves. Fails with
  // "профиль не найден" (nothing changed) or the save's error.
  Status SetActive(const std::string& id);

  // UpsertBundle validates `bundle`, then replaces the bundle of the first
  // profile with the same server and client public key (byte for byte) or
  // appends a new profile; with `make_active` that profile becomes active
  // (without it the active profile stays as it is) and the store is saved.
  // A replaced profile takes the new bundle's label unless the user renamed
  // it (its label differs from profileLabel of its old bundle). Returns the
  // stored profile; fails with the validation error (store untouched) or the
  // save's error (the change stays in memory).
  Result<Profile> UpsertBundle(const clientcfg::Bundle& bundle, bool make_active = true);

  // Rename gives the profile `id` the label `label` without surrounding
  // white space and saves. Fails with kEmptyLabel or kLabelTooLong (nothing
  // changed), "профиль не найден" or the save's error.
  Status Rename(const std::string& id, std::string_view label);

  // Delete removes the profile `id` and saves; when it was active, the first
  // remaining profile becomes active. Fails with "профиль не найден"
  // (nothing changed) or the save's error.
  Status Delete(const std::string& id);

  const std::filesystem::path& path() const { return path_; }

  // SetAside names the copy of a profiles.json that failed to decode, once
  // it has been made.
  std::optional<std::filesystem::path> SetAside() const;

 private:
  // Entry is a profile as held in memory with the stored text of its private
  // key: the sealed form last read or written ("" when the key has not been
  // sealed yet).
  struct Entry {
    Profile profile;
    std::string sealed_key;
  };

  Status saveLocked() REQUIRES(mu_);
  Status loadLegacyLocked() REQUIRES(mu_);
  Entry unsealLocked(Profile profile) REQUIRES(mu_);
  Result<std::string> encodeLocked() REQUIRES(mu_);
  Status setAsideBrokenLocked() REQUIRES(mu_);
  // notSaved is a failed save's error: the user's line, `cause` beneath.
  Status notSaved(const Error& cause) const;

  const std::filesystem::path path_;
  const std::filesystem::path legacy_;
  const std::shared_ptr<KeyProtector> protector_;
  const std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> replace_file_;

  mutable Mutex mu_;
  std::string active_id_ GUARDED_BY(mu_);
  std::vector<Entry> items_ GUARDED_BY(mu_);
  bool set_aside_ GUARDED_BY(mu_) = false;  // the file on disk failed to decode
  bool copied_aside_ GUARDED_BY(mu_) = false;  // that file has its copy beside it
  bool unreadable_ GUARDED_BY(mu_) = false;  // the file on disk failed to read
  std::optional<std::filesystem::path> aside_ GUARDED_BY(mu_);
};

// NewProfileStore returns an empty store (nothing read yet; call Load) with
// the given options. The caller owns it.
std::unique_ptr<ProfileStore> NewProfileStore(ProfileStoreOptions options = {});

// profileLabel returns the bundle's name without surrounding white space,
// else its server, else "Профиль".
std::string profileLabel(const clientcfg::Bundle& bundle);

// newID returns 16 lowercase hex digits from 8 random bytes of the system's
// cryptographic source; fails only when that source does.
Result<std::string> newID();

// UnreadableStoreText is the text of every save refused because the
// profiles.json at `path` could not be read; the user reads it, so it is
// Russian and says what to do.
std::string UnreadableStoreText(const std::filesystem::path& path);

// kNotSavedHead begins the text of every failed save; the rest of that text
// is the user's too, naming the file, and the failure itself is its cause.
inline constexpr std::string_view kNotSavedHead = "Профили не сохранены:";
// IsNotSaved tells a failed save's error, whose text is shown as it is.
bool IsNotSaved(const Error& err);

// DamagedStoreText tells the user that the store failed to decode and was
// kept as `aside`.
std::string DamagedStoreText(const std::filesystem::path& aside);

// kProfileNotFound is the text of SetActive's and Delete's unknown-ID error.
inline constexpr const char* kProfileNotFound = "профиль не найден";

// Rename's refusals, and the longest label it takes, in bytes.
inline constexpr const char* kEmptyLabel = "имя профиля не может быть пустым";
inline constexpr const char* kLabelTooLong = "имя профиля слишком длинное";
inline constexpr size_t kMaxLabelBytes = 200;

}  // namespace tavro::profiles
