/*
 * Exercises the executor key store against real files: when a key is created, kept, refused or
 * replaced. The fixture points STATE_DIRECTORY into a temporary folder, and the store's static
 * methods look that variable up on each call, so a test and its forked children work on the same
 * key file. Children stand for other service processes, racing to create the key or dying midway,
 * and the parent then checks the folder they leave.
 */
#include "compute-service/sealed_executor_key_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/crypto/random.h"
#include "platform/files/scoped_env.h"
#include "platform/json/base64.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_executor_key_store_test {

namespace fs = std::filesystem;

class SealedExecutorKeyStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"executor-key"};
  // Declared after dir_ because its initializer reads dir_; members are built in declaration
  // order.
  files::testing::ScopedEnv state_{"STATE_DIRECTORY", (dir_ / "state").string()};
};

TEST_F(SealedExecutorKeyStoreTest, WrongChallengeSizeCreatesNoKey) {
  // One byte either side of the required 32. The size is checked before the key is loaded, so a
  // refused call leaves the disk untouched.
  for (std::size_t size : {31u, 33u}) {
    try {
      SealedExecutorKeyStore::proofSignature(crypto::Bytes(size, 1));
      FAIL();
    } catch (const SealedExecutorKeyContractError& error) {
      EXPECT_EQ(error.kind(), SealedExecutorKeyContractError::Kind::invalidProofChallenge);
    }
  }
  EXPECT_FALSE(fs::exists(SealedExecutorKeyStore::keyFile()));
}

TEST_F(SealedExecutorKeyStoreTest, RegistrationIsStableAndProofsVerify) {
  const auto first = SealedExecutorKeyStore::registration();
  const auto second = SealedExecutorKeyStore::registration();
  EXPECT_EQ(first, second);
  // An uncompressed P-256 point is 1 + 32 + 32 = 65 bytes; unpadded base64 turns 63 of them into
  // 84 characters and the last 2 into 3, giving 87.
  EXPECT_EQ(first.publicKeyX963B64.size(), 87u);
  EXPECT_EQ(fs::status(SealedExecutorKeyStore::keyFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const crypto::Bytes challenge = crypto::randomBytes(32);
  const crypto::Bytes signature = SealedExecutorKeyStore::proofSignature(challenge);
  EXPECT_GE(signature.size(), 8u);
  EXPECT_LE(signature.size(), 72u);
  const auto publicKey = crypto::P256PublicKey::fromX963(*json::base64UrlDecode(first.publicKeyX963B64));
  EXPECT_TRUE(publicKey.isValidDerSignature(signature, challenge));
}

TEST_F(SealedExecutorKeyStoreTest, ConcurrentProcessesShareOneKey) {
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: returning would carry it on into the loop and the
    // fixture's teardown. An exception becomes status 1 for the parent to see.
    if (child == 0) {
      try {
        SealedExecutorKeyStore::loadOrCreatePrivateKey();
        ::_exit(0);
      } catch (...) {
        ::_exit(1);
      }
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto key = SealedExecutorKeyStore::loadOrCreatePrivateKey();
  EXPECT_EQ(SealedExecutorKeyStore::registration().publicKeyX963B64, json::base64UrlEncode(key.publicKey().x963()));
}

TEST_F(SealedExecutorKeyStoreTest, KeyFileReadableByOthersIsRefused) {
  SealedExecutorKeyStore::registration();
  // Mode 0600 becomes 0640, and 0640 & 077 is 040, so readKey throws instead of reporting no key,
  // which would lead to a new one.
  fs::permissions(SealedExecutorKeyStore::keyFile(), fs::perms::group_read, fs::perm_options::add);
  EXPECT_THROW(SealedExecutorKeyStore::registration(), SealedExecutorKeyContractError);
}

TEST_F(SealedExecutorKeyStoreTest, KilledDuringCreationLeavesNoKeyAndARestartMakesAUsableOne) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set after the fork, so the parent's hook stays null. SIGKILL runs no cleanup, so the
    // temporary file stays behind.
    SealedExecutorKeyStore::setBeforeLinkHookForTesting([] { ::raise(SIGKILL); });
    SealedExecutorKeyStore::loadOrCreatePrivateKey();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was meant to die mid-creation";
  EXPECT_FALSE(fs::exists(SealedExecutorKeyStore::keyFile())) << "a key name appeared before the key was whole";

  const auto registration = SealedExecutorKeyStore::registration();
  const crypto::Bytes challenge = crypto::randomBytes(32);
  const auto publicKey = crypto::P256PublicKey::fromX963(*json::base64UrlDecode(registration.publicKeyX963B64));
  EXPECT_TRUE(publicKey.isValidDerSignature(SealedExecutorKeyStore::proofSignature(challenge), challenge));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(SealedExecutorKeyStore::dataFolder()))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order. The lock file is expected to remain.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".sealed-executor-key.lock", SealedExecutorKeyStore::keyFile().filename().string()}))
      << "the dead process's temporary file is gone";
}

TEST_F(SealedExecutorKeyStoreTest, EmptyKeyFileLeftByAnEarlierCrashIsReplaced) {
  fs::create_directories(SealedExecutorKeyStore::dataFolder());
  std::ofstream(SealedExecutorKeyStore::keyFile()).close();
  // readKey checks the mode before the size, so an empty file open to others would be refused, not
  // replaced.
  fs::permissions(SealedExecutorKeyStore::keyFile(), fs::perms::owner_read | fs::perms::owner_write);
  const auto registration = SealedExecutorKeyStore::registration();
  EXPECT_EQ(fs::file_size(SealedExecutorKeyStore::keyFile()), 32u);
  EXPECT_EQ(SealedExecutorKeyStore::registration(), registration);
}

}  // namespace sealed_executor_key_store_test
}  // namespace tolvane
