// The window's file import reads the chosen file as `import` and `up` do.
#include "clientcfg/bundle.h"
#include "clientcfg/credential_file.h"
#include "desktop/shell.h"

namespace tavro::desktop {

Result<std::string> readCredentialFile(const std::filesystem::path& path) {
  auto data = clientcfg::ReadCredentialFile(path, clientcfg::kMaxCredentialFileLen);
  if (!data) return data;
  // Notepad's "UTF-8 with BOM" puts a byte-order mark first.
  if (size_t bom = data->size() - clientcfg::StripBOM(*data).size()) data->erase(0, bom);
  return data;
}

}  // namespace tavro::desktop
