/*
 * Plays several starts of the app against one temporary folder and an in-memory service, and
 * checks which store each start picks and what it records. Each call of run() opens the backend
 * anew, while the record, the file store and `service_` carry over between calls, as disk and
 * keyring would. The flags of `service_` must be set before run(), because the choice is made
 * inside that call. The file store is a real FileKeychain, so the presence of its folder shows
 * whether it was used.
 */
#include "platform/keychain/recorded_backend.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "platform/keychain/file_keychain.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::keychain {
namespace {

namespace fs = std::filesystem;
using tolvane::testing::TempDir;

// A Secret Service stand-in kept in memory: it outlives each "run" so items
// stored in one run are there in the next, like the real service.
struct FakeService {
  std::map<std::string, crypto::Bytes> items;
  bool offered = true;
  bool locked = false;
  bool defaultCollection = true;  // false: nothing can be stored
};

class FakeServiceKeychain final : public Keychain {
 public:
  explicit FakeServiceKeychain(FakeService& service) : service_(service) {}
  Status copy(const ItemKey& key, crypto::Bytes* data) override {
    if (service_.locked) return status::interactionNotAllowed;
    auto it = service_.items.find(key.account);
    if (it == service_.items.end()) return status::itemNotFound;
    if (data) *data = it->second;
    return status::success;
  }
  Status add(const ItemKey& key, crypto::ByteView data) override {
    if (service_.locked) return status::interactionNotAllowed;
    // Only add checks for the default collection. Reading goes on without it, which lets a test
    // keep old items readable after the flag is cleared.
    if (!service_.defaultCollection) return status::notAvailable;
    return service_.items.emplace(key.account, crypto::Bytes(data.begin(), data.end())).second ? status::success
                                                                                               : status::duplicateItem;
  }
  Status update(const ItemKey& key, crypto::ByteView data) override {
    if (service_.locked) return status::interactionNotAllowed;
    service_.items[key.account] = crypto::Bytes(data.begin(), data.end());
    return status::success;
  }
  Status remove(const ItemKey& key) override {
    if (service_.locked) return status::interactionNotAllowed;
    return service_.items.erase(key.account) ? status::success : status::itemNotFound;
  }
  std::string_view backendName() const override { return "secret-service"; }

 private:
  // A reference, so each keychain made by run() sees the same items and follows a flag changed
  // after it was opened.
  FakeService& service_;
};

class RecordedBackendTest : public ::testing::Test {
 protected:
  TempDir dir_{"keychain-backend"};
  FakeService service_;
  const ItemKey session_{"io.tolvane.provider", "user_session"};
  const crypto::Bytes secret_ = crypto::toBytes("token");

  // One run of the app: the backend is chosen afresh, as at process start.
  std::shared_ptr<Keychain> run() {
    // The fields go by position: record file, file store folder, connectSecretService,
    // canHoldItems. The record lies beside the store's folder and not in it, as an entry inside
    // would make holdsItems count the store as in use.
    return openRecordedKeychain({dir_ / "data" / "keychain-backend", dir_ / "data" / "keychain",
                                 [this]() -> std::unique_ptr<Keychain> {
                                   if (!service_.offered) return nullptr;
                                   return std::make_unique<FakeServiceKeychain>(service_);
                                 },
                                 [this](Keychain&) { return service_.defaultCollection || !service_.items.empty(); }});
  }
  std::string record() {
    std::ifstream in(dir_ / "data" / "keychain-backend");
    std::string text;
    std::getline(in, text);
    return text;
  }
};

TEST_F(RecordedBackendTest, SecretServiceStaysTheStoreWhenItIsGoneForARun) {
  ASSERT_EQ(run()->add(session_, secret_), status::success);
  EXPECT_EQ(record(), "secret-service");

  // The record now names the service, so an absent one gives the unavailable keychain under that
  // same name, and no FileKeychain is constructed.
  service_.offered = false;
  auto withoutService = run();
  EXPECT_EQ(withoutService->backendName(), "secret-service");
  crypto::Bytes data;
  EXPECT_EQ(withoutService->copy(session_, &data), status::notAvailable) << "reported, not an empty file store";
  EXPECT_EQ(withoutService->add(session_, secret_), status::notAvailable);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "keychain")) << "nothing was written to the file store";

  service_.offered = true;
  EXPECT_EQ(run()->copy(session_, &data), status::success);
  EXPECT_EQ(data, secret_);
}

