/*
 * Turns a Windows error code into UTF-8 text, asking the system for US English first, then for the
 * default language, and falling back to a numbered text.
 */
#include "base/win_error.h"

#include <windows.h>

#include "base/win_text.h"

namespace tavro {

namespace {

std::string Message(DWORD code, DWORD lang) {
  wchar_t* buf = nullptr;
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD n = FormatMessageW(kFlags, nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? Utf8(std::wstring_view(buf, n)) : std::string();
  if (buf != nullptr) LocalFree(buf);
  // Trims the line break and full stop that system messages end with, plus any spaces.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string WindowsErrorText(unsigned long code) {
  std::string text = Message(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = Message(code, 0);
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

}  // namespace tavro
