// The WebView2 loader library (WebView2Loader.dll), through whose documented
// entry point the Windows window creates its browser. Release builds carry
// it inside the program with its expected SHA-256 digest and write it into
// the program's own folder (which an installed program shares only with
// administrators), to be loaded from there by its full path, as with
// wintun.dll. The installing is portable and tested on every build; the
// loading is window_win.cc's.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.h"
#include "clienttun/wintun_dll.h"

namespace tavro::desktop {

inline constexpr std::string_view kWebView2LoaderFileName = "WebView2Loader.dll";

// webView2LoaderBytes is the built-in loader; empty when the build carries
// none (TAVRO_WEBVIEW2_LOADER_DLL unset). Its digest is the build's
// TAVRO_WEBVIEW2_LOADER_SHA256. Windows builds only.
std::span<const unsigned char> webView2LoaderBytes();

// ensureWebView2Loader makes "WebView2Loader.dll" in `folder` hold
// `embedded` and returns the file's full path. A file whose digest already
// matches is left alone; otherwise the bytes go to "<file>.tmp", renamed
// over the file. With nothing embedded, a loader already in the folder is
// used as it is. Errors: "embedded WebView2Loader.dll hash mismatch"
// (nothing written), "install WebView2Loader.dll: <cause>", and "no
// WebView2Loader.dll in <folder>" when nothing is embedded and none is there.
Result<std::filesystem::path> ensureWebView2Loader(std::span<const unsigned char> embedded,
                                                   std::string_view expected_sha256,
                                                   const std::filesystem::path& folder,
                                                   const clienttun::WintunFiles& files = clienttun::RealWintunFiles());

// installedWebView2Loader is ensureWebView2Loader for an installed program
// (clienttun::InstalledProgram): the package put the loader in `folder`,
// and it is only checked against the built-in copy's digest, never written.
// Errors: clienttun::checkInstalledDLL's, and "no WebView2Loader.dll in
// <folder>" when nothing is built in and none is there.
Result<std::filesystem::path> installedWebView2Loader(
    std::span<const unsigned char> embedded, std::string_view expected_sha256, const std::filesystem::path& folder,
    const clienttun::WintunFiles& files = clienttun::RealWintunFiles());

}  // namespace tavro::desktop
