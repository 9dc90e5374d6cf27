/*
 * Maps a status word to the tray's status line, toggle item, tooltip and a flag that is true only
 * for connected.
 */
#include "clientui/tray.h"

namespace tavro::clientui {

TrayView trayView(std::string_view status) {
  if (status == "connected") return {"Подключено", "Отключить", "Tavro · подключено", true};
  if (status == "reconnecting") return {"Переподключение…", "Отключить", "Tavro · переподключение…", false};
  if (status == "connecting") return {"Подключение…", "Отключить", "Tavro · подключение…", false};
  if (status == "blocked") return {"Трафик заблокирован", "Отключить", "Tavro · трафик заблокирован", false};
  if (status == "error") return {"Ошибка", "Подключить", "Tavro · ошибка", false};
  // Any other word, disconnected or unknown, gets the disconnected wording.
  return {"Отключено", "Подключить", "Tavro by KALVE", false};
}

}  // namespace tavro::clientui
