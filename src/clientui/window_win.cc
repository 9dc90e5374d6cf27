// The window on Windows is to be a WebView2 host (a top-level window with
// an Edge WebView2 browser, page functions bound through its host-object
// bridge, a window procedure hook that hides on close and minimise). That
// host is not part of this build yet: starting the window fails with a
// clear error instead, which the entry reports as fatal.
#include "clientui/window_host.h"

namespace tavro::clientui {

const std::string_view kNoWindowText = "Не удалось запустить WebView2. Установите Microsoft Edge WebView2 Runtime.";

Result<std::unique_ptr<WindowHost>> NewWindowHost(const WindowOptions& /*options*/) {
  return FailMsg("window: the WebView2 host is not built into this version");
}

}  // namespace tavro::clientui
