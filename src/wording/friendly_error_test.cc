/*
 * Pins down friendlyMessage's wording table by exact output: each case pairs an error text, as the
 * lower layers make it, with the Russian sentence the window must show. The groups check four
 * things: rows are tried in a fixed order and the first match wins; every known tunnel, host and
 * engine text has its own sentence; words inside file paths are ignored; unmatched, empty and
 * Cyrillic texts fall back as described. A last group checks LowerText, whose lower-casing all row
 * matching relies on, across the scripts it covers and on bytes it must leave alone.
 */
#include "wording/friendly_error.h"

#include <gtest/gtest.h>

#include "wording/utf8_text.h"

namespace tavro::wording {
namespace {

// Expected sentences are written out in full rather than taken from the code under test, so
// changing any wording in the table means changing it here too; the comparison is byte for byte,
// dashes and quote marks included.
constexpr const char* kConnected = "Уже подключено.";
constexpr const char* kWebView = "Не удалось запустить WebView2. Установите Microsoft Edge WebView2 Runtime.";
// kTun covers more than creating the device: the first test expects it for "Access is denied." and
// for a DNS step under "set TUN DNS", and for "fortune teller", because "tun" is looked for inside
// longer words as well.
constexpr const char* kTun = "Не удалось создать TUN. Запустите Tavro от имени администратора.";
constexpr const char* kTimeout = "Сервер не ответил вовремя. Проверьте интернет и адрес сервера.";
constexpr const char* kUnreachable = "Сервер недоступен. Проверьте сеть или адрес в профиле.";
constexpr const char* kTLS = "Ошибка TLS. Если это тестовый сервер — проверьте флаг insecure в конфиге.";
constexpr const char* kRejected = "Сервер отклонил ключ. Обновите конфиг в кабинете или у администратора.";
// kBadConfig is also expected for texts that name no config at all, such as a server key of the
// wrong length or an invalid DNS address.
constexpr const char* kBadConfig = "Некорректный конфиг. Вставьте tavro://, JSON или TOML из кабинета.";
constexpr const char* kClosed = "Сервер закрыл сессию. Попробуйте подключиться снова.";
constexpr const char* kForbidden =
    "Сервер отказал в доступе (403). Возможно, истёк срок подписки — проверьте её в кабинете.";
constexpr const char* kDropped = "Сервер оборвал соединение. Попробуйте подключиться снова.";
constexpr const char* kNoDNS = "Не удалось найти адрес сервера: DNS не отвечает. Проверьте подключение к интернету.";
constexpr const char* kOtherRun =
    "Туннель уже поднят другим запуском Tavro (например, tavro-client up). Отключите его и попробуйте снова.";

// One input text and the exact output expected; the same pair serves both friendlyMessage and
// LowerText.
struct Case {
  const char* in;
  const char* want;
};

// Texts that hold words of several rows pin down the order: "tls dial: EOF" joins a text that
// alone gives kTLS with one that alone gives kDropped, and expects kTLS; moving a row changes what
// such texts get.
TEST(FriendlyMessageTest, RowsAndTheirPrecedence) {
  // The all-capitals copy of the timeout text expects the same sentence, because matching runs on
  // the lower-cased input, so case never decides a row.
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
  // EXPECT_EQ rather than ASSERT_EQ, so every case runs; each failure prints its input through <<,
  // and the std::string result is compared with the const char* by content.
  for (const Case& c : cases) EXPECT_EQ(friendlyMessage(c.in), c.want) << c.in;
}

// These sentences are checked only in the second test: texts of the session end, the host layer,
// the restore journal and the tunnel lock.
constexpr const char* kDevice = "Сбой сетевого адаптера Tavro. Подключитесь снова.";
constexpr const char* kJournal =
    "Сеть не восстановлена после прошлого сбоя. Выполните «tavro-client down» от имени администратора.";
// kRights and kJournal both follow refused access, but from different contexts: "Operation not
// permitted" on a route command expects kRights, while "Permission denied" on the tunnel lock
// expects kJournal.
constexpr const char* kRights = "Недостаточно прав. Запустите Tavro от имени администратора.";
constexpr const char* kNoGateway =
    "Нет подключения к сети: не найден шлюз по умолчанию. Проверьте подключение к интернету.";
constexpr const char* kRoutes =
    "Не удалось настроить маршруты. Запустите Tavro от имени администратора и попробуйте снова.";
constexpr const char* kNoAnswer = "Сервер перестал отвечать. Проверьте подключение к интернету и подключитесь снова.";
constexpr const char* kCancelled = "Подключение отменено.";
constexpr const char* kNotUpgraded = "Сервер не принял подключение. Проверьте адрес сервера в профиле.";
constexpr const char* kNoName = "Адрес сервера не найден. Проверьте адрес в профиле.";
constexpr const char* kOtherAddress = "Сервер выдал туннелю другой адрес. Подключитесь снова.";
constexpr const char* kDamaged = "Сервер прислал повреждённые данные. Подключитесь снова.";
// The general sentence, for a text that no row matches and that does not begin with a Cyrillic
// letter.
constexpr const char* kUnknown = "Произошла непредвиденная ошибка.";

// Every error text the engine, the session and the host layer produce, as
// they reach the window (with their contexts in front), and its wording.
// None of them may fall through to the general sentence.
TEST(FriendlyMessageTest, EveryTextOfTheTunnelHasItsWording) {
  // The context in front does not decide by itself; the order of rows does. "handshake: read
  // server hello: read tcp: Connection reset by peer" expects kDropped, but "handshake: read
  // server hello: EOF" in the first test expects kRejected. Likewise, "orlo: frame too large"
  // alone expects kDamaged, while the same words after "handshake:" expect kRejected.
  const Case cases[] = {
      // The two most common drops: a reset is not a refused key, and the
      // engine's own "no answer" is worded too.
      {"read tcp: Connection reset by peer", kDropped},
      {"read upgrade status: read tcp: Connection reset by peer", kDropped},
      {"handshake: read server hello: read tcp: Connection reset by peer", kDropped},
      {"tls dial: read tcp: Connection reset by peer", kDropped},
      {"no answer from the server for 45s", kNoAnswer},
      // Dialling.
      {"tls dial: dial tcp 10.0.0.1:443: connect: Connection timed out", kTimeout},
      {"tls dial: dial tcp 10.0.0.1:443: i/o timeout", kTimeout},
      {"tls dial: dial tcp 10.0.0.1:443: connect: Network is down", kUnreachable},
      {"tls dial: dial tcp 10.0.0.1:443: connect: Host is down", kUnreachable},
      {"tls dial: dial tcp 10.0.0.1:443: dial cancelled", kCancelled},
      {"tls dial: tls: failed to verify certificate: x509: self-signed certificate", kTLS},
      {"tls dial: tls: handshake: wrong version number", kTLS},
      {"tls dial: tls: cannot load the system trust roots", kTLS},
      // Windows words for the same.
      {"tls dial: dial tcp 10.0.0.1:443: connect: No connection could be made because the target machine actively "
       "refused it",
       kUnreachable},
      {"tls dial: dial tcp 10.0.0.1:443: connect: A connection attempt failed because the connected party did not "
       "properly respond after a period of time, or established connection failed because connected host has failed "
       "to respond",
       kTimeout},
      {"read tcp: An existing connection was forcibly closed by the remote host", kDropped},
      {"write tcp: An established connection was aborted by the software in your host machine", kDropped},
      {"tls dial: dial tcp 10.0.0.1:443: connect: A socket operation was attempted to an unreachable network",
       kUnreachable},
      // The upgrade and the handshake.
      {"upgrade rejected: HTTP/1.1 403 Forbidden", kForbidden},
      {"upgrade rejected: HTTP/1.1 404 Not Found", kNotUpgraded},
      {"upgrade rejected: HTTP/1.1 401 Unauthorized", kRejected},
      {"read upgrade status: line too long", kNotUpgraded},
      {"read upgrade status: EOF", kDropped},
      {"handshake: orlo: handshake failed: hs2 auth", kRejected},
      {"handshake: orlo: frame too large", kRejected},
      {"server key: key length 31, want 32", kBadConfig},
      {"client key: key length 0, want 32", kBadConfig},
      // The session's end.
      {"server closed", kClosed},
      {"EOF", kDropped},
      {"write tcp: Broken pipe", kDropped},
      {"use of closed network connection", kDropped},
      {"write on closed session", kDropped},
      {"orlo: bad frame: len=3", kDamaged},
      {"orlo: bad frame: decrypt: chacha20poly1305: message authentication failed", kDamaged},
      {"orlo: frame too large", kDamaged},
      {"the server assigned another address (10.77.0.9 instead of 10.77.0.2)", kOtherAddress},
      {"read tun: Bad file descriptor", kDevice},
      {"write tun: No buffer space available", kDevice},
      {"Wintun receive: The handle is invalid", kDevice},
      // The engine and the tunnel lock.
      {"already connected", kConnected},
      {"address is required", kBadConfig},
      {"another tavro-client connection is active (pid 4242)", kOtherRun},
      {"restore journal: /var/lib/tavro may be written by others than root", kJournal},
      {"restore journal /var/lib/tavro/journal.json refused (kept as /var/lib/tavro/journal.json.broken): field "
       "tun_name: \"eth0\" is not the tunnel adapter \"Tavro\"",
       kJournal},
      {"the restore journal is kept: could not put the resolver file back: write /etc/resolv.conf: Read-only file "
       "system; the next `tavro-client down` or connect tries again",
       kJournal},
      {"tunnel lock: open /var/lib/tavro/tunnel.lock: Permission denied", kJournal},
      // The host: server name, gateway, device, routes, DNS.
      {"lookup vpn.example: Name or service not known", kNoName},
      {"lookup vpn.example: Temporary failure in name resolution", kNoDNS},
      {"lookup vpn.example: No such host is known", kUnreachable},
      {"no A record for vpn.example", kNoName},
      {"default gateway not found", kNoGateway},
      {"ip route show default: exit status 1 (Error: ipv4: FIB table does not exist.)", kNoGateway},
      {"create TUN (run as root): open /dev/net/tun: Permission denied", kTun},
      {"create TUN (run as root): TUNSETIFF: Device or resource busy", kTun},
      {"create TUN (run as Administrator; need wintun.dll beside exe): Access is denied", kTun},
      {"route add server: exit status 2 (RTNETLINK answers: Invalid argument)", kRoutes},
      {"route [-4 route add 0.0.0.0/1 dev Tavro]: exit status 2 (Error: Nexthop has invalid gateway.)", kRoutes},
      {"route add server: exit status 1 (The requested operation requires elevation.)", kRoutes},
      {"route add server: start ip: not found in /usr/sbin, /sbin, /usr/bin or /bin", kRoutes},
      {"interface index for \"Tavro\" not found", kRoutes},
      {"ip -6 route add unreachable ::/1: Operation not permitted", kRights},
      {"set TUN DNS: write /etc/resolv.conf: Read-only file system", kTun},
      {"invalid DNS address \"1.2.3\"", kBadConfig},
  };
  // Among the host cases above, the route text that contains "unreachable" expects kRights, not
  // kUnreachable. "No such host is known" expects kUnreachable, while "Name or service not known"
  // expects kNoName, so near-identical resolver texts are told apart by their exact words.
  for (const Case& c : cases) EXPECT_EQ(friendlyMessage(c.in), c.want) << c.in;
}

// A file's path chooses no wording: a user folder named like a key word is
// not the fault.
TEST(FriendlyMessageTest, PathsInTheTextDoNotMatch) {
  // "petunia" holds "tun" and would give kTun, as "fortune teller" does, and "~/tls/" holds "tls".
  // The Windows paths, with a single backslash at run time and one of them quoted, must be taken
  // as paths too. Each of these expects kUnknown.
  const Case cases[] = {
      {"open /home/petunia/vpn.toml: No such file or directory", kUnknown},
      {"read C:\\Users\\Petunia\\vpn.toml: file too large", kUnknown},
      {"read \"C:\\Users\\Anna\\peer\\a.toml\": file too large", kUnknown},
      {"open ~/tls/vpn.toml: No such file or directory", kUnknown},
      // The words outside the path still count.
      {"parse /home/petunia/vpn.toml: bad", kBadConfig},
      {"tls dial: i/o timeout", kTimeout},
  };
  // The last two cases show the other side: "parse" before a path still gives kBadConfig, and a
  // text with no path keeps its usual wording.
  for (const Case& c : cases) EXPECT_EQ(friendlyMessage(c.in), c.want) << c.in;
}

// A text that no row knows gets a general sentence (the window shows the
// text beneath it); the application's own Russian texts stay as they are.
TEST(FriendlyMessageTest, UnmatchedTextGetsAGeneralSentence) {
  // "credentials" here expects kUnknown although "empty credentials" expects kBadConfig. 0xFF can
  // never start a UTF-8 sequence, so LowerText copies it and the rest is still matched. "Broken"
  // without "pipe" does not give kDropped.
  const char* unmatched[] = {"read PATH: credentials file too large", "Broken \xff bytes", "x"};
  EXPECT_EQ(friendlyMessage(unmatched[0]), kUnknown);
  EXPECT_EQ(friendlyMessage(unmatched[1]), kUnknown);
  EXPECT_EQ(friendlyMessage(unmatched[2]), kUnknown);
  // A text starting with a Cyrillic letter, small or capital, comes back unchanged rather than as
  // kUnknown.
  for (const char* own : {"профиль не найден", "Файл профилей не читается"}) EXPECT_EQ(friendlyMessage(own), own);
  EXPECT_EQ(friendlyMessage("empty credentials"), kBadConfig);
  // Empty input gives empty output, not kUnknown, so there is no sentence to show.
  EXPECT_EQ(friendlyMessage(""), "");
  // A default-constructed Error counts as empty and gives "".
  EXPECT_EQ(FriendlyError(Error()), "");
  // A wrapped error is worded from its whole text; the x509 cause under the "tls dial" context
  // expects kTLS.
  EXPECT_EQ(FriendlyError(Error::Msg("x509: bad").Wrap("tls dial")), kTLS);
}

// LowerText is checked directly because every row match depends on its output.
TEST(LowerTextTest, CoversLatinGreekCyrillicAndLeavesTheRest) {
  // × (0xD7) sits among the Latin-1 capitals but stays, and ß is already small. Ÿ at 0x178 lowers
  // to ÿ at 0xFF, outside its own block. İ and the Kelvin sign become plain i and k, so those keys
  // match in ASCII. The broken \xC3 and \xE2\x82 sequences, the CJK signs and the check mark come
  // back byte for byte.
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
  // Same loop form as above: each failure names its input.
  for (const Case& c : cases) EXPECT_EQ(LowerText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavro::wording
