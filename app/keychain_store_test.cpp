/*
 * Checks the store against file keychains in a temporary folder and, for the failure paths,
 * against a backend that refuses writes and deletes. The fixture starts each test with a file
 * keychain in a new folder; two tests swap in the refusing one by assigning a new store. Together
 * they pin down which calls throw, which return the raw status and which turn a failure into an
 * empty session or an activity entry.
 */
#include "app/keychain_store.h"

#include <gtest/gtest.h>

#include "app/activity_log.h"
#include "platform/exec/virtual_clock.h"
#include "platform/keychain/file_keychain.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace keychain_store_test {

// A keychain that accepts nothing: adds and updates silently fail.
class RefusingKeychain final : public keychain::Keychain {
 public:
  // Reporting a missing item sends save() down its add branch and makes the read-back in
  // saveChecked() come up empty.
  keychain::Status copy(const keychain::ItemKey&, crypto::Bytes*) override { return keychain::status::itemNotFound; }
  keychain::Status add(const keychain::ItemKey&, crypto::ByteView) override { return -25293; }
  keychain::Status update(const keychain::ItemKey&, crypto::ByteView) override { return -25293; }
  // Neither success nor itemNotFound, so deleteChecked() has to throw it while remove() ignores
  // it.
  keychain::Status remove(const keychain::ItemKey&) override { return keychain::status::interactionNotAllowed; }
  std::string_view backendName() const override { return "refusing"; }
};

class KeychainStoreTest : public ::testing::Test {
 protected:
  // Declared before store_, whose path is built from it; members are initialised in this order.
  testing::TempDir dir_{"keychain"};
  KeychainStore store_{std::make_shared<keychain::FileKeychain>(dir_ / "store")};
};

TEST_F(KeychainStoreTest, CheckedOperations) {
  EXPECT_EQ(store_.loadChecked("never"), std::nullopt);
  store_.saveChecked(crypto::toBytes("one"), "item");
  // The item exists by now, so this write takes the update branch.
  store_.saveChecked(crypto::toBytes("two"), "item");
  EXPECT_EQ(store_.loadChecked("item"), crypto::toBytes("two"));
  store_.deleteChecked("item");
  // The second delete meets a missing item and must not throw.
  store_.deleteChecked("item");
  EXPECT_EQ(store_.loadChecked("item"), std::nullopt);
}

// Each store reads and writes only the keychain it was given.
TEST_F(KeychainStoreTest, StoresOverDifferentKeychainsAreApart) {
  const KeychainStore other(std::make_shared<keychain::FileKeychain>(dir_ / "other"));
  store_.saveChecked(crypto::toBytes("mine"), "item");
  EXPECT_EQ(other.loadChecked("item"), std::nullopt);
  other.saveChecked(crypto::toBytes("theirs"), "item");
  EXPECT_EQ(store_.loadChecked("item"), crypto::toBytes("mine"));
  other.deleteChecked("item");
  EXPECT_EQ(store_.loadChecked("item"), crypto::toBytes("mine"));
}

TEST_F(KeychainStoreTest, RefusedWritesAreReportedAsIoErrors) {
  store_ = KeychainStore(std::make_shared<RefusingKeychain>());
  try {
    store_.saveChecked(crypto::toBytes("x"), "item");
    FAIL() << "expected a status error";
  } catch (const KeychainStatusError& error) {
    // The add's own -25293 is dropped by saveChecked(); the empty read-back is what raises
    // ioError, -36.
    EXPECT_EQ(error.code(), -36);
  }
  // Plain save() passes the backend's refusal through unchanged.
  EXPECT_EQ(store_.save(crypto::toBytes("x"), "item"), -25293);
  EXPECT_NO_THROW(store_.remove("item"));
  try {
    store_.deleteChecked("item");
    FAIL() << "expected a status error";
  } catch (const KeychainStatusError& error) {
    EXPECT_EQ(error.code(), keychain::status::interactionNotAllowed);
  }
}

UserSession sampleSession() {
  UserSession session;
  session.token = "tok";
  session.userId = "u1";
  session.email = "a@b.c";
  session.fullName = "A B";
  session.expiresAt = Instant{800000000};
  return session;
}

TEST_F(KeychainStoreTest, SessionRoundTripAndUndecodableItem) {
  EXPECT_EQ(store_.loadSession(), std::nullopt);
  ActivityLog activity(std::make_shared<exec::VirtualClock>());
  ASSERT_TRUE(store_.saveSession(sampleSession(), activity));
  EXPECT_TRUE(activity.entries().empty());
  const auto loaded = store_.loadSession();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, "tok");
  EXPECT_EQ(loaded->email, "a@b.c");

  // Bytes that are not a session read as signed out; the item stays.
  store_.saveChecked(crypto::toBytes("not json"), "user_session");
  EXPECT_EQ(store_.loadSession(), std::nullopt);
  EXPECT_EQ(store_.loadChecked("user_session"), crypto::toBytes("not json"));
}

TEST_F(KeychainStoreTest, SessionWriteFailureIsReported) {
  store_ = KeychainStore(std::make_shared<RefusingKeychain>());
  ActivityLog activity(std::make_shared<exec::VirtualClock>());
  EXPECT_FALSE(store_.saveSession(sampleSession(), activity));
  ASSERT_EQ(activity.entries().size(), 1u);
  EXPECT_EQ(activity.entries().front().message,
            "Couldn't save your sign-in to the keychain (status -25293). You will need to sign in again after "
            "Tolvane restarts.");
  // The message goes into the activity entries, so the session token must not show up in it.
  EXPECT_EQ(activity.entries().front().message.find("tok"), std::string::npos);
  EXPECT_EQ(store_.loadSession(), std::nullopt);
}

TEST_F(KeychainStoreTest, MigrationOnlySetsTheFlag) {
  defaults::Defaults defaults(dir_ / "defaults.json");
  store_.saveChecked(crypto::toBytes("kept"), "user_session");
  KeychainStore::migrateACLIfNeeded(defaults);
  EXPECT_TRUE(defaults.boolValue(KeychainStore::kMigratedFlagKey));
  EXPECT_EQ(store_.loadChecked("user_session"), crypto::toBytes("kept"));
  KeychainStore::migrateACLIfNeeded(defaults);
  // Two runs leave the flag as the sole key.
  EXPECT_EQ(defaults.keys().size(), 1u);

  defaults::Defaults fresh(dir_ / "fresh.json");
  // Without a session item the flag is set just the same.
  store_.deleteChecked("user_session");
  KeychainStore::migrateACLIfNeeded(fresh);
  EXPECT_TRUE(fresh.boolValue(KeychainStore::kMigratedFlagKey));
}

}  // namespace keychain_store_test
}  // namespace tolvane
