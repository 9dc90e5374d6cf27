#include "clienttun/wintun_dll.h"

#include <openssl/sha.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

namespace tavro::clienttun {

namespace fs = std::filesystem;

namespace {

Error FsError(std::string_view context, const std::error_code& ec) {
  return Error::Msg(fmt::format("{}: {}", context, ec.message()));
}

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
  fs::path tmp = target;
  tmp += ".tmp";
  if (auto written = files.write(tmp, bytes); !written) return Fail(written.error().Wrap("write wintun.dll"));
  auto renamed = files.rename(tmp, target);
  if (renamed) return {};
  files.remove(tmp);
  auto direct = files.write(target, bytes);
  if (direct) return {};
  return Fail(Error::Wrapped(fmt::format("install wintun.dll beside exe: {} / {}", renamed.error().text(),
                                         direct.error().text()),
                             direct.error()));
}

}  // namespace

WintunFiles RealWintunFiles() {
  return {ReadWhole, WriteWhole, RenameOver, [](const fs::path& p) {
            std::error_code ec;
            fs::remove(p, ec);
          }};
}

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
  return SHA256Hex(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())) == expected;
}

Status ensureWintunDLL(std::span<const uint8_t> embedded, std::string_view expected_sha256,
                       const std::function<Result<fs::path>()>& executable, const WintunFiles& files) {
  auto exe = executable();
  if (!exe) return Fail(exe.error().Wrap("resolve executable"));
  std::error_code ec;
  const fs::path resolved = fs::canonical(*exe, ec);
  if (ec) return Fail(FsError("resolve executable path", ec));
  const fs::path target = resolved.parent_path() / kWintunFileName;
  if (fileHasSHA256(files, target, expected_sha256)) return {};
  if (SHA256Hex(embedded) != expected_sha256) return FailMsg("embedded wintun.dll hash mismatch");
  return Install(embedded, target, files);
}

}  // namespace tavro::clienttun
