/*
 * Checks the error-wording table: each row's keys, matching anywhere in the text regardless of
 * case, first-row-wins precedence, unmatched text coming back unchanged, and LowerText's case
 * folding. The expected messages are written out here rather than taken from the table, so
 * changing a message's wording or moving a key to another row fails a case below. The rows are
 * counted from 1 in table order in the case comments.
 */
#include "clientui/friendly_error.h"

#include <gtest/gtest.h>

#include "clientui/utf8_text.h"

namespace tavro::clientui {
namespace {

// Each constant repeats one table message word for word, one per row in table order; the two
// unreachable rows share one message, so there is one constant fewer than rows.
constexpr const char* kConnected = "Уже подключено.";
constexpr const char* kWebView = "Не удалось запустить WebView2. Установите Microsoft Edge WebView2 Runtime.";
constexpr const char* kTun = "Не удалось создать TUN. Запустите Tavro от имени администратора.";
constexpr const char* kTimeout = "Сервер не ответил вовремя. Проверьте интернет и адрес сервера.";
constexpr const char* kUnreachable = "Сервер недоступен. Проверьте сеть или адрес в профиле.";
constexpr const char* kTLS = "Ошибка TLS. Если это тестовый сервер — проверьте флаг insecure в конфиге.";
constexpr const char* kRejected = "Сервер отклонил ключ. Обновите конфиг в кабинете или у администратора.";
constexpr const char* kBadConfig = "Некорректный конфиг. Вставьте tavro://, JSON или TOML из кабинета.";
constexpr const char* kClosed = "Сервер закрыл сессию. Попробуйте подключиться снова.";
constexpr const char* kForbidden =
    "Сервер отказал в доступе (403). Возможно, истёк срок подписки — проверьте её в кабинете.";
constexpr const char* kDropped = "Сервер оборвал соединение. Попробуйте подключиться снова.";
constexpr const char* kNoDNS = "Не удалось найти адрес сервера: DNS не отвечает. Проверьте подключение к интернету.";
constexpr const char* kOtherRun =
    "Туннель уже поднят другим запуском Tavro (например, tavro-client up). Отключите его и попробуйте снова.";

// Case pairs an input with its expected output; both tests in this file use it.
struct Case {
  const char* in;
  const char* want;
};

// The case comments count rows from 1 in table order: row 4 is the timeout row, row 5 the
// refused/unreachable row and row 6 the no-route row.
TEST(FriendlyMessageTest, RowsAndTheirPrecedence) {
  const Case cases[] = {
      {"already connected", kConnected},
      {"WebView2 runtime not found", kWebView},
      // "tun" matches anywhere, also inside a longer word.
      {"set TUN DNS: exit status 1 (netsh failed)", kTun},
      {"create TUN (run as Administrator; need wintun.dll beside exe): boom", kTun},
      {"fortune teller", kTun},
      {"Access is denied.", kTun},
      {"a required privilege is not held by the client", kTun},
      // A wrapped dial error is read by its cause first: rows 4 and 5 win over row 6.
      {"tls dial: dial tcp 10.0.0.1:443: i/o timeout", kTimeout},
      {"TLS DIAL: DIAL TCP 10.0.0.1:443: I/O TIMEOUT", kTimeout},
      {"tls dial: dial tcp 10.0.0.1:443: connect: connection refused", kUnreachable},
      {"tls dial: dial tcp: lookup vpn.example: no such host", kUnreachable},
      {"tls dial: x509: certificate signed by unknown authority", kTLS},
      {"context deadline exceeded", kTimeout},
      {"dial tcp: connect: network is unreachable", kUnreachable},
      {"handshake: orlo: handshake failed", kRejected},
      {"upgrade: 401 Unauthorized", kRejected},
      {"json credentials missing required fields", kBadConfig},
      {"unexpected scheme \"http\"", kBadConfig},
      {"server closed the session", kClosed},
      // Rows 1 and 3 both match: the first one wins.
      {"already connected to tun0", kConnected},
      // The rows after the first nine, with the texts the client makes.
      {"tls dial: dial tcp 10.0.0.1:443: connect: No route to host", kUnreachable},
      {"upgrade rejected: HTTP/1.1 403 Forbidden", kForbidden},
      {"EOF", kDropped},
      {"read upgrade status: EOF", kDropped},
      {"lookup vpn.example: Temporary failure in name resolution", kNoDNS},
      {"another tavro-client connection is active (pid 4242)", kOtherRun},
      // ... and every earlier row still wins over them.
      {"tls dial: EOF", kTLS},
      {"handshake: read server hello: EOF", kRejected},
      {"tls dial: dial tcp: lookup vpn.example: Temporary failure in name resolution", kTLS},
      {"set TUN DNS: another tavro-client connection is active (pid 7)", kTun},
      {"upgrade rejected: HTTP/1.1 403 Forbidden: invalid account", kBadConfig},
      {"server closed: EOF", kClosed},
  };
  // Streaming the input into the failure message shows which case broke when several fail.
  for (const Case& c : cases) EXPECT_EQ(friendlyMessage(c.in), c.want) << c.in;
}

TEST(FriendlyMessageTest, UnmatchedTextComesBackUnchanged) {
  // None of these contain a key: the Cyrillic text, the mixed-case text whose lowered form matches
  // nothing, and the invalid byte all come back as the original text, not lowered.
  const char* unmatched[] = {"empty credentials", "профиль не найден", "Server Is Required",
                             "Broken \xff bytes"};
  for (const char* text : unmatched) EXPECT_EQ(friendlyMessage(text), text);
  EXPECT_EQ(friendlyMessage(""), "");
  EXPECT_EQ(FriendlyError(Error()), "");
  // The wrapped text still contains "x509" and "tls", so FriendlyError reaches the TLS row through
  // the error's full text.
  EXPECT_EQ(FriendlyError(Error::Msg("x509: bad").Wrap("tls dial")), kTLS);
}

TEST(LowerTextTest, CoversLatinGreekCyrillicAndLeavesTheRest) {
  // Upper-case Latin-1, Latin Extended-A, Cyrillic and Greek letters fold to lower case, while
  // signs with no lower case (× and ß) stay as they are.
  const Case cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ÀÉÎÕÜ ÝÞ × ß", "àéîõü ýþ × ß"},
      {"ĀĂĠĲĹŁŊŒŸŹŽ", "āăġĳĺłŋœÿźž"},
      {"ПРОФИЛЬ НЕ НАЙДЕН ЁЂЏ", "профиль не найден ёђџ"},
      {"ΑΒΓ ΆΏ", "αβγ άώ"},
      // Signs that lower-case into ASCII make the keys match too.
      {"TİMEOUT \u212Aey", "timeout key"},
      {"bad \xC3 seq \xE2\x82", "bad \xC3 seq \xE2\x82"},
      {"中文 ✓", "中文 ✓"},
  };
  // Invalid byte sequences and scripts without case must pass through byte for byte, as the last
  // two cases show.
  for (const Case& c : cases) EXPECT_EQ(LowerText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavro::clientui
