/*
 * Finds a known folder's path through SHGetKnownFolderPath, looked up once at run time in the
 * system DLLs, and frees the shell's buffer after copying it.
 */
#include "base/win_util.h"

namespace tavro {

std::filesystem::path KnownFolder(const GUID& id) {
  using GetKnownFolderFn = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
  using TaskMemFreeFn = void(WINAPI*)(LPVOID);
  static const auto get_folder = SystemFunction<GetKnownFolderFn>(L"shell32.dll", "SHGetKnownFolderPath");
  static const auto mem_free = SystemFunction<TaskMemFreeFn>(L"ole32.dll", "CoTaskMemFree");
  PWSTR path = nullptr;
  // Any failure, including a missing function, yields an empty path.
  if (get_folder == nullptr || get_folder(id, 0, nullptr, &path) != S_OK || path == nullptr) return {};
  std::filesystem::path out(path);
  if (mem_free != nullptr) mem_free(path);
  return out;
}

}  // namespace tavro
