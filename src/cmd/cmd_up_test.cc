// The up command's failures before it touches the host: argument scanning,
// the usage line, credential loading and validation. Connecting for real is
// covered by tests/e2e.
#include "cmd/cmd_up.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_os.h"

namespace tavro::cmd {
namespace {

class CmdUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testos::MakeTempDir("tve-cmdup-");
    ASSERT_FALSE(dir_.empty());
    DefaultLogger().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    DefaultLogger().SetSink(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
    return (dir_ / name).string();
  }

  // Run returns the exit status and the single log line (without time stamp).
  std::pair<int, std::string> Run(std::vector<std::string> args) {
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    const int status = CmdUp(args);
    std::lock_guard lock(mu_);
    if (lines_.size() != 1) return {status, "<" + std::to_string(lines_.size()) + " lines>"};
    std::string line = lines_[0];
    const size_t at = line.find("tavro-client: ");
    if (at != std::string::npos) line = line.substr(at + 14);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return {status, line};
  }

  std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

constexpr char kUsage[] = "usage: tavro-client up --config client.toml";

TEST_F(CmdUpTest, FailsBeforeConnecting) {
  // A bundle without an address, in each credential form.
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string toml = Write("noaddr.toml", "server = \"vpn.example.test\"\nserver_public_key = \"" + key +
                                                    "\"\nprivate_key = \"" + key + "\"\n");
  const std::string json = Write("noaddr.json", "{\"server\":\"vpn.example.test\",\"server_public_key\":\"" + key +
                                                    "\",\"client_private_key\":\"" + key + "\"}");
  const std::string link = Write("noaddr.txt", "tavro://connect?server=vpn.example.test&skey=" + key + "&ckey=" + key);
  const std::string missing = (dir_ / "missing.toml").string();

  const struct {
    std::vector<std::string> args;
    std::string log;
  } cases[] = {
      {{}, kUsage},
      {{"--config"}, kUsage},
      {{"--config", ""}, kUsage},
      {{"--config=" + toml}, kUsage},
      {{"extra", "--config"}, kUsage},
      // The path after --config is consumed, not scanned: "--config" here is a file name.
      {{"--config", "--config"}, "open --config: No such file or directory"},
      {{"--config", missing}, "open " + missing + ": No such file or directory"},
      // The last --config wins; other arguments are ignored.
      {{"--config", missing, "--config", toml}, "address is required"},
      {{"--config", toml, "extra"}, "address is required"},
      {{"--config", json}, "address is required"},
      {{"--config", link}, "address is required"},
      {{"--config", Write("empty.toml", "")}, "empty credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), std::pair(1, c.log));
  }
}

}  // namespace
}  // namespace tavro::cmd
