// The built tavro-client.exe started as a separate process under Windows:
// wmain's UTF-16 arguments reach the commands as UTF-8, so a file whose
// name the ANSI code page cannot spell imports, and errors name it. Lines
// end in "\r\n" there, as the C runtime writes text on Windows.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_os.h"
#include "clientcfg/bundle.h"
#include "clientnet/runner.h"

namespace tavro::cmd {
namespace {

namespace fs = std::filesystem;

class CLIWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testos::MakeTempDir("cli-win-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  clientnet::RunOutput Run(const std::vector<std::string>& args) {
    return clientnet::NewProcessRunner()->RunWithOutput(TAVRO_CLIENT_BINARY, args);
  }

  fs::path dir_;
};

TEST_F(CLIWinTest, CyrillicFileNamesReachImportAndUp) {
  const fs::path file = dir_ / clientcfg::PathFromUTF8("Домашний профиль.json");
  std::ofstream(file, std::ios::binary)
      << R"({"v":1,"server":"vpn.example.com","server_public_key":"sk","client_private_key":"pk",)"
         R"("address":"10.7.0.2/32","name":"Дом"})";
  const std::string name = clientcfg::PathToUTF8(file);

  auto out = Run({"import", name});
  EXPECT_FALSE(out.err) << out.output;
  EXPECT_EQ(out.output, "OK: server=vpn.example.com name=Дом addr=10.7.0.2/32\r\n");

  const std::string missing = clientcfg::PathToUTF8(dir_ / clientcfg::PathFromUTF8("Нет такого.toml"));
  out = Run({"up", "--config", missing});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.text(), "exit status 1");
  EXPECT_NE(out.output.find("open " + missing + ": No such file or directory"), std::string::npos) << out.output;
}

TEST_F(CLIWinTest, VersionAndUnknownCommand) {
  auto out = Run({"version"});
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.output, std::string(TAVRO_VERSION) + "\r\n");
  out = Run({"version", "--verbose"});
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.output.starts_with("tavro-client " + std::string(TAVRO_VERSION) + "\r\nOpenSSL 3.")) << out.output;
  EXPECT_NE(out.output.find("\r\nWindows "), std::string::npos) << out.output;
  out = Run({"Версия"});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.text(), "exit status 2");
  EXPECT_TRUE(out.output.starts_with("unknown command \"Версия\"\r\n")) << out.output;
}

}  // namespace
}  // namespace tavro::cmd
