// The built tavro-client binary: exit statuses and the exact bytes it
// writes on standard output and standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "client/tunnel_status.h"

extern char** environ;

namespace {

using tavro::client::EncodeTunnelStatus;
using tavro::client::kTunnelStatusFileName;
using tavro::client::TunnelStatus;
using tavro::client::UnixNow;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

const char kUsage[] =
    "tavro-client 0.2.5 \xE2\x80\x94 Tavro by KALVE\n"
    "\n"
    "Usage:\n"
    "  tavro-client                  # Windows: open GUI\n"
    "  tavro-client gui              # Windows GUI\n"
    "  tavro-client tavro://\xE2\x80\xA6        # import deep link, then GUI\n"
    "  tavro-client up --config FILE\n"
    "  tavro-client import FILE      # validate credentials\n"
    "  tavro-client version\n"
    "\n"
    "Run as Administrator on Windows. Requires WebView2 (built into Windows 11).\n";

const char kNoDisplay[] = "Не удалось открыть окно: нет доступного дисплея (DISPLAY или WAYLAND_DISPLAY).";

class CLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cred-cliXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // `down` and `up` keep their journal and lock here, not in the host's
    // state folder.
    setenv("TAVRO_STATE_DIR", (dir_ / "state").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path Write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
    return dir_ / name;
  }

  // Run starts the binary with `args` and the environment `envp`, its output
  // streams sent to files, or both to out_fd when one is given.
  Outcome Run(const std::vector<std::string>& args, int out_fd = -1, char* const* envp = environ) {
    const std::string out_path = (dir_ / "stdout").string();
    const std::string err_path = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
      posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char*> argv{program_.data()};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    Outcome o;
    const int rc = posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << rc;
      return o;
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (out_fd < 0) {
      o.out = Slurp(out_path);
      o.err = Slurp(err_path);
    }
    return o;
  }

  // ExpectLog checks that `err` is exactly one log line with `message`.
  static void ExpectLog(const std::string& err, const std::string& message) {
    static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, kStamp)) << err;
    EXPECT_EQ(err.substr(m.length()), "tavro-client: " + message + "\n");
  }

  // DesktopEnv is this process's environment without a display or session
  // bus, with a home, configuration, data and runtime folder under dir_:
  // the desktop application gets as far as looking for a display.
  std::vector<std::string> DesktopEnv() {
    const std::filesystem::path home = dir_ / "home", runtime = dir_ / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var(*e);
      const std::string_view name = var.substr(0, var.find('='));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "HOME" ||
          name.starts_with("XDG_")) {
        continue;
      }
      env.emplace_back(var);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    return env;
  }
  static std::vector<char*> Envp(std::vector<std::string>& env) {
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    return envp;
  }

  std::filesystem::path dir_;
  std::string program_ = TAVRO_CLIENT_BINARY;
};

TEST_F(CLITest, UsageTextIsExactWithCommentsInOneColumn) {
  for (const char* word : {"help", "-h", "--help"}) {
    const Outcome o = Run({word, "ignored"});
    EXPECT_EQ(o.status, 0) << word;
    EXPECT_EQ(o.out, "") << word;
    EXPECT_EQ(o.err, kUsage) << word;
  }
  // The comment marks stand after 32 characters (the ellipsis is one).
  std::istringstream lines(kUsage);
  int marked = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t hash = line.find('#');
    if (hash == std::string::npos) continue;
    size_t chars = 0;
    for (size_t i = 0; i < hash; ++i) chars += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    EXPECT_EQ(chars, 32u) << line;
    ++marked;
  }
  EXPECT_EQ(marked, 4);
}

TEST_F(CLITest, SimpleCommandsAndUnknownWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"version"}, 0, "0.2.5\n", ""},
      {{"version", "extra"}, 0, "0.2.5\n", ""},
      {{"down"}, 0, "down: stop the running GUI/CLI session (Ctrl+C for CLI up)\n", ""},
      {{"status", "x"}, 0, "status is shown in the GUI; for CLI use logs from `up`\n", ""},
      {{"Version"}, 2, "", std::string("unknown command \"Version\"\n") + kUsage},
      {{"a\"b\\c\x01"}, 2, "", std::string("unknown command \"a\\\"b\\\\c\\x01\"\n") + kUsage},
      {{""}, 2, "", std::string("unknown command \"\"\n") + kUsage},
  };
  for (const Case& c : cases) {
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
  // "--verbose" first adds the OpenSSL version and the system.
  const Outcome verbose = Run({"version", "--verbose", "extra"});
  EXPECT_EQ(verbose.status, 0);
  static const std::regex kVerbose("tavro-client 0\\.2\\.5\nOpenSSL 3\\.[^\n]+\nLinux [^ \n]+ [^ \n]+\n");
  EXPECT_TRUE(std::regex_match(verbose.out, kVerbose)) << verbose.out;
}

