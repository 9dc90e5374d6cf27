// Files that only the current user may read: the profile store and the key
// file beside it. One implementation per OS (private_file_posix.cc,
// private_file_win.cc); callers see paths and bytes only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::profiles {

// kFileNotFound sits in the chain of a read error when the file (or a folder
// on its path) does not exist.
inline constexpr ErrorKind kFileNotFound{"file does not exist"};

// ReadWholeFile returns the whole contents of `path`. On failure the error
// names the path; Is(kFileNotFound) holds when it does not exist.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// MakePrivateDirs creates `dir` and its missing parents, each new folder
// accessible to the current user only (mode 0700 on POSIX). Folders that
// exist already are left as they are.
Status MakePrivateDirs(const std::filesystem::path& dir);

// WritePrivateFile creates `path` anew, accessible to the current user only
// (mode 0600 on POSIX), writes `data` and flushes it to the disk. A file
// already at `path` is removed first, so its mode and owner never carry over.
// On failure a partial file may be left at `path`.
Status WritePrivateFile(const std::filesystem::path& path, std::string_view data);

// UserConfigDir returns the user's configuration folder: $XDG_CONFIG_HOME
// when it is an absolute path, else $HOME/.config (POSIX); %AppData%
// (Windows). Fails when neither can be found.
Result<std::filesystem::path> UserConfigDir();

// RenameOver renames `from` over `to`, replacing `to` in one step.
Status RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavro::profiles
