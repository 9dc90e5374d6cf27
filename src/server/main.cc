// tavro-server: the reference tunnel server. See --help.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "clientcfg/bundle.h"
#include "crypto/keys.h"
#include "netutil/hostport.h"
#include "server/credential.h"
#include "server/pool.h"
#include "server/server.h"

namespace tavro::server {
namespace {

constexpr char kUsage[] = R"(tavro-server — reference tunnel server (Linux)

Usage: tavro-server [flags]

Listening and identity:
  --listen HOST:PORT     address to listen on (default 127.0.0.1:0, a free loopback port)
  --host NAME            server name or IP that clients dial; used in the printed
                         credential and the self-signed certificate (default 127.0.0.1)
  --cert FILE --key FILE TLS certificate chain and private key (PEM); without them a
                         self-signed pair is made and the credential says tls_insecure
  --static-key FILE      the server's X25519 private key (base64); made and saved
                         (mode 0600) when the file does not exist; random if not given
  --client-key FILE      the private key of the client whose credential is printed,
                         same rules as --static-key
  --name TEXT            name written into the printed credential (default "tavro")

Clients and addresses:
  --pool CIDR            tunnel address pool; the first address is the server's
                         (default 10.77.0.0/24)
  --dns IP               DNS server handed to clients (repeatable)
  --allow-client KEY     also admit this client public key (base64; repeatable); the
                         printed credential's client is always admitted
  --allow-any-client     admit every client key

Packets:
  --tun NAME             forward packets through this TUN device (default tavro-srv0);
                         routing and NAT beyond it are the host's business
  --echo                 no TUN: send every data record back to its client
  --no-offload           open the TUN device without TCP segmentation and checksum
                         offloads (one packet per read and write)

Faults (test peer):
  --reject-upgrade       answer the upgrade with 403 Forbidden
  --bare-newline         end the 101 response's header block with a bare "\n"
  --silent               complete TLS, then never answer
  --wrong-hello-key      seal the assignment with a key the client cannot derive
  --lenient-hello        answer client hellos that do not open with the static key, as
                         a server with the wrong private key would
  --hello-with-records   send the server hello and two records in one write
  --unknown-records      send a record of an unknown type after the hello
  --stop-reading         after the hello, never read the client's records
  --upgrade-delay MS     wait this many milliseconds before answering the upgrade
  --close-after SECONDS  send a close record after this long (fractions allowed)
  --keepalive SECONDS    send a keepalive record this often (fractions allowed)

  --help                 show this text

The credential (JSON, deep link and TOML) goes to standard output; the log
(connections, names, addresses, session ends) to standard error.
)";

// Flags holds everything the command line sets. options goes to Server::Start, and the other
// fields build the identity and the printed credential. allow keeps the --allow-client texts in
// base64 until LoadIdentity decodes them.
struct Flags {
  Options options;
  std::string host = "127.0.0.1";
  std::string cert_file, key_file, static_key_file, client_key_file;
  std::string name = "tavro";
  std::vector<std::string> allow;
  bool allow_any = false;
  bool no_offload = false;
};

// Returns the whole file unchanged. A file that cannot be opened fails with its path in the
// message.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return FailMsg(fmt::format("open {}: cannot read", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// LoadOrMakeKey reads a base64 private key from path, or makes one and saves
// it there (0600) when the file does not exist. An empty path makes a key.
Result<crypto::KeyPair> LoadOrMakeKey(const std::string& path) {
  struct stat st;
  // An existing file is read and decoded, and the public key is derived from it, so only the
  // private key is stored. The text is trimmed first, which drops the newline written below.
  if (!path.empty() && stat(path.c_str(), &st) == 0) {
    auto text = ReadFile(path);
    if (!text) return Fail(text.error());
    auto priv = crypto::DecodeKey(std::string(clientcfg::TrimSpace(*text)));
    if (!priv) return Fail(priv.error().Wrap(path));
    auto pub = crypto::PublicFromPrivate(*priv);
    if (!pub) return Fail(pub.error());
    return crypto::KeyPair{*priv, *pub};
  }
  auto pair = crypto::GenerateKeyPair();
  // With no file, a fresh pair is generated. With an empty path it is returned unsaved, so each
  // run gets a new key.
  if (!pair || path.empty()) return pair;
  // The key's folder (such as /etc/tavro) is made private when missing; the
  // file is made 0600 from the start, never readable by others meanwhile.
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  // dir is the text before the last slash: "/etc/tavro/server.key" gives "/etc/tavro", while
  // "server.key" and "/server.key" give an empty dir and no mkdir. Only that last folder is
  // created, and an existing one is accepted as it is.
  if (!dir.empty() && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::Errno("create " + dir, errno));
  }
  // O_EXCL makes open fail rather than overwrite when a file has appeared at path since the stat
  // above.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Errno("create " + path, errno));
  // If fdopen fails, the descriptor is closed here. After it succeeds, fclose closes it.
  FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    return FailMsg(fmt::format("create {}: cannot write", path));
  }
  // The stored form is the standard base64 private key plus a newline, which is the form read back
  // above.
  std::fprintf(f, "%s\n", base64::Encode(base64::kStd, pair->Private).c_str());
  if (std::fclose(f) != 0) return FailMsg(fmt::format("create {}: cannot write", path));
  return pair;
}