TEST_F(RecordedBackendTest, FileStoreStaysTheStoreWhenASecretServiceAppears) {
  service_.offered = false;
  ASSERT_EQ(run()->add(session_, secret_), status::success);
  EXPECT_EQ(record(), "file");

  service_.offered = true;
  // The record "file" is matched before connectSecretService is called, so the service now on
  // offer is not asked.
  auto later = run();
  EXPECT_EQ(later->backendName(), "file");
  crypto::Bytes data;
  EXPECT_EQ(later->copy(session_, &data), status::success);
  EXPECT_EQ(data, secret_);
  EXPECT_TRUE(service_.items.empty());
}

TEST_F(RecordedBackendTest, UnrecordedFileStoreWithItemsIsKept) {
  // Writes the item without run(), so there is a used folder and no record. The service is offered
  // by default, so only the folder's content can make the choice fall on "file".
  FileKeychain(dir_ / "data" / "keychain").add(session_, secret_);
  auto chosen = run();
  EXPECT_EQ(chosen->backendName(), "file");
  EXPECT_EQ(record(), "file");
  EXPECT_EQ(chosen->copy(session_, nullptr), status::success);
}

TEST_F(RecordedBackendTest, LockedSecretServiceIsReportedNotReplaced) {
  service_.locked = true;
  // The fake has a default collection even while locked, so canHoldItems is true and the choice
  // needs no unlocking.
  auto chosen = run();
  EXPECT_EQ(chosen->backendName(), "secret-service");
  EXPECT_EQ(record(), "secret-service");
  EXPECT_EQ(chosen->add(session_, secret_), status::interactionNotAllowed);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "keychain"));
  service_.locked = false;
  // This is the same keychain object as before the unlock: the wrapper passes each call on and
  // keeps no earlier status.
  EXPECT_EQ(chosen->add(session_, secret_), status::success) << "usable once unlocked";
}

TEST_F(RecordedBackendTest, ASecretServiceThatCannotStoreGivesWayToTheFileStore) {
  // Unrecorded, or recorded by an earlier version that never stored
  // anything there: either way the session goes to the file store and
  // stays there once the service can store again.
  for (const bool recordedBefore : {false, true}) {
    SCOPED_TRACE(recordedBefore ? "recorded secret-service" : "unrecorded");
    // The first pass ends with a recorded file store in use and defaultCollection true. Both are
    // reset so that the second pass depends only on the record it writes itself.
    fs::remove_all(dir_ / "data");
    service_ = FakeService{};
    service_.defaultCollection = false;
    if (recordedBefore) {
      fs::create_directories(dir_ / "data");
      // The temporary stream closes at the end of the statement, so the text is in the file before
      // run() reads it.
      std::ofstream(dir_ / "data" / "keychain-backend") << "secret-service\n";
    }
    auto chosen = run();
    EXPECT_EQ(chosen->backendName(), "file");
    EXPECT_EQ(record(), "file");
    ASSERT_EQ(chosen->add(session_, secret_), status::success);
    service_.defaultCollection = true;
    crypto::Bytes data;
    EXPECT_EQ(run()->copy(session_, &data), status::success) << "the next start reads the file store";
    EXPECT_EQ(data, secret_);
  }
}

TEST_F(RecordedBackendTest, ASecretServiceHoldingOurItemsStaysEvenWithoutADefaultCollection) {
  ASSERT_EQ(run()->add(session_, secret_), status::success);
  // canHoldItems now answers true through the stored item alone.
  service_.defaultCollection = false;  // the items are still there to read
  auto later = run();
  EXPECT_EQ(later->backendName(), "secret-service");
  EXPECT_EQ(record(), "secret-service");
  EXPECT_EQ(later->copy(session_, nullptr), status::success);
}

TEST_F(RecordedBackendTest, UnknownRecordFailsClosed) {
  fs::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "keychain-backend") << "floppy\n";
  // With the newline stripped, "floppy" matches neither name. That path returns before writeRecord
  // is reached, so the record stays as it was.
  auto chosen = run();
  EXPECT_EQ(chosen->copy(session_, nullptr), status::notAvailable);
  EXPECT_EQ(record(), "floppy") << "the record is left for the owner to look at";
}

}  // namespace
}  // namespace tolvane::keychain
