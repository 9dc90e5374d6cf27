// Small helpers that the Windows files share (Windows only): a handle that
// closes itself, functions looked up in the system folder's DLLs, and the
// paths of known folders.
#pragma once

#include <windows.h>

#include <filesystem>

namespace tavro {

// ScopedHandle owns a kernel handle and closes it when it goes; an invalid
// or null handle is left alone.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (valid()) CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// SystemFunction looks `name` up in `dll`, loaded from the system folder
// only; null when either is missing. Callers keep the result in a static.
template <typename Fn>
Fn SystemFunction(const wchar_t* dll, const char* name) {
  HMODULE mod = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (mod == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(mod, name)));
}

// The known folders the program asks for, spelled out so that no shell
// header is needed.
inline constexpr GUID kFolderProgramData = {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
inline constexpr GUID kFolderProgramFiles = {0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};

// KnownFolder returns the path of a known folder as the shell reports it,
// or an empty path when it cannot.
std::filesystem::path KnownFolder(const GUID& id);

}  // namespace tavro
