/*
 * Runs the storage against real files in a temporary folder, with a file-backed keychain in place
 * of the user's own. Most tests seal a small list, damage the file or its key through the lease
 * and the keychain, and check what load, save or purge then does. The last groups go through
 * openForLink, where each block scope stands for one run of the app and a virtual clock sets its
 * time. Storages made from the same ids share folder and key, so a second object acts as a
 * restart.
 */
#include "app/Capability/terminal_outbox_storage.h"

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "app/keychain_store.h"
#include "platform/crypto/crypto_error.h"
#include "platform/exec/virtual_clock.h"
#include "platform/keychain/file_keychain.h"
#include "platform/files/scoped_env.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace terminal_outbox_storage_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = TerminalDeliveryOutbox::Bytes;
using Kind = TerminalDeliveryOutbox::Failure::Kind;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

exec::WallTime now() { return exec::systemClock()->wallNow(); }

// The member order matters: dir_ comes first because the environment override and the keychain
// both take their paths from it, and it is destroyed last.
class TerminalOutboxStorageTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"outbox"};
  // accountRoot follows XDG_DATA_HOME, so the default root lands in the temporary folder and not
  // in the user's data.
  files::testing::ScopedEnv dataHome_{"XDG_DATA_HOME", (dir_ / "data").string()};
  KeychainStore keychain_{std::make_shared<keychain::FileKeychain>(dir_ / "keychain")};

  TerminalOutboxStorage storage(const std::string& account = "acct", const std::string& device = "dev") {
    // The returned object is built directly in the caller's variable, so the pointer captured
    // later by persistence() refers to its final address.
    return TerminalOutboxStorage(account, device, std::nullopt, "io.tolvane.provider", keychain_, exec::systemClock());
  }
  // Returns the kind of an outbox Failure, or nothing when the action succeeds. Any other
  // exception passes through and fails the test.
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
  // Each of the next three lines changes one input only, so dropping any part from the hash would
  // make one of them fail.
  EXPECT_NE(base, TerminalOutboxStorage::bindingHash("cp2", "a", "d"));
  EXPECT_NE(base, TerminalOutboxStorage::bindingHash("cp", "a2", "d"));
  EXPECT_NE(base, TerminalOutboxStorage::bindingHash("cp", "a", "d2"));
  auto s = storage();
  EXPECT_EQ(s.keyAccount(), "terminal_outbox_" + TerminalOutboxStorage::bindingHash("io.tolvane.provider", "acct", "dev"));
  // The prefix has 16 characters and the hash 64, which makes 80.
  EXPECT_EQ(s.keyAccount().size(), 80u);
  // The lease reports a resolved path, so the expected root is resolved too; fs::canonical also
  // needs the folder to exist, which the constructor has seen to.
  EXPECT_EQ(s.directory()->url().parent_path(), fs::canonical(TerminalOutboxStorage::accountRoot("acct")));
}

TEST_F(TerminalOutboxStorageTest, SecondStorageReadsWhatTheFirstWroteAndTheFileIsSealed) {
  const Bytes frame = text(R"({"type":"complete","payload":{"task_id":"t","delivery_generation":1}})");
  auto first = storage();
  TerminalDeliveryOutbox outbox(first.persistence(), now());
  // Enqueuing already saves through the persistence closures, which is why the file can be read on
  // the next line without an explicit save.
  outbox.enqueue("t", 1, frame, now());
  const auto raw = first.directory()->readFile("terminal-state", TerminalOutboxStorage::kMaximumFileBytes);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::search(raw->begin(), raw->end(), frame.begin(), frame.end()), raw->end());
  // The stored list carries the task id as a quoted JSON string, so finding these three bytes
  // would point to unencrypted text.
  const Bytes taskIdBytes = text("\"t\"");
  EXPECT_EQ(std::search(raw->begin(), raw->end(), taskIdBytes.begin(), taskIdBytes.end()), raw->end());

  auto second = storage();
  TerminalDeliveryOutbox reloaded(second.persistence(), now());
  ASSERT_EQ(reloaded.entries().size(), 1u);
  EXPECT_EQ(reloaded.entries()[0].frame, frame);

  // Acknowledging the only entry saves an empty list; it does not delete the file.
  reloaded.acknowledge("t", 1, "committed", true);
  const auto emptySealed = second.directory()->readFile("terminal-state", TerminalOutboxStorage::kMaximumFileBytes);
  ASSERT_TRUE(emptySealed);
  // The empty list "[]" takes 2 bytes, and the 12-byte nonce and 16-byte tag bring it to 30.
  EXPECT_EQ(emptySealed->size(), 30u) << "the sealed empty list stays until a purge";
  second.purge();
  // A missing file reads as nothing and not as an error, so the small limit of 100 plays no part.
  EXPECT_FALSE(second.directory()->readFile("terminal-state", 100));
  EXPECT_FALSE(keychain_.loadChecked(second.keyAccount()));
}

