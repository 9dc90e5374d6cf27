// Stand-ins for route.exe and netsh.exe, for running the whole program
// under Wine (which has no route.exe and only a silent netsh). Built once
// under each name; the file name picks the tool. Each run appends its
// argument list to the file named by TAVRO_STANDIN_TOOL_LOG, one line of
// UTF-8 "<tool> <arg> <arg>...", and prints what the real tool prints for
// it: the recorded route table and interface list, an interface's DNS
// servers (IPv4 from DHCP, IPv6 static), "Ok." and " OK!" for changes. With TAVRO_STANDIN_TOOL_LANG=ru it answers as Russian Windows
// does, in the console's code page 866. A command the real tool does not
// know fails as it would there, with exit status 1.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/win_text.h"
#include "clientnet/testing/recorded_tool_output.h"

namespace {

using tavro::clientnet::recorded::kInterfacesEnglish;
using tavro::clientnet::recorded::kInterfacesRussian;
using tavro::clientnet::recorded::kRoutePrintEnglish;
using tavro::clientnet::recorded::kRoutePrintRussian;

// InCodePage re-encodes UTF-8 text in `code_page`.
std::string InCodePage(const std::string& utf8, UINT code_page) {
  const std::wstring wide = tavro::Utf16(utf8);
  const int wn = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(code_page, 0, wide.data(), wn, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), wn, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Env(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

// ToolName is the executable's own file name without folder and ".exe", in
// lower case.
std::string ToolName() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, n);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  if (const size_t dot = name.rfind(L'.'); dot != std::wstring::npos) name.resize(dot);
  for (wchar_t& c : name) c = static_cast<wchar_t>(towlower(c));
  return tavro::Utf8(name);
}

void AppendToLog(const std::string& line) {
  const std::wstring log = Env(L"TAVRO_STANDIN_TOOL_LOG");
  if (log.empty()) return;
  // A test compares the log line by line, so a line must not be lost to an
  // open that fails for a moment on a busy machine: try for up to 2 s.
  HANDLE f = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && f == INVALID_HANDLE_VALUE; ++attempt) {
    if (attempt > 0) Sleep(20);
    f = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (f == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
}

struct Answer {
  std::string text;  // UTF-8
  int status = 0;
};

std::string DNSServersOf(const std::string& name, bool russian) {
  if (russian) {
    return "\r\nНастройка интерфейса \"" + name +
           "\"\r\n    DNS-серверы, настроенные через DHCP:  192.168.0.1\r\n"
           "    Регистрировать с суффиксом:           Только основной\r\n\r\n";
  }
  return "\r\nConfiguration for interface \"" + name +
         "\"\r\n    DNS servers configured through DHCP:  192.168.1.1\r\n"
         "    Register with which suffix:           Primary only\r\n\r\n";
}

// DNS6ServersOf answers `netsh interface ipv6 show dnsservers` for an
// interface with two static servers (the same in either language), so that
// a restore must put them back.
std::string DNS6ServersOf(const std::string& name, bool russian) {
  if (russian) {
    return "\r\nНастройка интерфейса \"" + name +
           "\"\r\n    DNS-серверы со статической настройкой:  2001:4860:4860::8888\r\n"
           "                                          2001:4860:4860::8844\r\n"
           "    Регистрировать с суффиксом:           Только основной\r\n\r\n";
  }
  return "\r\nConfiguration for interface \"" + name +
         "\"\r\n    Statically Configured DNS Servers:    2001:4860:4860::8888\r\n"
         "                                          2001:4860:4860::8844\r\n"
         "    Register with which suffix:           Primary only\r\n\r\n";
}

Answer Route(const std::vector<std::string>& args, bool russian) {
  const std::string verb = args.empty() ? "" : args[0];
  if (verb == "print") return {russian ? kRoutePrintRussian : kRoutePrintEnglish};
  if (verb == "add" || verb == "delete") return {" OK!\r\n"};
  return {russian ? "Неверная команда.\r\n" : "The syntax of this command is:\r\n", 1};
}

Answer Netsh(const std::vector<std::string>& args, bool russian) {
  auto at = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  const std::string ok = russian ? "ОК.\r\n" : "Ok.\r\n";
  if (at(0) == "interface") {
    if (at(1) == "set" && at(2) == "interface") return {""};
    const std::string family = at(1), verb = at(2), what = at(3);
    if (family == "ipv4" && verb == "show" && what == "interfaces") {
      return {russian ? kInterfacesRussian : kInterfacesEnglish};
    }
    if ((family == "ipv4" || family == "ipv6") && verb == "show" && what == "dnsservers") {
      std::string name = at(4);
      if (name.starts_with("name=")) name = name.substr(5);
      return {family == "ipv4" ? DNSServersOf(name, russian) : DNS6ServersOf(name, russian)};
    }
    if ((family == "ip" || family == "ipv4") && (verb == "set" || verb == "add") &&
        (what == "address" || what == "dns" || what == "interface" || what == "subinterface")) {
      return {what == "interface" || what == "subinterface" ? ok : ""};
    }
    if (family == "ipv6" && (verb == "add" || verb == "delete") && what == "route") return {ok};
    if (family == "ipv6" && (verb == "set" || verb == "add") && what == "dnsservers") return {""};
  }
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  return {(russian ? "Следующая команда не найдена: " : "The following command was not found: ") + line + ".\r\n",
          1};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  const std::string tool = ToolName();
  std::vector<std::string> args;
  std::string line = tool;
  for (int i = 1; i < argc; ++i) {
    args.push_back(tavro::Utf8(argv[i]));
    line += " " + args.back();
  }
  AppendToLog(line);
  const bool russian = Env(L"TAVRO_STANDIN_TOOL_LANG") == L"ru";
  const Answer answer = tool == "route" ? Route(args, russian) : Netsh(args, russian);
  const std::string out = russian ? InCodePage(answer.text, 866) : answer.text;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return answer.status;
}
