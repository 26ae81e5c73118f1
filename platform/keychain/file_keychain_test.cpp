/*
 * Runs the file-backed keychain against a temporary folder, both through its interface and by
 * reading or altering the files it leaves. Tests often open a second FileKeychain on the same
 * folder, which shares nothing with the first but the files, and so stands for another process.
 * Damage is made by overwriting the item file or the store key directly, and the status that comes
 * back tells damaged, absent and unreadable stores apart. The last test goes through
 * defaultKeychain instead, with the environment set so that no session bus is found.
 */
#include "platform/keychain/file_keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/files/scoped_env.h"
#include "test-support/filesystem/temp_dir.h"
#include "platform/keychain/keychain_contract.h"

namespace tolvane::keychain {
namespace {

class FileKeychainTest : public ::testing::Test {
 protected:
  static crypto::Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Truncates first, so shorter content leaves no tail of the old file. The temporary stream
  // closes at the end of the statement, which makes the bytes visible to the next read.
  static void writeFile(const std::filesystem::path& path, const crypto::Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Must stay declared before folder_, whose initializer uses it: members are initialized in the
  // order of their declaration.
  tolvane::testing::TempDir root_;
  const std::filesystem::path folder_ = root_ / "data" / "tolvane" / "keychain";
  const ItemKey session_{"ai.tolvane.app", "user_session"};
};

TEST_F(FileKeychainTest, FulfilsTheKeychainContract) {
  FileKeychain keychain(folder_);
  testing::checkKeychainContract(keychain, "ai.tolvane.app");
}

TEST_F(FileKeychainTest, FilesNeverHoldTheSecretInClearAndArePrivate) {
  const std::string secret = "{\"token\":\"S3cret-session-token-7f9c\",\"userId\":\"u-1\"}";
  FileKeychain keychain(folder_);
  ASSERT_EQ(keychain.add(session_, crypto::toBytes(secret)), status::success);
  crypto::Bytes back;
  ASSERT_EQ(FileKeychain(folder_).copy(session_, &back), status::success);  // another process's view
  EXPECT_EQ(back, crypto::toBytes(secret));

  struct stat info{};
  ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Visits every file left by the add, the store key included, and not just the item.
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    SCOPED_TRACE(entry.path().string());
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // File names come from a digest, so the account must not show in them either.
    EXPECT_EQ(entry.path().filename().string().find("user_session"), std::string::npos);
    const crypto::Bytes content = readFile(entry.path());
    for (const std::string& needle : {secret, std::string("S3cret-session-token"), std::string("u-1\"")}) {
      EXPECT_EQ(std::search(content.begin(), content.end(), needle.begin(), needle.end()), content.end());
    }
  }
}

TEST_F(FileKeychainTest, DamagedOrMovedItemsDoNotOpen) {
  FileKeychain keychain(folder_);
  const ItemKey other{"ai.tolvane.app", "terminal_outbox_" + std::string(64, 'b')};
  ASSERT_EQ(keychain.add(session_, crypto::toBytes("session")), status::success);
  ASSERT_EQ(keychain.add(other, crypto::toBytes("outbox key")), status::success);
  const crypto::Bytes original = readFile(keychain.itemFile(session_));

  struct Case {
    const char* name;
    crypto::Bytes content;
  };
  crypto::Bytes flipped = original;
  flipped.back() ^= 0x01;
  crypto::Bytes badMagic = original;
  badMagic[0] = 'X';
  // Ten bytes keep the magic and six more, so the short file passes the first check and fails on
  // opening. The other item's file is intact and sealed under the same store key; it fails only
  // because its associated data names another account.
  const Case cases[] = {
      {"tag flipped", flipped},
      {"wrong magic", badMagic},
      {"cut short", crypto::Bytes(original.begin(), original.begin() + 10)},
      {"another item's file", readFile(keychain.itemFile(other))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(keychain.itemFile(session_), c.content);
    // The 7 is a marker: finding it afterwards shows that a failed copy leaves the caller's buffer
    // alone.
    crypto::Bytes data = {7};
    EXPECT_EQ(keychain.copy(session_, &data), status::decodeFailed);
    EXPECT_EQ(data, crypto::Bytes{7});
  }
}

TEST_F(FileKeychainTest, ItemsWithoutTheirStoreKeyAreDamaged) {
  FileKeychain keychain(folder_);
  ASSERT_EQ(keychain.add(session_, crypto::toBytes("session")), status::success);
  crypto::Bytes data;
  // A key of 16 bytes where 32 are needed counts as damaged, for reading and for writing.
  writeFile(folder_ / "store.key", crypto::Bytes(16, 1));
  EXPECT_EQ(keychain.copy(session_, &data), status::decodeFailed);
  EXPECT_EQ(keychain.update(session_, crypto::toBytes("x")), status::decodeFailed);  // never re-keyed silently
  // With the key gone the item file still exists, so copy must answer decodeFailed and not
  // itemNotFound.
  std::filesystem::remove(folder_ / "store.key");
  EXPECT_EQ(keychain.copy(session_, &data), status::decodeFailed);
}

TEST_F(FileKeychainTest, ParallelWritersShareOneStoreKey) {
  // Each writer has its own mutex, so only the lock file orders the two. Had each made a store
  // key, the items sealed under the replaced one would not open below. The tags keep the names
  // apart, a0 to a9 and b0 to b9, so no add meets a duplicate.
  auto writer = [this](char tag) {
    FileKeychain keychain(folder_);  // its own instance, as another process would have
    for (int i = 0; i < 10; ++i) {
      keychain.add(ItemKey{"svc", std::string(1, tag) + std::to_string(i)}, crypto::toBytes(std::string(1, tag)));
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  FileKeychain keychain(folder_);
  crypto::Bytes data;
  for (char tag : {'a', 'b'}) {
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(keychain.copy(ItemKey{"svc", std::string(1, tag) + std::to_string(i)}, &data), status::success);
      EXPECT_EQ(data, crypto::toBytes(std::string(1, tag)));
    }
  }
}

TEST_F(FileKeychainTest, UnwritableStoreReportsAnIoError) {
  // A regular file where a parent folder should be makes paths below it fail with ENOTDIR rather
  // than ENOENT. That is ioError for add and copy, while remove sees no folder and reports the
  // item as not found.
  writeFile(root_ / "blocker", {1});
  FileKeychain keychain(root_ / "blocker" / "keychain");
  EXPECT_EQ(keychain.add(session_, crypto::toBytes("x")), status::ioError);
  EXPECT_EQ(keychain.copy(session_, nullptr), status::ioError);
  EXPECT_EQ(keychain.remove(session_), status::itemNotFound);
}

TEST(DefaultKeychainTest, WithoutASessionBusUsesTheFileStoreUnderXdgDataHome) {
  tolvane::testing::TempDir data;
  // Both variables are cleared because a bus client can also find the session bus through the
  // runtime folder. This has to happen before the first defaultKeychain call in the process, since
  // the choice is made once and kept.
  files::testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  files::testing::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  files::testing::ScopedEnv dataHome("XDG_DATA_HOME", data.path().string());
  auto keychain = defaultKeychain();
  EXPECT_EQ(keychain->backendName(), "file");
  ASSERT_EQ(keychain->add(ItemKey{"svc", "acct"}, crypto::toBytes("v")), status::success);
  EXPECT_TRUE(std::filesystem::exists(data / "tolvane" / "keychain" / "store.key"));
}

}  // namespace
}  // namespace tolvane::keychain