// `status` prints the counters of a live `up` from its status file, and its
// usual line when the file is absent, unreadable, was left by a process
// that no longer rewrites it, or names a process that does not hold the
// tunnel lock (here this test's process stands in for `up`).
TEST_F(CLITest, StatusPrintsTheLiveTunnelsCounters) {
  const std::filesystem::path state = dir_ / "state";
  std::filesystem::create_directories(state);
  auto lock = tavro::hoststate::TryLockTunnel(state);
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  const std::string usual = "status is shown in the GUI; for CLI use logs from `up`\n";
  TunnelStatus live;
  live.pid = getpid();
  live.server = "vpn.example:443";
  live.name = "Home \x1b[2J";
  live.traffic = {1048576, 800, 20480, 300, 75};
  struct Case {
    std::string label;
    std::optional<std::string> file;  // nullopt: no file
    std::string out;
  };
  live.written_at = UnixNow() - 1;
  const std::string fresh = EncodeTunnelStatus(live);
  live.written_at = UnixNow() - 60;
  const std::string stale = EncodeTunnelStatus(live);
  live.written_at = UnixNow() - 1;
  live.pid = getppid();  // alive, but not the lock's holder
  const std::string not_holder = EncodeTunnelStatus(live);
  const Case cases[] = {
      {"fresh", fresh,
       "profile: Home \xEF\xBF\xBD\nconnected to vpn.example:443 (pid " + std::to_string(getpid()) +
           ") for 75s\nreceived: 1048576 bytes in 800 packets\nsent: 20480 bytes in 300 packets\n"},
      {"stale", stale, usual},
      {"not the holder", not_holder, usual},
      {"broken", std::string("{\"pid\":1"), usual},
      {"wrong type", std::string(R"({"pid":"1","server":"x"})"), usual},
      {"none", std::nullopt, usual},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(state / std::string(kTunnelStatusFileName));
    if (c.file) std::ofstream(state / std::string(kTunnelStatusFileName), std::ios::binary) << *c.file;
    const Outcome o = Run({"status"});
    EXPECT_EQ(o.status, 0) << c.label;
    EXPECT_EQ(o.out, c.out) << c.label;
    EXPECT_EQ(o.err, "") << c.label;
  }

  // Its holder gone (the lock let go, as the kernel does for a killed
  // process), a fresh file no longer counts.
  std::ofstream(state / std::string(kTunnelStatusFileName), std::ios::binary) << fresh;
  lock->reset();
  EXPECT_EQ(Run({"status"}).out, usual);

  // The file `up` writes is its owner's alone.
  ASSERT_TRUE(WriteTunnelStatus(state, live).has_value());
  EXPECT_EQ(std::filesystem::status(state / std::string(kTunnelStatusFileName)).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(CLITest, ImportPrintsTheBundleOrFailsWithOneLogLine) {
  const std::string json =
      R"({"v":1,"server":"vpn.example.com","server_public_key":"sk","client_private_key":"pk",)"
      R"("address":"10.7.0.2/32","name":"Home"})";
  const auto json_file = Write("creds.json", json);
  const auto toml_file = Write("creds.toml", "server = \"t.example\"\nserver_public_key = \"k\"\nprivate_key = \"p\"\n");
  std::filesystem::create_directory(dir_ / "adir");

  struct Case {
    std::vector<std::string> args;
    std::string out;    // expected stdout on success
    std::string error;  // expected log message on failure
  };
  const Case cases[] = {
      {{"import", json_file.string()}, "OK: server=vpn.example.com name=Home addr=10.7.0.2/32\n", ""},
      {{"import", "tavro://i?server=h:443&skey=k&ckey=c&addr=10.0.0.2/32"}, "OK: server=h:443 name= addr=10.0.0.2/32\n",
       ""},
      {{"import", "  " + json + "\n"}, "OK: server=vpn.example.com name=Home addr=10.7.0.2/32\n", ""},
      {{"import"}, "", "usage: tavro-client import <file-or-uri>"},
      {{"import", json_file.string(), "x"}, "", "usage: tavro-client import <file-or-uri>"},
      {{"import", toml_file.string()}, "", "address is required"},
      {{"import", (dir_ / "adir").string()}, "", "read " + (dir_ / "adir").string() + ": Is a directory"},
      {{"import", "https://x/?server=a"}, "", ""},  // not a link form: ends at the TOML reader
      {{"import", "tavro://bad host/?server=a"}, "", "uri: invalid character \" \" in host"},
  };
  for (const Case& c : cases) {
    const Outcome o = Run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    if (!c.out.empty()) {
      EXPECT_EQ(o.status, 0) << label << o.err;
      EXPECT_EQ(o.out, c.out) << label;
      EXPECT_EQ(o.err, "") << label;
      continue;
    }
    EXPECT_EQ(o.status, 1) << label;
    EXPECT_EQ(o.out, "") << label;
    if (c.error.empty()) {
      EXPECT_NE(o.err.find(" tavro-client: toml credentials: "), std::string::npos) << label << o.err;
    } else {
      ExpectLog(o.err, c.error);
    }
  }
}

// "up" belongs to the tunnel front end; the entry only promises that its
// failure is fatal: exit status 1 and one log line.
TEST_F(CLITest, UpFailureIsOneLogLine) {
  const Outcome up = Run({"up", "--config", (dir_ / "missing.toml").string()});
  EXPECT_EQ(up.status, 1);
  EXPECT_EQ(up.out, "");
  static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tavro-client: [^\n]+\n$)");
  EXPECT_TRUE(std::regex_match(up.err, kLine)) << up.err;
}

// A FIFO with no writer would block an ordinary open for ever: `import`
// and `up --config` refuse it (and every other file that is not a regular
// one) at once, as the window's file import does.
TEST_F(CLITest, ImportAndUpRefuseWhatIsNotARegularFile) {
  const std::filesystem::path fifo = dir_ / "creds.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/null")}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"import", path}, std::vector<std::string>{"up", "--config", path}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const Outcome o = Run(args);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      ExpectLog(o.err, "read " + path + ": not a regular file");
    }
  }
}

