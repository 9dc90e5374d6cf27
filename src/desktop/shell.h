// The desktop application's small contacts with the desktop shell: the
// tavro: link registration, the file dialog, opening a web page, and the
// program icon as a file. Path helpers and file access are portable
// (shell.cc); the rest is one file per OS (shell_linux.cc, shell_win.cc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::desktop {

// HideConsole lets go of the console the program was started with, where
// the OS gives a windowed program one (Windows); elsewhere it does nothing.
void HideConsole();

// RegisterURIScheme makes this program, at its current path, the user's
// handler of tavro: links. Run at every start; fails with the first step
// that could not be done. An installed program that the system already
// names as the handler (the package's desktop entry on Linux, the
// installer's machine-wide keys on Windows) writes nothing.
Status RegisterURIScheme();

// PickCredentialFile lets the user choose a credentials file and returns
// its path; "" when the dialog was cancelled or could not be shown. Runs on
// the window's UI thread and returns when the dialog closes.
Result<std::string> PickCredentialFile();

// openURL opens `url` with the desktop's default handler, without a shell.
// Fails with "empty url" for an empty text, or the launcher's error.
Status openURL(std::string_view url);

// The file dialog's title and filters.
inline constexpr std::string_view kPickTitle = "Выберите конфиг Tavro";
inline constexpr std::string_view kPickFilterName = "Tavro config";
inline constexpr std::string_view kPickFilterPatterns = "*.json;*.toml;*.txt";
inline constexpr std::string_view kPickAllName = "All";

// baseName returns what follows the last slash or backslash of `path`.
std::string baseName(std::string_view path);
// extName returns baseName's part from its last "." on, or "".
std::string extName(std::string_view path);

// readCredentialFile returns the file's bytes less one leading UTF-8
// byte-order mark (clientcfg::StripBOM). Only a regular file
// is read ("read <path>: not a regular file" otherwise, without waiting on a
// FIFO), and one larger than clientcfg::kMaxCredentialFileLen fails without
// being read to its end, so picking a device, a FIFO or a huge file cannot
// stall the window. (Defined in import_file.cc, in the library of the
// bindings that use it, so that the desktop module needs no credentials
// code.)
Result<std::string> readCredentialFile(const std::filesystem::path& path);

// writeTempIcon writes `bytes` as `name` in the folder "tavro" under the
// user's temporary folder (created 0700; the file 0600, replaced) and
// returns the file's path. No bytes fail with "invalid argument" and create
// nothing. The folder must be this user's own and not open to others.
Result<std::filesystem::path> writeTempIcon(std::span<const unsigned char> bytes, std::string_view name);

// IconImage is one image of an ICO file.
struct IconImage {
  int size = 0;                        // width and height in pixels
  std::span<const unsigned char> png;  // the image, when stored as PNG
};

// icoImages reads the directory of an ICO file and returns its PNG images;
// entries stored otherwise are left out. Fails on a truncated directory or
// an entry that points outside the file.
Result<std::vector<IconImage>> icoImages(std::span<const unsigned char> ico);

}  // namespace tavro::desktop
