/*
 * Keeps the Wintun library file in place by its SHA-256 digest and decides which folder it belongs
 * in. Every file access goes through a WintunFiles set of callbacks, so tests can swap single
 * steps. ensureWintunDLL hashes the existing target first, then checks the embedded bytes, and
 * only then calls Install. The folder choice compares paths as lists of components with ASCII case
 * folding, not as raw strings.
 */
#include "clienttun/wintun_dll.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace tavro::clienttun {

namespace fs = std::filesystem;

namespace {

Error FsError(std::string_view context, const std::error_code& ec) {
  return Error::Msg(fmt::format("{}: {}", context, ec.message()));
}

// Reads the whole file as bytes; reaching the end is normal, so only badbit signals a read error.
Result<std::string> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::Errno("open " + path.string(), errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return FailMsg("read " + path.string() + ": input/output error");
  return bytes;
}

Status WriteWhole(const fs::path& path, std::span<const uint8_t> data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(Error::Errno("open " + path.string(), errno));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing before the check makes a failure to flush buffered data show up in the stream state.
  out.close();
  if (!out) return FailMsg("write " + path.string() + ": input/output error");
  std::error_code ec;
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
  return {};
}

Status RenameOver(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Fail(FsError(fmt::format("rename {} {}", from.string(), to.string()), ec));
  return {};
}

// Install writes through "<target>.tmp" and a rename; a failed rename falls
// back to writing the target itself.
Status Install(std::span<const uint8_t> bytes, const fs::path& target, const WintunFiles& files) {
  // Appending rather than replace_extension turns wintun.dll into wintun.dll.tmp, in the target's
  // own folder, so the rename stays within that folder.
  fs::path tmp = target;
  tmp += ".tmp";
  if (auto written = files.write(tmp, bytes); !written) return Fail(written.error().Wrap("write wintun.dll"));
  auto renamed = files.rename(tmp, target);
  if (renamed) return {};
  // The temporary file is removed before the fallback so a failed rename leaves no wintun.dll.tmp
  // behind.
  files.remove(tmp);
  auto direct = files.write(target, bytes);
  if (direct) return {};
  // Both texts go into the message, while the cause kept is the direct write's error.
  return Fail(Error::Wrapped(fmt::format("install wintun.dll beside exe: {} / {}", renamed.error().text(),
                                         direct.error().text()),
                             direct.error()));
}

// Converts through u8string so the text handed to Components and SameComponent is UTF-8 bytes.
std::string PathText(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Components splits a Windows path at its slashes, dropping empty parts and
// a "\\?\" prefix; a leading slash (a UNC or rooted path) stays as an empty
// first part. None when a part is "." or "..", which a resolved path has not.
std::optional<std::vector<std::string_view>> Components(std::string_view path) {
  const auto slash = [](char c) { return c == '\\' || c == '/'; };
  // For example \\?\C:\Program Files becomes C:\Program Files before splitting.
  if (path.size() >= 4 && slash(path[0]) && slash(path[1]) && path[2] == '?' && slash(path[3])) path.remove_prefix(4);
  std::vector<std::string_view> parts;
  // \\server\share gives {"", "server", "share"}, so a UNC or rooted path never matches a folder
  // that starts with a drive such as C:.
  if (!path.empty() && slash(path.front())) parts.emplace_back();
  while (!path.empty()) {
    size_t end = 0;
    while (end < path.size() && !slash(path[end])) ++end;
    const std::string_view part = path.substr(0, end);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(part);
    path.remove_prefix(end < path.size() ? end + 1 : end);
  }
  return parts;
}

bool SameComponent(std::string_view a, std::string_view b) {
  // Only ASCII letters are folded; any other byte must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

WintunFiles RealWintunFiles() {
  return {ReadWhole, WriteWhole, RenameOver, [](const fs::path& p) {
            std::error_code ec;
            fs::remove(p, ec);
          }};
}

// {:02x} yields two lowercase digits per byte, so the result is always 64 characters.
std::string SHA256Hex(std::span<const uint8_t> data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  std::string hex;
  for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

bool fileHasSHA256(const WintunFiles& files, const fs::path& path, std::string_view expected) {
  auto bytes = files.read(path);
  if (!bytes) return false;
  // The comparison is exact, so an expected digest written in uppercase never matches.
  return SHA256Hex(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())) == expected;
}

Result<fs::path> ExecutableDir(const std::function<Result<fs::path>()>& executable) {
  auto exe = executable();
  if (!exe) return Fail(exe.error().Wrap("resolve executable"));
  std::error_code ec;
  // canonical follows links and fails for a path that does not exist, which gives the resolve
  // executable path error.
  const fs::path resolved = fs::canonical(*exe, ec);
  if (ec) return Fail(FsError("resolve executable path", ec));
  return resolved.parent_path();
}

bool InsideFolder(std::string_view path, std::string_view folder) {
  auto inner = Components(path), outer = Components(folder);
  // Folder parts must be a prefix of the path's parts: C:\Program FilesTavro splits into C: and
  // Program FilesTavro, whose second part differs in length from Program Files, so it is not
  // inside.
  if (!inner || !outer || outer->empty() || outer->size() > inner->size()) return false;
  return std::equal(outer->begin(), outer->end(), inner->begin(), SameComponent);
}

bool InstalledProgram(const fs::path& exe_dir, const fs::path& program_files) {
  return InsideFolder(PathText(exe_dir), PathText(program_files));
}

Result<fs::path> checkInstalledDLL(const fs::path& path, std::string_view expected_sha256, const WintunFiles& files) {
  if (fileHasSHA256(files, path, expected_sha256)) return path;
  return FailMsg(fmt::format("{} in {} is missing or not the copy this program carries (repair or reinstall Tavro)",
                             PathText(path.filename()), PathText(path.parent_path())));
}

fs::path WintunDLLDir(const fs::path& exe_dir, const fs::path& program_files, const fs::path& state_dir) {
  return InstalledProgram(exe_dir, program_files) ? exe_dir : state_dir;
}

Result<fs::path> ensureWintunDLL(std::span<const uint8_t> embedded, std::string_view expected_sha256,
                                 const fs::path& dir, const WintunFiles& files) {
  const fs::path target = dir / kWintunFileName;
  // A target that already matches is returned before the embedded bytes are hashed or anything is
  // written.
  if (fileHasSHA256(files, target, expected_sha256)) return target;
  if (SHA256Hex(embedded) != expected_sha256) return FailMsg("embedded wintun.dll hash mismatch");
  if (auto st = Install(embedded, target, files); !st) return Fail(st.error());
  return target;
}

}  // namespace tavro::clienttun
