#include "app/Capability/terminal_outbox_storage.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/keychain_store.h"
#include "platform/crypto/crypto_error.h"
#include "platform/keychain/file_keychain.h"
#include "platform/files/scoped_env.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Bytes = TerminalDeliveryOutbox::Bytes;
using Kind = TerminalDeliveryOutbox::Failure::Kind;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class TerminalOutboxStorageTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"outbox"};
  files::testing::ScopedEnv dataHome_{"XDG_DATA_HOME", (dir_ / "data").string()};

  void SetUp() override {
    KeychainStore::setBackendForTesting(std::make_shared<keychain::FileKeychain>(dir_ / "keychain"));
  }
  void TearDown() override {
    KeychainStore::setBackendForTesting(nullptr);
  }
  TerminalOutboxStorage storage(const std::string& account = "acct", const std::string& device = "dev") {
    return TerminalOutboxStorage(account, device, std::nullopt, "io.tolvane.provider");
  }
  std::optional<Kind> failureOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const TerminalDeliveryOutbox::Failure& failure) {
      return failure.kind();
    }
    return std::nullopt;
  }
};

TEST_F(TerminalOutboxStorageTest, BindingSelectsFolderAndKey) {
  const std::string base = TerminalOutboxStorage::bindingHash("cp", "a", "d");
  EXPECT_EQ(base, TerminalOutboxStorage::bindingHash("cp", "a", "d"));
  EXPECT_EQ(base.size(), 64u);
  EXPECT_NE(base, TerminalOutboxStorage::bindingHash("cp2", "a", "d"));
  EXPECT_NE(base, TerminalOutboxStorage::bindingHash("cp", "a2", "d"));
  EXPECT_NE(base, TerminalOutboxStorage::bindingHash("cp", "a", "d2"));
  auto s = storage();
  EXPECT_EQ(s.keyAccount(), "terminal_outbox_" + TerminalOutboxStorage::bindingHash("io.tolvane.provider", "acct", "dev"));
  EXPECT_EQ(s.keyAccount().size(), 80u);
  EXPECT_EQ(s.directory()->url().parent_path(), fs::canonical(TerminalOutboxStorage::accountRoot("acct")));
}

TEST_F(TerminalOutboxStorageTest, SecondStorageReadsWhatTheFirstWroteAndTheFileIsSealed) {
  const Bytes frame = text(R"({"type":"complete","payload":{"task_id":"t","delivery_generation":1}})");
  auto first = storage();
  TerminalDeliveryOutbox outbox(first.persistence(), now());
  outbox.enqueue("t", 1, frame, now());
  const auto raw = first.directory()->readFile("terminal-state", TerminalOutboxStorage::kMaximumFileBytes);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::search(raw->begin(), raw->end(), frame.begin(), frame.end()), raw->end());
  const Bytes taskIdBytes = text("\"t\"");
  EXPECT_EQ(std::search(raw->begin(), raw->end(), taskIdBytes.begin(), taskIdBytes.end()), raw->end());

  auto second = storage();
  TerminalDeliveryOutbox reloaded(second.persistence(), now());
  ASSERT_EQ(reloaded.entries().size(), 1u);
  EXPECT_EQ(reloaded.entries()[0].frame, frame);

  reloaded.acknowledge("t", 1, "committed", true);
  const auto emptySealed = second.directory()->readFile("terminal-state", TerminalOutboxStorage::kMaximumFileBytes);
  ASSERT_TRUE(emptySealed);
  EXPECT_EQ(emptySealed->size(), 30u) << "the sealed empty list stays until a purge";
  second.purge();
  EXPECT_FALSE(second.directory()->readFile("terminal-state", 100));
  EXPECT_FALSE(KeychainStore::loadChecked(second.keyAccount()));
}

TEST_F(TerminalOutboxStorageTest, EmptyIdsFailBeforeAnythingIsCreated) {
  EXPECT_EQ(failureOf([&] { storage("acct", ""); }), Kind::invalidSnapshot);
  EXPECT_EQ(failureOf([&] { storage("", "dev"); }), Kind::invalidSnapshot);
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(TerminalOutboxStorageTest, LostKeyIsNeverReplaced) {
  auto s = storage();
  s.save(text("[]"));
  KeychainStore::deleteChecked(s.keyAccount());
  EXPECT_EQ(failureOf([&] { s.load(); }), Kind::invalidSnapshot);
  EXPECT_EQ(failureOf([&] { s.save(text("[]")); }), Kind::invalidSnapshot);
  KeychainStore::saveChecked(crypto::toBytes("short"), s.keyAccount());
  EXPECT_EQ(failureOf([&] { s.load(); }), Kind::invalidSnapshot);
}

TEST_F(TerminalOutboxStorageTest, DamagedOrShortFilesFailInTheCipher) {
  auto s = storage();
  s.save(text("[]"));
  auto raw = *s.directory()->readFile("terminal-state", 100);
  raw[20] ^= 1;
  s.directory()->replaceFile("terminal-state", raw);
  EXPECT_THROW(s.load(), crypto::CryptoError);
  s.directory()->replaceFile("terminal-state", Bytes(27, 0));
  EXPECT_THROW(s.load(), crypto::CryptoError);
}

TEST_F(TerminalOutboxStorageTest, StrayTemporaryIsRemovedAtCreation) {
  fs::path folder;
  {
    auto s = storage();
    folder = s.directory()->url();
  }
  const fs::path stray = folder / "pending-0f8fad5b-d9cb-469f-a165-70867728950e";
  std::ofstream(stray) << "x";
  storage();
  EXPECT_FALSE(fs::exists(stray));
}

TEST_F(TerminalOutboxStorageTest, PurgeAccount) {
  EXPECT_NO_THROW(TerminalOutboxStorage::purgeAccount("never-stored"));
  auto good = storage("acct", "dev-1");
  good.save(text("[]"));
  auto stuck = storage("acct", "dev-2");
  stuck.save(text("[]"));
  // A directory in place of the state file cannot be unlinked as a file.
  fs::remove(stuck.directory()->url() / "terminal-state");
  fs::create_directory(stuck.directory()->url() / "terminal-state");
  EXPECT_THROW(TerminalOutboxStorage::purgeAccount("acct"), std::system_error);
  EXPECT_FALSE(KeychainStore::loadChecked(good.keyAccount()));
  EXPECT_FALSE(KeychainStore::loadChecked(stuck.keyAccount())) << "the key goes even when the file stays";
  EXPECT_FALSE(fs::exists(good.directory()->url() / "terminal-state"));
}

TEST_F(TerminalOutboxStorageTest, SelfTestPasses) {
  ::testing::internal::CaptureStdout();
  const int status = TerminalOutboxStorage::runSelfTest();
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "terminal-storage: pass (real Keychain and encrypted adapter; no workloads or network)\n");
}

}  // namespace
}  // namespace tolvane