// An option `up` does not know is refused before anything is loaded: a
// misspelt --kill-switch must not connect without the block. The path
// check comes first, and words without "--" stay ignored.
TEST_F(CLITest, UpRefusesUnknownOptions) {
  const std::string toml = Write("noaddr.toml", "server = \"t.example\"\nserver_public_key = \"k\"\nprivate_key = \"p\"\n");
  const std::string up_usage =
      "usage: tavro-client up --config FILE [--reconnect] [--kill-switch] [--allow-lan]\n"
      "  --config FILE    the credentials: a TOML file, a tavro:// link, JSON or a token\n"
      "  --reconnect      dial again when the session ends by itself\n"
      "  --kill-switch    block traffic outside the tunnel from connect until disconnect\n"
      "  --allow-lan      let the block pass the local network\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error for status 2, the log message for status 1
  };
  const Case cases[] = {
      {{"--config", toml, "--kill-swich"}, 2, "unknown option \"--kill-swich\"\n" + up_usage},
      {{"--reconect", "--config", toml, "--bogus"}, 2, "unknown option \"--reconect\"\n" + up_usage},
      {{"--config", toml, "--"}, 2, "unknown option \"--\"\n" + up_usage},
      {{"--config", toml, "--config=b.toml"}, 2, "unknown option \"--config=b.toml\"\n" + up_usage},
      {{"--config", toml, "--x\x1b[2J"}, 2, "unknown option \"--x\\x1b[2J\"\n" + up_usage},
      // No path: the usage line of the command, before any option is looked at.
      {{"--config=" + toml}, 1, "usage: tavro-client up --config client.toml"},
      {{"--kill-swich"}, 1, "usage: tavro-client up --config client.toml"},
      // The value of --config is a path, never an option; single dashes and
      // plain words are ignored as before.
      {{"--config", "--kill-swich"}, 1, "open --kill-swich: No such file or directory"},
      {{"--config", toml, "-k", "extra", "--reconnect", "--kill-switch"}, 1, "address is required"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"up"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    if (c.status == 2) {
      EXPECT_EQ(o.err, c.err);
    } else {
      ExpectLog(o.err, c.err);
    }
  }
}

