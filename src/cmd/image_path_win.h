// Telling whether a running process is the installed program, by the path
// of its image. The installer's helper ends only copies whose image is the
// installed file: a program of the same name elsewhere is not ours to end.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tavro::cmd {

// NormalImagePath makes `path` comparable: a "\\?\" prefix goes, forward
// slashes become backslashes and doubled ones single (a leading "\\" of a
// UNC path stays).
inline std::wstring NormalImagePath(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    path.remove_prefix(8);
    return L"\\\\" + NormalImagePath(path);
  }
  if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
  std::wstring out;
  for (size_t i = 0; i < path.size(); ++i) {
    const wchar_t c = path[i] == L'/' ? L'\\' : path[i];
    if (c == L'\\' && i > 1 && !out.empty() && out.back() == L'\\') continue;
    out.push_back(c);
  }
  return out;
}

// SameImagePath reports whether two paths name the same file as Windows
// compares names: after NormalImagePath, equal ignoring case (the system's
// ordinal case folding). Nothing matches an empty path.
inline bool SameImagePath(std::wstring_view a, std::wstring_view b) {
  const std::wstring na = NormalImagePath(a), nb = NormalImagePath(b);
  if (na.empty() || nb.empty()) return false;
  return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace tavro::cmd
