// Installing the built-in Wintun library file beside the executable, where
// the loader looks for it. The file is left alone when its SHA-256 digest
// already matches; otherwise it is written to "<target>.tmp" and renamed
// over the target, with a direct write as the fallback when the rename
// fails. Portable: the bytes, the digest, the executable's path and the
// file operations are all handed in.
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

// ensureWintunDLL makes "wintun.dll" beside the executable hold `embedded`.
// `executable` gives the running executable's path. Errors: "resolve
// executable: ...", "resolve executable path: ..." (following links),
// "embedded wintun.dll hash mismatch" (nothing written), "write wintun.dll:
// ..." and "install wintun.dll beside exe: <rename error> / <write error>".
Status ensureWintunDLL(std::span<const uint8_t> embedded, std::string_view expected_sha256,
                       const std::function<Result<std::filesystem::path>()>& executable,
                       const WintunFiles& files = RealWintunFiles());

}  // namespace tavro::clienttun
