#include "app/keychain_store.h"

#include <gtest/gtest.h>

#include "platform/keychain/file_keychain.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

// A keychain that accepts nothing: adds and updates silently fail.
class RefusingKeychain final : public keychain::Keychain {
 public:
  keychain::Status copy(const keychain::ItemKey&, crypto::Bytes*) override { return keychain::status::itemNotFound; }
  keychain::Status add(const keychain::ItemKey&, crypto::ByteView) override { return -25293; }
  keychain::Status update(const keychain::ItemKey&, crypto::ByteView) override { return -25293; }
  keychain::Status remove(const keychain::ItemKey&) override { return keychain::status::interactionNotAllowed; }
  std::string_view backendName() const override { return "refusing"; }
};

class KeychainStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"keychain"};
  void SetUp() override {
    KeychainStore::setBackendForTesting(std::make_shared<keychain::FileKeychain>(dir_ / "store"));
  }
  void TearDown() override { KeychainStore::setBackendForTesting(nullptr); }
};

TEST_F(KeychainStoreTest, CheckedOperations) {
  EXPECT_EQ(KeychainStore::loadChecked("never"), std::nullopt);
  KeychainStore::saveChecked(crypto::toBytes("one"), "item");
  KeychainStore::saveChecked(crypto::toBytes("two"), "item");
  EXPECT_EQ(KeychainStore::loadChecked("item"), crypto::toBytes("two"));
  KeychainStore::deleteChecked("item");
  KeychainStore::deleteChecked("item");
  EXPECT_EQ(KeychainStore::loadChecked("item"), std::nullopt);
}

TEST_F(KeychainStoreTest, RefusedWritesAreReportedAsIoErrors) {
  KeychainStore::setBackendForTesting(std::make_shared<RefusingKeychain>());
  try {
    KeychainStore::saveChecked(crypto::toBytes("x"), "item");
    FAIL() << "expected a status error";
  } catch (const KeychainStatusError& error) {
    EXPECT_EQ(error.code(), -36);
  }
  EXPECT_NO_THROW(KeychainStore::save(crypto::toBytes("x"), "item"));
  EXPECT_NO_THROW(KeychainStore::remove("item"));
  try {
    KeychainStore::deleteChecked("item");
    FAIL() << "expected a status error";
  } catch (const KeychainStatusError& error) {
    EXPECT_EQ(error.code(), keychain::status::interactionNotAllowed);
  }
}

}  // namespace
}  // namespace tolvane
