// What the Windows network tools print, recorded from real systems (English
// and Russian Windows; the Russian text as UTF-8, as the runner hands it
// on). The backend's tests play it through a scripted runner, and the
// stand-in route.exe and netsh.exe print it to a program under Wine.
#pragma once

namespace tavro::clientnet::recorded {

inline constexpr char kRoutePrintEnglish[] =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection I219-V\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0         On-link      10.20.0.5     15\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.50     25\r\n"
    "===========================================================================\r\n"
    "Persistent Routes:\r\n"
    "  None\r\n";

inline constexpr char kRoutePrintRussian[] =
    "===========================================================================\r\n"
    "Список интерфейсов\r\n"
    " 12...00 15 5d 01 02 03 ......Сетевое подключение Intel(R) I219-V\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 таблица маршрута\r\n"
    "===========================================================================\r\n"
    "Активные маршруты:\r\n"
    "Сетевой адрес           Маска сети      Адрес шлюза       Интерфейс  Метрика\r\n"
    "          0.0.0.0          0.0.0.0      192.168.0.1    192.168.0.105     35\r\n"
    "===========================================================================\r\n"
    "Постоянные маршруты:\r\n"
    "  Отсутствует\r\n";

// Table of `netsh interface ipv4 show interfaces`. The name column holds names with blanks such as
// "Ethernet 2", so a name is the rest of the row after the fourth field. The loopback MTU,
// 4294967295, does not fit a signed 32-bit int.
inline constexpr char kInterfacesEnglish[] =
    "\r\n"
    "Idx     Met         MTU          State                Name\r\n"
    "---  ----------  ----------  ------------  ---------------------------\r\n"
    "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\r\n"
    " 12          25        1500  connected     Ethernet 2\r\n"
    " 27           5        1280  connected     Tavro\r\n"
    "\r\n";

// The Russian table translates only the headings; the state stays "connected". The LAN name is
// several Cyrillic words, and Tavro has index 31 here instead of 27. Unlike the English text, it
// ends right after the last row, with no blank line.
inline constexpr char kInterfacesRussian[] =
    "\r\n"
    "Инд     Мет         MTU          Состояние                Имя\r\n"
    "---  ----------  ----------  ------------  ---------------------------\r\n"
    "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\r\n"
    " 14          35        1500  connected     Подключение по локальной сети\r\n"
    " 31           5        1280  connected     Tavro\r\n";

// Two static servers: the first follows the label, the second sits alone on an indented
// continuation line.
inline constexpr char kDNSStaticEnglish[] =
    "\r\n"
    "Configuration for interface \"Ethernet 2\"\r\n"
    "    Statically Configured DNS Servers:    8.8.8.8\r\n"
    "                                          1.1.1.1\r\n"
    "    Register with which suffix:           Primary only\r\n"
    "\r\n";

// A single server learned from DHCP, under a different label from the static case.
inline constexpr char kDNSDHCPEnglish[] =
    "\r\n"
    "Configuration for interface \"Wi-Fi\"\r\n"
    "    DNS servers configured through DHCP:  192.168.1.1\r\n"
    "    Register with which suffix:           Primary only\r\n"
    "\r\n";

// The Cyrillic label is longer than the English one, so the first address starts two columns
// further right than the continuation address below it.
inline constexpr char kDNSStaticRussian[] =
    "\r\n"
    "Настройка интерфейса \"Подключение по локальной сети\"\r\n"
    "    DNS-серверы со статической настройкой:  77.88.8.8\r\n"
    "                                          77.88.8.1\r\n"
    "    Регистрировать с суффиксом:           Только основной\r\n"
    "\r\n";

// Unlike the other DNS texts, it ends right after the register line, with no trailing blank line.
inline constexpr char kDNSDHCPRussian[] =
    "\r\n"
    "Настройка интерфейса \"Беспроводная сеть\"\r\n"
    "    DNS-серверы, настроенные через DHCP:  192.168.0.1\r\n"
    "    Регистрировать с суффиксом:           Только основной\r\n";

// `netsh interface ipv6 show dnsservers` prints the IPv4 command's layout
// with IPv6 addresses; an interface left to automatic configuration lists
// the well-known site-local servers with their zone. These are written
// after that layout, not taken from a machine.
inline constexpr char kDNS6StaticEnglish[] =
    "\r\n"
    "Configuration for interface \"Ethernet 2\"\r\n"
    "    Statically Configured DNS Servers:    2001:4860:4860::8888\r\n"
    "                                          2001:4860:4860::8844\r\n"
    "    Register with which suffix:           Primary only\r\n"
    "\r\n";

// Each address carries a "%1" zone suffix, so it is not a bare IPv6 address text.
inline constexpr char kDNS6DHCPEnglish[] =
    "\r\n"
    "Configuration for interface \"Wi-Fi\"\r\n"
    "    DNS servers configured through DHCP:  fec0:0:0:ffff::1%1\r\n"
    "                                          fec0:0:0:ffff::2%1\r\n"
    "                                          fec0:0:0:ffff::3%1\r\n"
    "    Register with which suffix:           Primary only\r\n"
    "\r\n";

// Static IPv6 servers under the Russian static label, with the second on a continuation line.
inline constexpr char kDNS6StaticRussian[] =
    "\r\n"
    "Настройка интерфейса \"Подключение по локальной сети\"\r\n"
    "    DNS-серверы со статической настройкой:  2a02:6b8::feed:0ff\r\n"
    "                                          2a02:6b8:0:1::feed:0ff\r\n"
    "    Регистрировать с суффиксом:           Только основной\r\n"
    "\r\n";

// With no servers, the word "Нет" stands where an address would be.
inline constexpr char kDNS6NoneRussian[] =
    "\r\n"
    "Настройка интерфейса \"Беспроводная сеть\"\r\n"
    "    DNS-серверы со статической настройкой:  Нет\r\n"
    "    Регистрировать с суффиксом:           Только основной\r\n"
    "\r\n";

}  // namespace tavro::clientnet::recorded