// `up` without the rights for the adapter refuses before it dials: a
// session it opened would replace the server's session of another client
// with the same key (the desktop application's, say) only to fail on the
// adapter. Run as nobody with no capabilities against a listener of the
// test's own, which must see no connection.
TEST_F(CLITest, UpWithoutRootNeverDials) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto config = Write("up.toml", "server = \"127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                           "\"\nserver_public_key = \"c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=\"\n"
                                           "private_key = \"Y2xpZW50LXByaXZhdGUta2V5LTMyLWJ5dGVzLWxvbmc=\"\n"
                                           "address = \"10.7.0.2/32\"\n");
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                         std::filesystem::perms::group_exec);
  std::filesystem::permissions(config, std::filesystem::perms::owner_all | std::filesystem::perms::others_read);

  const std::string client = program_;
  program_ = "/usr/bin/setpriv";
  const Outcome up = Run({"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--", client, "up",
                          "--config", config.string()});
  program_ = client;
  EXPECT_EQ(up.status, 1);
  ExpectLog(up.err, "create TUN (run as root): Operation not permitted");
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "up dialed the server";
  close(listener);
}

// Without a display the desktop application ends at once with a fatal
// error. It registers the tavro: scheme and loads the store (importing a
// link) before it looks for a display, so the run gets a home of its own
// and no session bus.
TEST_F(CLITest, DesktopWithoutDisplayIsFatal) {
  const std::filesystem::path config = dir_ / "config", data = dir_ / "data";
  std::vector<std::string> env = DesktopEnv();
  std::vector<char*> envp = Envp(env);

  const std::string link = "tavro://connect?server=nodisplay.example:443&skey=c2VydmVy&ckey=Y2xpZW50&addr=10.0.0.2/32";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"gui"}, {link}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome o = Run(args, -1, envp.data());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    ExpectLog(o.err, kNoDisplay);
  }
  EXPECT_TRUE(std::filesystem::exists(data / "applications" / "tavro-client.desktop"));
  EXPECT_NE(Slurp(config / "Tavro" / "profiles.json").find("nodisplay.example"), std::string::npos);
}

#ifdef TAVRO_DESKTOP_MODULE
// The desktop side is a module found in ../lib/tavro-client/ (installed)
// or else beside the program (build tree). Without it, or when a library it
// needs is missing, the desktop application fails with one line naming
// what is missing, and the commands work as ever.
TEST_F(CLITest, DesktopModuleIsLookedForAndMissingPartsAreNamed) {
  const std::filesystem::path bin = dir_ / "bin", lib = dir_ / "lib" / "tavro-client";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(lib);
  std::filesystem::copy_file(TAVRO_CLIENT_BINARY, bin / "tavro-client");
  program_ = (bin / "tavro-client").string();
  std::vector<std::string> env = DesktopEnv();
  std::vector<char*> envp = Envp(env);
  const std::string module = "tavro-client-desktop.so";

  Outcome o = Run({"gui"}, -1, envp.data());
  EXPECT_EQ(o.status, 1);
  ExpectLog(o.err, "desktop module: " + module + " not found in " + (dir_ / "lib" / "tavro-client").string() +
                       " or " + bin.string());
  o = Run({"version"}, -1, envp.data());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "0.2.5\n");
  o = Run({"import", "tavro://connect?server=vpn.example:443&skey=c2VydmVy&ckey=Y2xpZW50&addr=10.0.0.2/32"}, -1,
          envp.data());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "OK: server=vpn.example:443 name= addr=10.0.0.2/32\n");

  // Beside the program, as in the build tree: loaded, and the window then
  // finds no display.
  std::filesystem::copy_file(TAVRO_DESKTOP_MODULE, bin / module);
  o = Run({"gui"}, -1, envp.data());
  EXPECT_EQ(o.status, 1);
  ExpectLog(o.err, kNoDisplay);

  // The installed place comes first: a module there whose library is gone
  // fails with that library's name, though a good one stands beside.
  std::filesystem::copy_file(TAVRO_MODULE_WITH_MISSING_LIB, lib / module);
  o = Run({"gui"}, -1, envp.data());
  EXPECT_EQ(o.status, 1);
  ExpectLog(o.err, "desktop module: load " + (lib / module).string() +
                       ": libtavro_test_gone.so: cannot open shared object file: No such file or directory");

  std::filesystem::copy_file(TAVRO_DESKTOP_MODULE, lib / module, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(bin / module);
  o = Run({"gui"}, -1, envp.data());
  EXPECT_EQ(o.status, 1);
  ExpectLog(o.err, kNoDisplay);
}
#endif

// Output into a pipe nobody reads any more (a closed pager, a dead log
// collector) must not kill the program with SIGPIPE: `up` has the host's
// routes changed at that moment. The failed write is the command's error.
TEST_F(CLITest, OutputIntoAClosedPipeDoesNotKillTheProgram) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const Outcome bad = Run({"import", "not credentials"}, fds[1]);
  const Outcome version = Run({"version"}, fds[1]);
  close(fds[1]);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(version.status, 1);
}

}  // namespace
