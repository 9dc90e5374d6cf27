/*
 * Puts the WebView2 loader library into a folder and returns its full path, for builds that carry
 * the library's bytes and for builds that carry none. Both entry points fall back to
 * LoaderInFolder when nothing is embedded. installedWebView2Loader hands the check to
 * clienttun::checkInstalledDLL and writes nothing itself. ensureWebView2Loader writes only when
 * the file on disk does not already match the expected digest. Every file operation goes through
 * the WintunFiles table passed in, so tests can swap write, rename and remove.
 */
#include "desktop/webview2_loader.h"

#include <system_error>

namespace tavro::desktop {

namespace fs = std::filesystem;

namespace {

// Any regular file at target is accepted with no digest check, since there is no embedded copy to
// compare with; the error_code overload keeps a filesystem error from throwing and treats it as no
// file.
Result<fs::path> LoaderInFolder(const fs::path& target, const fs::path& folder) {
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) return target;
  return FailMsg("no " + std::string(kWebView2LoaderFileName) + " in " + folder.string());
}

}  // namespace

Result<fs::path> installedWebView2Loader(std::span<const unsigned char> embedded, std::string_view expected_sha256,
                                         const fs::path& folder, const clienttun::WintunFiles& files) {
  const fs::path target = folder / kWebView2LoaderFileName;
  if (embedded.empty()) return LoaderInFolder(target, folder);
  return clienttun::checkInstalledDLL(target, expected_sha256, files);
}

Result<fs::path> ensureWebView2Loader(std::span<const unsigned char> embedded, std::string_view expected_sha256,
                                      const fs::path& folder, const clienttun::WintunFiles& files) {
  const fs::path target = folder / kWebView2LoaderFileName;
  if (embedded.empty()) return LoaderInFolder(target, folder);
  // A file whose digest already matches is returned untouched, so repeated starts do not rewrite
  // it.
  if (clienttun::fileHasSHA256(files, target, expected_sha256)) return target;
  std::span<const uint8_t> bytes(embedded.data(), embedded.size());
  // The embedded bytes are checked before anything is written, so a mismatched build leaves the
  // folder as it was.
  if (clienttun::SHA256Hex(bytes) != expected_sha256) return FailMsg("embedded WebView2Loader.dll hash mismatch");
  // Bytes go to "<target>.tmp" and are renamed over the target, so the target never holds a
  // half-written file; on either failure the temporary file is removed.
  fs::path tmp = target;
  tmp += ".tmp";
  if (auto written = files.write(tmp, bytes); !written) {
    files.remove(tmp);
    return Fail(written.error().Wrap("install WebView2Loader.dll"));
  }
  if (auto renamed = files.rename(tmp, target); !renamed) {
    files.remove(tmp);
    return Fail(renamed.error().Wrap("install WebView2Loader.dll"));
  }
  return target;
}

}  // namespace tavro::desktop
