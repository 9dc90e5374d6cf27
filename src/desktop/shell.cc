// The portable half of the shell contacts: path helpers, reading a chosen
// file and reading ICO directories.
#include "desktop/shell.h"

#include <cerrno>
#include <algorithm>
#include <fstream>

#include "clientcfg/bundle.h"
#include "desktop/window_host.h"

namespace tavro::desktop {

namespace fs = std::filesystem;

// Caps the page at the work area less the frame, then centres it; e.g. work 1000 wide at x 0,
// frame 20, width 800 gives x = (1000-800-20)/2 = 90, while width 1200 shrinks to 980 at x 0.
ScreenRect FitWindow(int width, int height, int frame_width, int frame_height, const ScreenRect& work) {
  // A work area too small for even a sliver of page still gets one.
  constexpr int kLeast = 100;
  ScreenRect out;
  out.width = std::max(kLeast, std::min(width, work.width - frame_width));
  out.height = std::max(kLeast, std::min(height, work.height - frame_height));
  out.x = work.x + std::max(0, (work.width - out.width - frame_width) / 2);
  out.y = work.y + std::max(0, (work.height - out.height - frame_height) / 2);
  return out;
}

// Both separators count on every OS, so "a\b/c.txt" gives "c.txt".
std::string baseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Only the base name is searched, so "a.d/file" gives "".
std::string extName(std::string_view path) {
  std::string base = baseName(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

namespace {

uint32_t Le32(std::span<const unsigned char> b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

}  // namespace

Result<std::vector<IconImage>> icoImages(std::span<const unsigned char> ico) {
  if (ico.size() < 6 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0) {
    return FailMsg("ico: not an icon file");
  }
  // The entry count is little-endian at bytes 4–5; each entry takes 16 bytes after the 6-byte
  // header.
  size_t count = ico[4] | ico[5] << 8;
  if (ico.size() < 6 + 16 * count) return FailMsg("ico: truncated directory");
  std::vector<IconImage> images;
  for (size_t i = 0; i < count; ++i) {
    size_t e = 6 + 16 * i;
    // Widened to 64 bits so off + len cannot wrap before the bounds check.
    uint64_t len = Le32(ico, e + 8), off = Le32(ico, e + 12);
    if (off + len > ico.size()) return FailMsg("ico: image outside the file");
    auto data = ico.subspan(off, len);
    static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (len < 8 || !std::equal(std::begin(kPng), std::end(kPng), data.begin())) continue;
    // A width byte of 0 stands for 256 pixels.
    images.push_back({ico[e] == 0 ? 256 : ico[e], data});
  }
  return images;
}

}  // namespace tavro::desktop
