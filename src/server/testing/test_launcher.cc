// tavro-test-launcher starts reference servers for tests that cannot start
// them themselves: the Windows build's tests run under Wine, which cannot
// start a Linux program. Usage: tavro-test-launcher TAVRO_SERVER. It listens
// on a free loopback port, prints "127.0.0.1:PORT" and serves until it is
// ended; servers it started end with it.
//
// One connection per server. The client sends three lines: the server's
// flags separated by tabs, then the certificate chain and the private key
// (PEM) in base64, each of which may be empty. The launcher starts the
// server with those flags, in echo mode on a free loopback port, and
// answers "JSON <credential>" or "ERROR <text>". Then every line the server
// logs follows, until the client closes the connection, which ends that
// server.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/error.h"
#include "netutil/buffered_reader.h"
#include "netutil/tcp_conn.h"

namespace tavro::server {
namespace {

constexpr size_t kMaxLine = 1 << 20;

// Child is a started server: its pid and the read ends of its output.
struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output: the credential
  int err = -1;  // standard error: the log
};

Result<Child> Spawn(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return FailMsg(fmt::format("pipe: {}", std::strerror(errno)));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return FailMsg(fmt::format("pipe: {}", std::strerror(errno)));
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The server must not outlive the launcher.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return FailMsg(fmt::format("fork: {}", std::strerror(errno)));
  }
  return Child{pid, out[0], err[0]};
}

// ReadCredential reads the server's standard output up to the JSON line of
// its credential.
Result<std::string> ReadCredential(int fd) {
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) return FailMsg("fdopen");
  std::string line(kMaxLine, '\0');
  bool next = false;
  std::string json;
  while (std::fgets(line.data(), static_cast<int>(line.size()), f) != nullptr) {
    const std::string text(line.c_str());
    if (next) {
      json = text.substr(0, text.find('\n'));
      break;
    }
    next = text == "JSON:\n";
  }
  std::fclose(f);
  if (json.empty()) return FailMsg("the server printed no credential");
  return json;
}

void Send(netutil::Conn& conn, std::string_view text) {
  (void)conn.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Serve runs one server for one client connection.
void Serve(std::unique_ptr<netutil::Conn> conn, std::string server, std::filesystem::path scratch) {
  netutil::BufferedReader br(*conn, 65536);
  std::vector<std::string> lines;
  for (int i = 0; i < 3; i++) {
    auto line = br.ReadLine(kMaxLine);
    if (!line) return;
    lines.push_back(Chomp(*line));
  }
  std::vector<std::string> argv = {server, "--echo", "--listen", "127.0.0.1:0", "--host", "127.0.0.1"};
  for (size_t start = 0; !lines[0].empty();) {
    const size_t tab = lines[0].find('\t', start);
    argv.push_back(lines[0].substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(scratch, ec);
  const char* names[] = {"cert.pem", "key.pem"};
  const char* flags[] = {"--cert", "--key"};
  for (int i = 0; i < 2; i++) {
    if (lines[1 + i].empty()) continue;
    auto pem = base64::Decode(base64::kStd, lines[1 + i]);
    if (!pem) {
      Send(*conn, fmt::format("ERROR {}: {}\n", names[i], pem.error().text()));
      return;
    }
    const std::filesystem::path path = scratch / names[i];
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pem->data()),
                                                static_cast<std::streamsize>(pem->size()));
    argv.push_back(flags[i]);
    argv.push_back(path.string());
  }
  auto child = Spawn(argv);
  if (!child) {
    Send(*conn, fmt::format("ERROR {}\n", child.error().text()));
    return;
  }
  auto json = ReadCredential(child->out);
  if (!json) {
    Send(*conn, fmt::format("ERROR {}\n", json.error().text()));
  } else {
    Send(*conn, fmt::format("JSON {}\n", *json));
  }
  // The log goes to the client as it comes; the client's close ends the
  // server, whose end ends the log.
  std::thread log([&conn, fd = child->err] {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) Send(*conn, std::string_view(buf, static_cast<size_t>(n)));
    close(fd);
  });
  uint8_t b[256];
  while (br.Read(b)) {
  }
  kill(child->pid, SIGTERM);
  waitpid(child->pid, nullptr, 0);
  log.join();
  std::filesystem::remove_all(scratch, ec);
}

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tavro-test-launcher TAVRO_SERVER\n", stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  auto listener = netutil::ListenTCP("127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "tavro-test-launcher: %s\n", listener.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", (*listener)->Address().c_str());
  std::fflush(stdout);
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / fmt::format("tavro-test-launcher-{}", getpid());
  for (unsigned n = 0;; n++) {
    auto conn = (*listener)->Accept();
    if (!conn) {
      std::fprintf(stderr, "tavro-test-launcher: %s\n", conn.error().text().c_str());
      return 1;
    }
    std::thread(Serve, std::move(*conn), std::string(argv[1]), scratch / std::to_string(n)).detach();
  }
}

}  // namespace
}  // namespace tavro::server

int main(int argc, char** argv) { return tavro::server::Main(argc, argv); }
