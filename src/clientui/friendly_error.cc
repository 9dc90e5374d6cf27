#include "clientui/friendly_error.h"

#include <array>
#include <initializer_list>

#include "clientui/utf8_text.h"

namespace tavro::clientui {

namespace {

struct Row {
  std::initializer_list<std::string_view> keys;
  std::string_view message;
};

// The order matters: a wrapped "tls dial: ... i/o timeout" must read as a
// timeout, not as a TLS fault, so the network rows come before the TLS row;
// "no route to host" is one of them. The rows after "server closed" were
// added later, last, so that no text they catch matched an earlier row.
const std::array<Row, 14> kRows{{
    {{"already connected"}, "Уже подключено."},
    {{"webview2"}, "Не удалось запустить WebView2. Установите Microsoft Edge WebView2 Runtime."},
    {{"wintun", "tun", "access is denied", "privilege"},
     "Не удалось создать TUN. Запустите Tavro от имени администратора."},
    {{"timeout", "i/o timeout", "deadline exceeded"},
     "Сервер не ответил вовремя. Проверьте интернет и адрес сервера."},
    {{"connection refused", "no such host", "network is unreachable"},
     "Сервер недоступен. Проверьте сеть или адрес в профиле."},
    {{"no route to host"}, "Сервер недоступен. Проверьте сеть или адрес в профиле."},
    {{"tls", "certificate", "x509"},
     "Ошибка TLS. Если это тестовый сервер — проверьте флаг insecure в конфиге."},
    {{"handshake", "unauthorized", "acl", "peer"},
     "Сервер отклонил ключ. Обновите конфиг в кабинете или у администратора."},
    {{"unexpected scheme", "invalid", "missing", "parse"},
     "Некорректный конфиг. Вставьте tavro://, JSON или TOML из кабинета."},
    {{"server closed"}, "Сервер закрыл сессию. Попробуйте подключиться снова."},
    {{"403 forbidden"}, "Сервер отказал в доступе (403). Возможно, истёк срок подписки — проверьте её в кабинете."},
    {{"eof"}, "Сервер оборвал соединение. Попробуйте подключиться снова."},
    {{"temporary failure in name resolution"},
     "Не удалось найти адрес сервера: DNS не отвечает. Проверьте подключение к интернету."},
    {{"another tavro-client connection is active"},
     "Туннель уже поднят другим запуском Tavro (например, tavro-client up). Отключите его и попробуйте снова."},
}};

}  // namespace

std::string FriendlyError(const Error& err) {
  if (err.empty()) return "";
  return friendlyMessage(err.text());
}

std::string friendlyMessage(std::string_view text) {
  if (text.empty()) return "";
  const std::string lower = LowerText(text);
  for (const Row& row : kRows) {
    for (std::string_view key : row.keys) {
      if (lower.find(key) != std::string::npos) return std::string(row.message);
    }
  }
  return std::string(text);
}

}  // namespace tavro::clientui
