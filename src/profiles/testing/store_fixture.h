// A profile store in a folder of its own for the desktop application's tests.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "base/test_os.h"
#include "profiles/profile_store.h"

namespace tavro::profiles {

// StoreTest gives each test a loaded, empty profile store in a fresh folder
// in the temporary folder (root_/Tavro), removed again after the test. A fixture that
// derives from it runs StoreTest::SetUp first and StoreTest::TearDown last.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testos::MakeTempDir("ui-store");
    ASSERT_FALSE(root_.empty());
    ProfileStoreOptions so;
    so.dir = root_ / "Tavro";
    store_ = NewProfileStore(so);
    ASSERT_TRUE(store_->Load());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  std::unique_ptr<ProfileStore> store_;
};

}  // namespace tavro::profiles