TEST_F(TerminalOutboxStorageTest, EmptyIdsFailBeforeAnythingIsCreated) {
  EXPECT_EQ(failureOf([&] { storage("acct", ""); }), Kind::invalidSnapshot);
  EXPECT_EQ(failureOf([&] { storage("", "dev"); }), Kind::invalidSnapshot);
  // The data folder is created only when accountRoot is computed, so its absence shows that the id
  // check came first.
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

// A state file that cannot be read back is moved aside and the outbox starts
// empty, so a lost key or a damaged file never stops the provider.
TEST_F(TerminalOutboxStorageTest, UnreadableFilesAreMovedAsideAndTheStorageStartsEmpty) {
  struct Row {
    const char* name;
    // Runs on a storage that already holds a sealed "[]" and leaves it in a state that load must
    // reject.
    std::function<void(TerminalOutboxStorage&)> damage;
  };
  const Row rows[] = {
      {"key deleted", [this](TerminalOutboxStorage& s) { keychain_.deleteChecked(s.keyAccount()); }},
      {"key of the wrong length",
       [this](TerminalOutboxStorage& s) { keychain_.saveChecked(crypto::toBytes("short"), s.keyAccount()); }},
      {"flipped ciphertext bit",
       [](TerminalOutboxStorage& s) {
         auto raw = *s.directory()->readFile("terminal-state", 100);
         // In the 30-byte file the nonce takes bytes 0 to 11, the ciphertext 12 and 13 and the tag
         // 14 to 29, so this flips a bit of the tag.
         raw[20] ^= 1;
         s.directory()->replaceFile("terminal-state", raw);
       }},
      {"shorter than nonce and tag", [](TerminalOutboxStorage& s) { s.directory()->replaceFile("terminal-state", Bytes(27, 0)); }},
      {"over the size cap",
       [](TerminalOutboxStorage& s) {
         // One byte past the cap makes readFile fail with EFBIG, so load moves the file aside
         // before it looks at the key.
         s.directory()->replaceFile("terminal-state", Bytes(TerminalOutboxStorage::kMaximumFileBytes + 1, 0));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has its own account and so its own folder and key; damage from one row cannot reach
    // the next.
    auto s = storage(std::string("acct-") + row.name);
    s.save(text("[]"));
    row.damage(s);
    // Measured after the damage, so it is the damaged file that must turn up unchanged under the
    // new name.
    const auto before = fs::file_size(s.directory()->url() / "terminal-state");
    EXPECT_EQ(s.load(), std::nullopt);
    ASSERT_TRUE(s.setAsideFileName());
    EXPECT_TRUE(s.setAsideFileName()->starts_with("terminal-state-unreadable-")) << *s.setAsideFileName();
    EXPECT_EQ(fs::file_size(s.directory()->url() / *s.setAsideFileName()), before) << "kept, not rewritten";
    EXPECT_FALSE(fs::exists(s.directory()->url() / "terminal-state"));

    // The storage is usable again: a save makes a fresh key where needed.
    s.save(text(R"([{"taskId":"t","deliveryGeneration":1,"expiresAt":1,"frame":"eA=="}])"));
    // load returns the opened bytes without decoding them, so the long-past expiry does not
    // matter. The first two rows need a new key for this save, and the other three reuse the old
    // one.
    EXPECT_TRUE(s.load());
  }
}

TEST_F(TerminalOutboxStorageTest, TwoSetAsideFilesInOneSecondKeepBoth) {
  auto s = storage();
  s.save(text("[]"));
  s.setStateFileAside("test");
  const std::string first = *s.setAsideFileName();
  // This save succeeds because the rename left the key in place and the state file's name free.
  s.save(text("[]"));
  // Normally this falls in the same second and gets the "-2" suffix. If the second has turned, the
  // stamps differ, and the checks hold either way.
  s.setStateFileAside("test");
  EXPECT_NE(*s.setAsideFileName(), first);
  EXPECT_TRUE(fs::exists(s.directory()->url() / first));
  EXPECT_TRUE(fs::exists(s.directory()->url() / *s.setAsideFileName()));
  // Purging by account finds the folder through its hashed name; the purge of a single storage
  // would have left both files.
  TerminalOutboxStorage::purgeAccount("acct", keychain_);
  EXPECT_FALSE(fs::exists(s.directory()->url() / first)) << "a purge removes the files moved aside";
}

TEST_F(TerminalOutboxStorageTest, SaveNeverReplacesAKeyItCannotUse) {
  auto s = storage();
  s.save(text("[]"));
  keychain_.deleteChecked(s.keyAccount());
  // With the key gone and the file still there, save must refuse: a new key would overwrite
  // outcomes that the old key could still open.
  EXPECT_EQ(failureOf([&] { s.save(text("[]")); }), Kind::invalidSnapshot) << "a file whose key is lost stays as it is";
  keychain_.saveChecked(crypto::toBytes("short"), s.keyAccount());
  EXPECT_EQ(failureOf([&] { s.save(text("[]")); }), Kind::invalidSnapshot);
  // 33 bytes is one more than an AES-256 key, so the length check is tried from above as well as
  // from below.
  keychain_.saveChecked(Bytes(33, 1), s.keyAccount());
  EXPECT_EQ(failureOf([&] { s.save(text("[]")); }), Kind::invalidSnapshot);
}

// The associated data binds a file to its control plane, account and device:
// the file and key of one device, copied to another, do not open.
TEST_F(TerminalOutboxStorageTest, FileAndKeyOfAnotherDeviceFailAuthentication) {
  // Both devices share an account, so their folders lie side by side under one root, each with its
  // own key name.
  auto one = storage("acct", "dev-1");
  one.save(text("[]"));
  auto other = storage("acct", "dev-2");
  // With the right key in place, the associated data is the only thing left that can make the
  // opening fail.
  keychain_.saveChecked(*keychain_.loadChecked(one.keyAccount()), other.keyAccount());
  other.directory()->replaceFile("terminal-state", *one.directory()->readFile("terminal-state", 100));
  EXPECT_EQ(other.load(), std::nullopt);
  EXPECT_TRUE(other.setAsideFileName());
  // The first device's file was only copied, so it still opens.
  EXPECT_EQ(one.load(), text("[]"));
}

TEST_F(TerminalOutboxStorageTest, SealedFileCapIsExact) {
  auto s = storage();
  // Nonce and tag add 28 bytes, so the largest plaintext is 12,582,912 - 28 = 12,582,884 bytes.
  const std::size_t largest = TerminalOutboxStorage::kMaximumFileBytes - 28;
  s.save(Bytes(largest, 'a'));
  EXPECT_EQ(fs::file_size(s.directory()->url() / "terminal-state"), TerminalOutboxStorage::kMaximumFileBytes);
  EXPECT_EQ(s.load(), Bytes(largest, 'a')) << "a file of exactly the cap is read";
  // One more byte seals to 12,582,913, and the refusal comes before the file is replaced, as the
  // next line confirms.
  EXPECT_EQ(failureOf([&] { s.save(Bytes(largest + 1, 'a')); }), Kind::capacity);
  EXPECT_EQ(s.load(), Bytes(largest, 'a')) << "a refused save leaves the file";
}

// A keychain that fails every call, like a locked or broken store.
class FailingKeychain final : public keychain::Keychain {
 public:
  // An I/O error differs from "not found": a missing key would move the file aside, while this
  // error makes the checked load throw and leaves the file in place.
  keychain::Status copy(const keychain::ItemKey&, crypto::Bytes*) override { return keychain::status::ioError; }
  keychain::Status add(const keychain::ItemKey&, crypto::ByteView) override { return keychain::status::ioError; }
  keychain::Status update(const keychain::ItemKey&, crypto::ByteView) override { return keychain::status::ioError; }
  keychain::Status remove(const keychain::ItemKey&) override { return keychain::status::ioError; }
  std::string_view backendName() const override { return "failing"; }
};

// Follows one account through a normal run, a clock set back, a list over the limits, a broken
// keychain and an empty device id. Each block uses the file left by the one before it.
TEST_F(TerminalOutboxStorageTest, LinkOutboxAlwaysOpens) {
  const exec::WallTime t = now();
  const Bytes frame = text("terminal");
  {
    auto opened = TerminalOutboxStorage::openForLink("acct", "dev", std::nullopt, "io.tolvane.provider", keychain_, std::make_shared<exec::VirtualClock>(t));
    ASSERT_TRUE(opened.storage);
    // The outbox saves on enqueue, so the entry is on disk before the block closes.
    opened.outbox.enqueue("task", 1, frame, t);
  }
  // The wall clock stepped back an hour: the stored result is still there.
  {
    auto opened = TerminalOutboxStorage::openForLink("acct", "dev", std::nullopt, "io.tolvane.provider", keychain_, std::make_shared<exec::VirtualClock>(t - 3600s));
    ASSERT_EQ(opened.outbox.entries().size(), 1u);
    // The expiry is counted from the new clock reading: an hour back plus 300 s gives t - 3300 s,
    // so a stepped clock does not stretch an entry's life.
    EXPECT_EQ(opened.outbox.entries()[0].expiresAt, t - 3600s + 300s);
    EXPECT_FALSE(opened.problem);
  }
  // An authentic list that breaks the outbox's limits is moved aside.
  {
    auto s = storage();
    std::vector<TerminalDeliveryOutbox::Entry> tooMany;
    for (int i = 0; i < 33; ++i) tooMany.push_back({"t" + std::to_string(i), 1, t + 10s, frame});
    // Saved directly through the storage, past the outbox's own checks. The file opens and
    // decodes, so the refusal comes from the outbox constructor and openForLink does the moving.
    s.save(TerminalDeliveryOutbox::encode(tooMany));
    auto opened = TerminalOutboxStorage::openForLink("acct", "dev", std::nullopt, "io.tolvane.provider", keychain_, std::make_shared<exec::VirtualClock>(t));
    ASSERT_TRUE(opened.storage);
    EXPECT_TRUE(opened.outbox.entries().empty());
    EXPECT_TRUE(opened.storage->setAsideFileName());
    opened.outbox.enqueue("task", 2, frame, t);
    // Reads through the other storage object, which shares folder and key, so the new entry must
    // have reached the disk and the rejected list must be gone.
    EXPECT_EQ(TerminalDeliveryOutbox(s.persistence(), t).entries().size(), 1u);
  }
  // A keychain that cannot be used keeps the outbox in memory and the file as it is.
  const auto fileBefore = storage().directory()->readFile("terminal-state", TerminalOutboxStorage::kMaximumFileBytes);
  const KeychainStore failing(std::make_shared<FailingKeychain>());
  // The state file is read first and then the key lookup throws, which takes openForLink to its
  // memory-only branch.
  auto opened = TerminalOutboxStorage::openForLink("acct", "dev", std::nullopt, "io.tolvane.provider", failing, std::make_shared<exec::VirtualClock>(t));
  EXPECT_FALSE(opened.storage);
  EXPECT_TRUE(opened.problem);
  // The save closure does nothing here, so the entry can be seen in the outbox but must not change
  // the file compared below.
  opened.outbox.enqueue("task", 3, frame, t);
  EXPECT_TRUE(opened.outbox.contains("task", 3));
  EXPECT_EQ(storage().directory()->readFile("terminal-state", TerminalOutboxStorage::kMaximumFileBytes), fileBefore);
  // Storage that cannot be created at all (empty device id) also opens in memory.
  EXPECT_TRUE(TerminalOutboxStorage::openForLink("acct", "", std::nullopt, "io.tolvane.provider", keychain_, std::make_shared<exec::VirtualClock>(t)).problem);
}

TEST_F(TerminalOutboxStorageTest, OutcomesSetAsideByAKeychainChangeComeBackWithTheirKeychain) {
  // Two keychains taking turns (a session bus that comes and goes, say):
  // each holds the key of the outcomes stored while it was in use.
  const KeychainStore first(std::make_shared<keychain::FileKeychain>(dir_ / "keychain-1"));
  const KeychainStore second(std::make_shared<keychain::FileKeychain>(dir_ / "keychain-2"));
  const exec::WallTime t = now();
  // The virtual clock drives both the expiry checks and the stamp in set-aside names, so openings
  // at different seconds give different names.
  const auto open = [&](const KeychainStore& keychain, exec::WallTime at) {
    return TerminalOutboxStorage::openForLink("acct", "dev", std::nullopt, "io.tolvane.provider", keychain, std::make_shared<exec::VirtualClock>(at));
  };
  const auto held = [](const TerminalOutboxStorage::LinkOutbox& opened) {
    std::vector<std::string> ids;
    for (const auto& entry : opened.outbox.entries()) ids.push_back(entry.taskId);
    // Sorted so that the comparisons do not depend on the order in which a merge adds entries.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const auto setAsideCount = [&](const TerminalOutboxStorage::LinkOutbox& opened) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(opened.storage->directory()->url()))
      count += entry.path().filename().string().starts_with("terminal-state-unreadable-") ? 1 : 0;
    return count;
  };
  {
    auto opened = open(first, t);
    opened.outbox.enqueue("under-first", 1, text("one"), t);
  }
  {
    auto opened = open(second, t + 1s);  // the first's file cannot be opened: set aside
    EXPECT_TRUE(held(opened).empty());
    // The first save under this keychain creates its key, which is allowed because the other
    // keychain's file has already been moved out of the way.
    opened.outbox.enqueue("under-second", 1, text("two"), t + 1s);
  }
  {
    auto opened = open(first, t + 2s);  // the second's file is set aside, the first's comes back
    // The file stamped t + 1 s opens with the first key and is merged. The one stamped t + 2 s was
    // set aside by this very opening and is skipped, so one remains.
    EXPECT_EQ(held(opened), std::vector<std::string>{"under-first"});
    EXPECT_EQ(setAsideCount(opened), 1u) << "the file taken back is removed";
  }
  {
    auto opened = open(second, t + 3s);
    // The roles swap: the first keychain's state file is set aside at t + 3 s, and the file from t
    // + 2 s opens and is taken back.
    EXPECT_EQ(held(opened), std::vector<std::string>{"under-second"});
    EXPECT_EQ(setAsideCount(opened), 1u);
  }
  {
    auto opened = open(first, t + 4s);
    EXPECT_EQ(held(opened), (std::vector<std::string>{"under-first"}));
  }
  // Outcomes past their lifetime are not brought back; their file goes.
  {
    // "under-second" was enqueued at t + 1 s and lives 300 s, so it ended at t + 301 s. Its file
    // opens with no live entry left and is removed without bringing anything back.
    auto opened = open(second, t + 400s);
    EXPECT_TRUE(held(opened).empty());
    EXPECT_EQ(setAsideCount(opened), 1u) << "only the file just set aside, under the other key";
  }
}

TEST_F(TerminalOutboxStorageTest, StrayTemporaryIsRemovedAtCreation) {
  fs::path folder;
  {
    // The inner scope ends this storage's use of the folder before the stray file is planted, as
    // if a run had stopped halfway through a replacement.
    auto s = storage();
    folder = s.directory()->url();
  }
  const fs::path stray = folder / "pending-0f8fad5b-d9cb-469f-a165-70867728950e";
  std::ofstream(stray) << "x";
  // Construction alone must do the cleaning; the object is dropped at once, with no load or save.
  storage();
  EXPECT_FALSE(fs::exists(stray));
}

TEST_F(TerminalOutboxStorageTest, PurgeAccount) {
  // An account without a root folder is an ordinary case, and the purge returns early.
  EXPECT_NO_THROW(TerminalOutboxStorage::purgeAccount("never-stored", keychain_));
  auto good = storage("acct", "dev-1");
  good.save(text("[]"));
  auto stuck = storage("acct", "dev-2");
  stuck.save(text("[]"));
  // A directory in place of the state file cannot be unlinked as a file.
  fs::remove(stuck.directory()->url() / "terminal-state");
  // Makes removal of the state file fail for this one storage while the other stays normal.
  fs::create_directory(stuck.directory()->url() / "terminal-state");
  // The error surfaces only after both folders have been handled, so the checks below hold in
  // whichever order the folders are listed.
  EXPECT_THROW(TerminalOutboxStorage::purgeAccount("acct", keychain_), std::system_error);
  EXPECT_FALSE(keychain_.loadChecked(good.keyAccount()));
  EXPECT_FALSE(keychain_.loadChecked(stuck.keyAccount())) << "the key goes even when the file stays";
  EXPECT_FALSE(fs::exists(good.directory()->url() / "terminal-state"));
}

TEST_F(TerminalOutboxStorageTest, SelfTestPasses) {
  ::testing::internal::CaptureStdout();
  // Uses the fixture's file keychain and redirected data folder, so the probe never reaches the
  // user's own.
  const int status = TerminalOutboxStorage::runSelfTest(keychain_, std::make_shared<exec::VirtualClock>());
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  // The whole output is compared, so the verdict must be the only text on standard output.
  EXPECT_EQ(output, "terminal-storage: pass (real Keychain and encrypted adapter; no workloads or network)\n");
}

}  // namespace terminal_outbox_storage_test
}  // namespace tolvane
