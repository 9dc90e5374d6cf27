// The executable's side of the desktop module on Linux: finds and opens the
// module once, and forwards the desktop functions to it. The module stays
// loaded for the life of the process.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "desktop/desktop_module.h"
#include "desktop/shell.h"

#ifndef TAVRO_DESKTOP_ABI
#error "TAVRO_DESKTOP_ABI must name the build the loader belongs to"
#endif

namespace tavro::desktop {

namespace fs = std::filesystem;

namespace {

struct Loaded {
  const DesktopModule* module = nullptr;  // null when loading failed
  Error error;                            // why, when it failed
};

Result<const DesktopModule*> Open() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return FailMsg("desktop module: find program path: " + ec.message());
  const fs::path dir = exe.parent_path();
  const fs::path installed = (dir / kDesktopModuleInstallDir).lexically_normal();
  fs::path file;
  for (const fs::path& d : {installed, dir}) {
    if (fs::exists(d / kDesktopModuleFile, ec)) {
      file = d / kDesktopModuleFile;
      break;
    }
  }
  if (file.empty()) {
    return FailMsg("desktop module: " + std::string(kDesktopModuleFile) + " not found in " + installed.string() +
                   " or " + dir.string());
  }
  // RTLD_LOCAL keeps the module's own copies of shared code to itself;
  // RTLD_NOW reports a missing symbol now rather than at its first call.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return FailMsg("desktop module: load " + file.string() + ": " + (why != nullptr ? why : "unknown error"));
  }
  using Entry = const DesktopModule* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kDesktopModuleSymbol));
  const DesktopModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr) {
    dlclose(handle);
    return FailMsg("desktop module: " + file.string() + " has no entry point " + kDesktopModuleSymbol);
  }
  if (std::string_view(module->abi) != TAVRO_DESKTOP_ABI) {
    std::string theirs = module->abi;
    dlclose(handle);
    return FailMsg("desktop module: " + file.string() + " was built as " + theirs + ", this program as " +
                   TAVRO_DESKTOP_ABI);
  }
  return module;
}

const Loaded& Load() {
  static const Loaded loaded = [] {
    Loaded l;
    if (auto module = Open()) {
      l.module = *module;
    } else {
      l.error = module.error();
    }
    return l;
  }();
  return loaded;
}

}  // namespace

Status LoadDesktopModule() {
  const Loaded& l = Load();
  if (l.module == nullptr) return Fail(l.error);
  return {};
}

Result<std::unique_ptr<WindowHost>> NewWindowHost(const WindowOptions& options) {
  const Loaded& l = Load();
  if (l.module == nullptr) return Fail(l.error);
  return l.module->new_window(options);
}

std::unique_ptr<TrayController> startTray(TrayActions actions) {
  const Loaded& l = Load();
  return l.module != nullptr ? l.module->start_tray(std::move(actions)) : nullptr;
}

void HideConsole() {
  if (const Loaded& l = Load(); l.module != nullptr) l.module->hide_console();
}

Status RegisterURIScheme() {
  const Loaded& l = Load();
  if (l.module == nullptr) return Fail(l.error);
  return l.module->register_uri_scheme();
}

Result<std::string> PickCredentialFile() {
  const Loaded& l = Load();
  if (l.module == nullptr) return Fail(l.error);
  return l.module->pick_credential_file();
}

Status openURL(std::string_view url) {
  const Loaded& l = Load();
  if (l.module == nullptr) return Fail(l.error);
  return l.module->open_url(url);
}

}  // namespace tavro::desktop
