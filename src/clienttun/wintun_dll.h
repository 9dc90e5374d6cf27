// Installing the built-in Wintun library file in a folder that only
// administrators can write, from where it is loaded by its full path: the
// executable's own folder when the program is installed under Program
// Files, otherwise the state folder (%ProgramData%\Tavro with its
// administrators-only access list). The file is left alone when its SHA-256
// digest already matches; otherwise it is written to "<target>.tmp" and
// renamed over the target, with a direct write as the fallback when the
// rename fails. Portable: the bytes, the digest, the paths and the file
// operations are all handed in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::clienttun {

inline constexpr std::string_view kWintunFileName = "wintun.dll";

// WintunFiles are the file operations the installer uses; RealWintunFiles
// gives the real ones. Replaced in tests to make single steps fail.
struct WintunFiles {
  std::function<Result<std::string>(const std::filesystem::path&)> read;
  std::function<Status(const std::filesystem::path&, std::span<const uint8_t>)> write;  // create or truncate, 0644
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<void(const std::filesystem::path&)> remove;
};
WintunFiles RealWintunFiles();

// SHA256Hex returns the lowercase hexadecimal SHA-256 digest of data.
std::string SHA256Hex(std::span<const uint8_t> data);

// fileHasSHA256 reports whether the file's digest is `expected`; a file that
// cannot be read does not match.
bool fileHasSHA256(const WintunFiles& files, const std::filesystem::path& path, std::string_view expected);

// ExecutableDir returns the folder of the executable that `executable`
// names, with links resolved. Errors: "resolve executable: ...",
// "resolve executable path: ...".
Result<std::filesystem::path> ExecutableDir(const std::function<Result<std::filesystem::path>()>& executable);

// InsideFolder reports whether the Windows path `path` is `folder` or lies
// under it: letter case (ASCII) and the kind of slash do not matter, nor do
// doubled or trailing slashes or a "\\?\" prefix. A path with a "." or ".."
// component, or an empty folder, is never inside.
bool InsideFolder(std::string_view path, std::string_view folder);

// InstalledProgram reports whether the program whose folder is `exe_dir`
// is an installed one: inside `program_files` (the system's Program Files
// folder, writable only by administrators). The installer put the DLLs the
// program carries beside it; an installed program never writes there (a
// normal user's start could not) and only checks their digests.
bool InstalledProgram(const std::filesystem::path& exe_dir, const std::filesystem::path& program_files);

// checkInstalledDLL returns `path` when its SHA-256 digest is `expected`.
// Errors: "<name> in <folder> is missing or not the copy this program
// carries (repair or reinstall Tavro)".
Result<std::filesystem::path> checkInstalledDLL(const std::filesystem::path& path, std::string_view expected_sha256,
                                                const WintunFiles& files = RealWintunFiles());

// WintunDLLDir chooses the library's folder: `exe_dir` for an installed
// program (InstalledProgram), otherwise `state_dir`, which the caller
// prepares with its administrators-only access list.
std::filesystem::path WintunDLLDir(const std::filesystem::path& exe_dir, const std::filesystem::path& program_files,
                                   const std::filesystem::path& state_dir);

// ensureWintunDLL makes "wintun.dll" in `dir` hold `embedded` and returns
// its path. Errors: "embedded wintun.dll hash mismatch" (nothing written),
// "write wintun.dll: ..." and "install wintun.dll beside exe: <rename
// error> / <write error>".
Result<std::filesystem::path> ensureWintunDLL(std::span<const uint8_t> embedded, std::string_view expected_sha256,
                                              const std::filesystem::path& dir,
                                              const WintunFiles& files = RealWintunFiles());

}  // namespace tavro::clienttun
