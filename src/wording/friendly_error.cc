#include "wording/friendly_error.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "wording/utf8_text.h"

namespace tavro::wording {

namespace {

struct Row {
  std::initializer_list<std::string_view> keys;
  std::string_view message;
};

constexpr std::string_view kDropped = "Сервер оборвал соединение. Попробуйте подключиться снова.";
constexpr std::string_view kUnreachable = "Сервер недоступен. Проверьте сеть или адрес в профиле.";
constexpr std::string_view kTimedOut = "Сервер не ответил вовремя. Проверьте интернет и адрес сервера.";
constexpr std::string_view kBadConfig = "Некорректный конфиг. Вставьте tavro://, JSON или TOML из кабинета.";

// The order matters: the first row with a key in the text decides. A
// wrapped "tls dial: ... i/o timeout" must read as a timeout, not as a TLS
// fault, so the network rows come before the TLS row. The device, journal
// and route rows stand before the "tun" row or the "invalid" row, whose
// keys their texts may hold ("read tun", "field tun_name", an "Invalid
// argument" from the kernel). A reset is a dropped connection, never a
// refused key, though its text says "peer".
const std::array<Row, 28> kRows{{
    {{"already connected"}, "Уже подключено."},
    {{"webview2"}, "Не удалось запустить WebView2. Установите Microsoft Edge WebView2 Runtime."},
    {{"read tun", "write tun", "poll tun", "wintun send", "wintun receive", "wintun read wait"},
     "Сбой сетевого адаптера Tavro. Подключитесь снова."},
    {{"restore journal", "tunnel lock"},
     "Сеть не восстановлена после прошлого сбоя. Выполните «tavro-client down» от имени администратора."},
    {{"wintun", "tun", "access is denied", "privilege"},
     "Не удалось создать TUN. Запустите Tavro от имени администратора."},
    {{"permission denied", "operation not permitted"}, "Недостаточно прав. Запустите Tavro от имени администратора."},
    {{"default gateway not found", "ip route show default"},
     "Нет подключения к сети: не найден шлюз по умолчанию. Проверьте подключение к интернету."},
    {{"route add", "route replace", "route delete", "route del", "route print", "route [", "netsh", "interface index",
      "getadaptersaddresses", "list interfaces"},
     "Не удалось настроить маршруты. Запустите Tavro от имени администратора и попробуйте снова."},
    {{"timeout", "i/o timeout", "deadline exceeded"}, kTimedOut},
    {{"timed out", "did not properly respond", "failed to respond"}, kTimedOut},
    {{"connection refused", "no such host", "network is unreachable"}, kUnreachable},
    {{"no route to host", "network is down", "host is down", "actively refused", "unreachable network",
      "unreachable host"},
     kUnreachable},
    {{"connection reset", "forcibly closed", "connection was aborted", "software caused connection abort",
      "broken pipe"},
     kDropped},
    {{"no answer from the server"},
     "Сервер перестал отвечать. Проверьте подключение к интернету и подключитесь снова."},
    {{"dial cancelled"}, "Подключение отменено."},
    {{"tls", "certificate", "x509"},
     "Ошибка TLS. Если это тестовый сервер — проверьте флаг insecure в конфиге."},
    {{"handshake", "unauthorized", "acl", "peer"},
     "Сервер отклонил ключ. Обновите конфиг в кабинете или у администратора."},
    {{"unexpected scheme", "invalid", "missing", "parse"}, kBadConfig},
    {{"server closed"}, "Сервер закрыл сессию. Попробуйте подключиться снова."},
    {{"403 forbidden"}, "Сервер отказал в доступе (403). Возможно, истёк срок подписки — проверьте её в кабинете."},
    {{"eof", "closed network connection", "on closed session"}, kDropped},
    {{"temporary failure in name resolution", "temporary error during hostname resolution",
      "non-recoverable failure in name resolution"},
     "Не удалось найти адрес сервера: DNS не отвечает. Проверьте подключение к интернету."},
    {{"another tavro-client connection is active"},
     "Туннель уже поднят другим запуском Tavro (например, tavro-client up). Отключите его и попробуйте снова."},
    {{"upgrade rejected", "read upgrade status"}, "Сервер не принял подключение. Проверьте адрес сервера в профиле."},
    {{"name or service not known", "no a record for", "no address associated", "no data of the requested type"},
     "Адрес сервера не найден. Проверьте адрес в профиле."},
    {{"assigned another address"}, "Сервер выдал туннелю другой адрес. Подключитесь снова."},
    {{"orlo: bad frame", "orlo: frame too large", "message authentication failed"},
     "Сервер прислал повреждённые данные. Подключитесь снова."},
    {{"server key", "client key", "is required", "empty credentials"}, kBadConfig},
}};

// kUnknown is the wording of a text no row knows; the window shows the text
// itself under it.
constexpr std::string_view kUnknown = "Произошла непредвиденная ошибка.";

// IsPathWord tells a word that names a file ("/home/petunia/a.toml",
// "C:\Users\Petunia\a.toml", "~/x") from the words of the message:
// a folder that happens to contain "tun" must not choose the wording.
bool IsPathWord(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '(' || word.front() == '\'')) word.remove_prefix(1);
  if (word.empty()) return false;
  return word.front() == '/' || word.front() == '~' || word.find('\\') != std::string_view::npos;
}

// WithoutPaths blanks out the path words of `text`, separated by blanks.
std::string WithoutPaths(std::string text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = std::min(text.find(' ', i), text.size());
    if (IsPathWord(std::string_view(text).substr(i, end - i))) std::fill(text.begin() + i, text.begin() + end, ' ');
    i = end + 1;
  }
  return text;
}

// StartsInRussian tells a text of the application's own, already in the
// user's language ("профиль не найден"): its first letter is Cyrillic.
bool StartsInRussian(std::string_view text) {
  char32_t rune = 0;
  return DecodeRune(text, 0, &rune) > 0 && rune >= 0x0400 && rune <= 0x04FF;
}

}  // namespace

std::string FriendlyError(const Error& err) {
  if (err.empty()) return "";
  return friendlyMessage(err.text());
}

std::string friendlyMessage(std::string_view text) {
  if (text.empty()) return "";
  const std::string lower = WithoutPaths(LowerText(text));
  for (const Row& row : kRows) {
    for (std::string_view key : row.keys) {
      if (lower.find(key) != std::string::npos) return std::string(row.message);
    }
  }
  if (StartsInRussian(text)) return std::string(text);
  return std::string(kUnknown);
}

}  // namespace tavro::wording