// Logs the error to standard error and returns exit status 1, which Main passes on.
int Fatal(const Error& err) {
  ServerLogger().Print(err.text());
  return 1;
}

// ParseFlags fills flags from argv; returns 0 to go on, else an exit status.
// Milliseconds reads a count of seconds, fractions allowed, as milliseconds.
int Milliseconds(const std::string& seconds) {
  // "0.25" gives 250 and "2" gives 2000. Text strtod cannot read counts as 0.
  return static_cast<int>(std::lround(std::strtod(seconds.c_str(), nullptr) * 1000));
}

// Returns 0 to go on, -1 after --help (Main turns that into exit status 0), or 2 for a bad command
// line.
int ParseFlags(int argc, char** argv, Flags& f) {
  Faults& x = f.options.faults;
  // Each lambda stores the next argument. The repeatable ones, --dns and --allow-client, append
  // instead.
  std::map<std::string, std::function<void(const std::string&)>> with_value = {
      {"--listen", [&](auto& v) { f.options.listen = v; }},
      {"--host", [&](auto& v) { f.host = v; }},
      {"--cert", [&](auto& v) { f.cert_file = v; }},
      {"--key", [&](auto& v) { f.key_file = v; }},
      {"--static-key", [&](auto& v) { f.static_key_file = v; }},
      {"--client-key", [&](auto& v) { f.client_key_file = v; }},
      {"--name", [&](auto& v) { f.name = v; }},
      {"--pool", [&](auto& v) { f.options.pool = v; }},
      {"--dns", [&](auto& v) { f.options.dns.push_back(v); }},
      {"--allow-client", [&](auto& v) { f.allow.push_back(v); }},
      {"--tun", [&](auto& v) { f.options.tun_name = v; }},
      {"--upgrade-delay", [&](auto& v) { x.upgrade_delay_ms = std::atoi(v.c_str()); }},
      {"--close-after", [&](auto& v) { x.close_after_ms = Milliseconds(v); }},
      {"--keepalive", [&](auto& v) { x.keepalive_ms = Milliseconds(v); }},
  };
  // Each of these sets its bool to true, so repeating one changes nothing.
  std::map<std::string, bool*> switches = {
      {"--echo", &f.options.echo},           {"--allow-any-client", &f.allow_any},
      {"--reject-upgrade", &x.reject_upgrade}, {"--bare-newline", &x.bare_newline},
      {"--silent", &x.silent}, {"--lenient-hello", &x.lenient_hello},               {"--wrong-hello-key", &x.wrong_hello_key},
      {"--hello-with-records", &x.hello_with_records}, {"--unknown-records", &x.unknown_records},
      {"--stop-reading", &x.stop_reading}, {"--no-offload", &f.no_offload},
  };
  f.options.echo = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (auto it = switches.find(a); it != switches.end()) {
      *it->second = true;
    } else if (auto w = with_value.find(a); w != with_value.end() && i + 1 < argc) {
      // A value flag that is last in argv has no value and falls through to the error below.
      w->second(argv[++i]);
    } else {
      std::fprintf(stderr, "tavro-server: unknown or incomplete flag %s\n\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // Both files or neither; one alone ends with status 2.
  if (f.cert_file.empty() != f.key_file.empty()) {
    std::fprintf(stderr, "tavro-server: --cert and --key go together\n");
    return 2;
  }
  // --no-offload is stored inverted, as the option Server::Start passes to Tun::Open.
  f.options.tun_offloads = !f.no_offload;
  return 0;
}

Status LoadIdentity(Flags& f, crypto::KeyPair& client) {
  if (!f.cert_file.empty()) {
    auto cert = ReadFile(f.cert_file);
    auto key = ReadFile(f.key_file);
    if (!cert) return Fail(cert.error());
    if (!key) return Fail(key.error());
    f.options.certificate = {*cert, *key};
  } else {
    netutil::CertRequest req;
    req.common_name = f.host;
    req.hosts = {f.host, "localhost", "127.0.0.1"};
    auto pair = netutil::GenerateCertificate(req);
    if (!pair) return Fail(pair.error());
    f.options.certificate = *pair;
  }
  // The static key is the server's own. The client key belongs to the one client whose credential
  // is printed.
  auto server_key = LoadOrMakeKey(f.static_key_file);
  if (!server_key) return Fail(server_key.error().Wrap("static key"));
  f.options.static_key = *server_key;
  auto client_key = LoadOrMakeKey(f.client_key_file);
  if (!client_key) return Fail(client_key.error().Wrap("client key"));
  client = *client_key;
  // With --allow-any-client, allowed_clients stays empty, which Handshake treats as admitting
  // every key. Otherwise the printed client comes first, then each --allow-client key, and one bad
  // key fails the start.
  if (!f.allow_any) {
    f.options.allowed_clients.push_back(client.Public);
    for (const auto& text : f.allow) {
      auto k = crypto::DecodeKey(text);
      if (!k) return Fail(k.error().Wrap("--allow-client"));
      f.options.allowed_clients.push_back(*k);
    }
  }
  return {};
}

void PrintCredential(const Flags& f, const crypto::KeyPair& client, const std::string& listen_address) {
  // Main has already checked that this pool parses, so pool is used without a check.
  auto pool = AddressPool::Create(f.options.pool);
  auto hp = netutil::SplitHostPort(listen_address);
  clientcfg::Bundle b;
  b.Version = 1;
  // The listen port is appended unless it is 443: a listen address ending ":8443" gives host:8443,
  // while ":443" gives the bare host. An address that cannot be split also gives the bare host.
  b.Server = hp && hp->port != "443" ? netutil::JoinHostPort(f.host, hp->port) : f.host;
  b.ServerPublicKey = base64::Encode(base64::kStd, f.options.static_key.Public);
  b.ClientPrivateKey = base64::Encode(base64::kStd, client.Private);
  b.ClientPublicKey = base64::Encode(base64::kStd, client.Public);
  b.Address = pool->Text(pool->Gateway() + 1);
  b.DNS = f.options.dns;
  b.Name = f.name;
  // Only the self-signed certificate sets TLSInsecure.
  b.TLSInsecure = f.cert_file.empty();
  std::printf("JSON:\n%s\n\nLink:\n%s\n\nTOML:\n%s\n", clientcfg::BundleToJSON(b).c_str(), CredentialLink(b).c_str(),
              CredentialTOML(b).c_str());
  // Flushed at once, so a reader of standard output gets the credential while the server keeps
  // running.
  std::fflush(stdout);
}

int Main(int argc, char** argv) {
  Flags f;
  // rc < 0 means --help was shown, which ends with status 0.
  if (int rc = ParseFlags(argc, argv, f); rc != 0) return rc < 0 ? 0 : rc;
  crypto::KeyPair client;
  if (auto st = LoadIdentity(f, client); !st) return Fatal(st.error());
  // Checked here so a bad --pool fails before signals are blocked and the server starts.
  if (auto pool = AddressPool::Create(f.options.pool); !pool) return Fatal(pool.error());

  // The signals are taken by sigwait below, in every thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before Server::Start so every thread it starts inherits the mask. SIGINT and SIGTERM
  // then wait for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto server = Server::Start(f.options);
  if (!server) return Fatal(server.error());
  // Uses the real listen address, so a port the system picked for ":0" appears in the credential.
  PrintCredential(f, client, (*server)->Address());
  ServerLogger().Printf("listening on {} ({})", (*server)->Address(),
                        f.options.echo ? "echo" : "tun " + f.options.tun_name);
  int sig = 0;
  // The main thread sleeps here until SIGINT or SIGTERM. Stop then closes the connections and
  // joins the server's threads.
  sigwait(&set, &sig);
  ServerLogger().Print("stopping");
  (*server)->Stop();
  return 0;
}

}  // namespace
}  // namespace tavro::server

int main(int argc, char** argv) { return tavro::server::Main(argc, argv); }
