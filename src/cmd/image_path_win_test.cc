// Which processes the installer's helper counts as the installed program.
#include "cmd/image_path_win.h"

#include <gtest/gtest.h>

namespace tavro::cmd {
namespace {

TEST(ImagePathTest, OnlyTheInstalledFileMatches) {
  const std::wstring installed = L"C:\\Program Files\\Tavro\\tavro-client.exe";
  struct Case {
    const wchar_t* image;
    bool same;
  };
  const Case cases[] = {
      {L"C:\\Program Files\\Tavro\\tavro-client.exe", true},
      {L"c:\\PROGRAM FILES\\tavro\\TAVRO-CLIENT.EXE", true},
      {L"\\\\?\\C:\\Program Files\\Tavro\\tavro-client.exe", true},
      {L"C:/Program Files/Tavro/tavro-client.exe", true},
      {L"C:\\Program Files\\\\Tavro\\tavro-client.exe", true},
      // The same name elsewhere is somebody else's copy.
      {L"C:\\Users\\me\\Downloads\\tavro-client.exe", false},
      {L"D:\\Program Files\\Tavro\\tavro-client.exe", false},
      {L"C:\\Program Files\\Tavro 2\\tavro-client.exe", false},
      {L"C:\\Program Files\\Tavro\\tavro-client.exe.bak", false},
      {L"C:\\Program Files\\Tavro\\sub\\tavro-client.exe", false},
      {L"\\\\server\\share\\Program Files\\Tavro\\tavro-client.exe", false},
      {L"tavro-client.exe", false},
      {L"", false},  // an image path that could not be read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameImagePath(c.image, installed), c.same) << std::wstring(c.image);
  }
  EXPECT_TRUE(SameImagePath(L"\\\\?\\UNC\\server\\share\\x.exe", L"\\\\server\\share\\x.exe"));
  EXPECT_FALSE(SameImagePath(L"", L""));
}

}  // namespace
}  // namespace tavro::cmd
