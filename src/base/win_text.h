// UTF-8 and UTF-16 for the Windows API (Windows only). Header-only, so that
// the small helper programs and DLLs of the tests can use it too.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tavro {

// Utf16 converts UTF-8 to UTF-16; a byte that is not UTF-8 comes out as
// U+FFFD.
inline std::wstring Utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

// Utf8 converts UTF-16 to UTF-8; a lone surrogate comes out as U+FFFD.
inline std::string Utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace tavro
