#include "clientui/tray.h"

namespace tavro::clientui {

TrayWording trayWording(bool connected) {
  if (connected) return {"Подключено", "Отключить", "Tavro · подключено"};
  return {"Отключено", "Подключить", "Tavro by KALVE"};
}

}  // namespace tavro::clientui
