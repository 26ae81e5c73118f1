/*
 * Follows the owner's saved grants from choice to use: a chosen path is checked and written to the
 * settings, and a lease is later made from what was saved. The fixture gives each test its own
 * settings file, bundle and task directory. Tests alter either the settings or the tree between
 * the two steps and check which refusal results. The bundle has to be chosen before the directory,
 * and a refused or cancelled choice must leave both the grants and the generation alone.
 */
#include "app/Execution/tool_guest_storage_authorization.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include <gtest/gtest.h>

#include "app/Execution/tool_guest_clone_storage.h"
#include "app/Execution/tool_guest_test_bundle.h"
#include "platform/json/strict_json.h"
#include "platform/posix/uuid.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace tool_guest_storage_authorization_test {

namespace fs = std::filesystem;
using Kind = ToolGuestAuthorizationError::Kind;
using Place = ToolGuestAuthorizationError::Place;

// The member order matters, since members are constructed from top to bottom: the temporary
// directory must exist before the places are built in it, the paths are copied from those places,
// and the selection keeps a reference to the settings declared just before it.
class ToolGuestStorageAuthorizationTest : public ::testing::Test {
 protected:
  // Goes through the saved grant on each call, so a change to the settings or the tree shows up in
  // the next lease.
  std::shared_ptr<ToolGuestAccessLease> bundleLease() {
    return ToolGuestStorageAuthorization::makeTransferLease(selection_, testing::cloneCapableVolume);
  }
  // The bundle goes first because choosing a directory is refused while no bundle is saved. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  void chooseBoth() {
    ASSERT_EQ(ToolGuestStorageAuthorization::chooseBundle(selection_, bundle_, testing::cloneCapableVolume),
              "Guest.bundle");
    ASSERT_EQ(ToolGuestCloneStorageAuthorization::chooseDirectory(selection_, tasks_, testing::cloneCapableVolume),
              "tasks");
  }

  testing::TempDir dir_{"tool-storage-grants"};
  testing::TestPlaces places_{dir_.path()};
  fs::path bundle_ = places_.bundle;
  fs::path tasks_ = places_.tasks;
  defaults::Defaults settings_{dir_ / "defaults.json"};
  ToolGuestStorageSelection selection_{settings_};
};

TEST_F(ToolGuestStorageAuthorizationTest, EveryChangeWritesANewGeneration) {
  EXPECT_EQ(selection_.generation(), "");
  std::set<std::string> seen;
  // A generation is 36 characters, the length of a UUID's text form (32 hex digits and 4 hyphens).
  // Parsing it and printing it in upper case must give the same text, and the set rejects a value
  // that an earlier change already produced.
  const auto next = [&] {
    const auto generation = selection_.generation();
    EXPECT_EQ(generation.size(), 36u);
    EXPECT_EQ(generation, Uuid::parse(generation).uppercase());
    EXPECT_TRUE(seen.insert(generation).second) << generation;
  };
  selection_.store({1, 2}, ToolGuestStorageSelection::kBundleKey);
  next();
  selection_.store({1, 2}, ToolGuestStorageSelection::kBundleKey);  // the same choice again
  next();
  selection_.store({3}, ToolGuestStorageSelection::kDirectoryKey);
  next();
  // Removing a grant is a change too, so a request in flight can notice it just as it notices a
  // store.
  selection_.remove(ToolGuestStorageSelection::kDirectoryKey);
  next();
  EXPECT_TRUE(selection_.bookmark(ToolGuestStorageSelection::kBundleKey));
  EXPECT_FALSE(selection_.bookmark(ToolGuestStorageSelection::kDirectoryKey));
  // Only the bundle grant is left at this point, so the check after the reset shows that the reset
  // really dropped it.
  selection_.resetAuthorizations();
  next();
  EXPECT_FALSE(selection_.bookmark(ToolGuestStorageSelection::kBundleKey));
}

TEST_F(ToolGuestStorageAuthorizationTest, TheRefusalsCarryThePlacesSentences) {
  const struct {
    Place place;
    Kind kind;
    const char* text;
  } cases[] = {
      {Place::bundle, Kind::missing, "Choose the provisioned Tool Executor VM bundle first."},
      {Place::bundle, Kind::oversized, "The saved VM authorization is malformed."},
      {Place::bundle, Kind::accessDenied, "The system did not grant access to the selected VM bundle."},
      {Place::bundle, Kind::stale, "The VM bundle moved or changed. Choose it again."},
      {Place::directory, Kind::missing, "Choose the dedicated Tool Executor task directory first."},
      {Place::directory, Kind::oversized, "The saved task-directory authorization is malformed."},
      {Place::directory, Kind::accessDenied, "The system did not grant write access to the selected task directory."},
      {Place::directory, Kind::stale, "The task directory moved or changed. Choose it again."},
  };
  // The code depends on the kind alone: stale is 3 for the bundle and for the directory, so a
  // caller needs place() or the sentence to tell them apart.
  for (const auto& c : cases) {
    const ToolGuestAuthorizationError error(c.place, c.kind);
    EXPECT_EQ(std::string(error.what()), c.text);
    EXPECT_EQ(error.code(), static_cast<int>(c.kind));
  }
}

TEST_F(ToolGuestStorageAuthorizationTest, ChosenPlacesBecomeLeasesOfTheSameObjects) {
  chooseBoth();
  const auto base = bundleLease();
  EXPECT_EQ(base->name(), "Guest.bundle");
  const auto directory =
      ToolGuestCloneStorageAuthorization::makeTransferLease(selection_, *base, testing::cloneCapableVolume);
  EXPECT_EQ(directory->name(), "tasks");
  const auto sent = directory->transferredBookmark();
  // Comparing inodes shows that the descriptor handed out refers to the chosen directory itself,
  // not merely to one with the same name.
  EXPECT_EQ(identityAt(sent.get(), "")->inode, identityAt(AT_FDCWD, tasks_.c_str())->inode);
  // Stopping twice ends the access once; nothing is handed out afterwards.
  directory->stop();
  directory->stop();
  EXPECT_FALSE(directory->active());
  EXPECT_LT(directory->transferredBookmark().get(), 0);
  // Each lease holds its own descriptor, so ending the directory's access must leave the bundle's
  // open.
  EXPECT_TRUE(base->active());
}

TEST_F(ToolGuestStorageAuthorizationTest, MissingOversizedAndStaleGrants) {
  // Gives the refusal's number, or -1 when a lease was granted. Other exception types pass
  // through, which is why the malformed and the vanished bundle are checked with EXPECT_THROW
  // instead.
  const auto kindOf = [&] {
    try {
      bundleLease();
    } catch (const ToolGuestAuthorizationError& error) {
      EXPECT_EQ(error.place(), Place::bundle);
      return static_cast<int>(error.kind());
    }
    return -1;
  };
  EXPECT_EQ(kindOf(), static_cast<int>(Kind::missing));
  // Too large is refused before any resolution; the limit itself is resolved
  // (and these bytes are no saved place).
  selection_.store(defaults::Bytes(ToolGuestStorageSelection::kMaxBookmarkBytes + 1, 'x'),
                   ToolGuestStorageSelection::kBundleKey);
  EXPECT_EQ(kindOf(), static_cast<int>(Kind::oversized));
  selection_.store(defaults::Bytes(ToolGuestStorageSelection::kMaxBookmarkBytes, 'x'),
                   ToolGuestStorageSelection::kBundleKey);
  // With exactly 1,048,576 bytes the size check passes and parsing fails, so the error is a
  // JsonError; one byte more was refused as oversized above.
  EXPECT_THROW(bundleLease(), json::JsonError);

  // Choosing again overwrites the unreadable bytes with a real grant.
  chooseBoth();
  const auto saved = selection_.bookmark(ToolGuestStorageSelection::kBundleKey);
  // Replaced by another bundle under the same path: stale, and the saved
  // grant stays as it was.
  fs::rename(bundle_, dir_ / "Moved.bundle");
  // The first bundle still exists under its new name, so the new directory cannot be given the
  // same inode number and is certain to be a different object.
  testing::makeTestBundle(bundle_);
  EXPECT_EQ(kindOf(), static_cast<int>(Kind::stale));
  EXPECT_EQ(selection_.bookmark(ToolGuestStorageSelection::kBundleKey), saved);
  // Gone altogether: the resolution's own error.
  fs::remove_all(bundle_);
  EXPECT_THROW(bundleLease(), std::system_error);
}

TEST_F(ToolGuestStorageAuthorizationTest, ABundleThatCannotBeEnteredIsNotGranted) {
  // The permission bits set below do not stop root, so no refusal could be observed.
  if (::geteuid() == 0) GTEST_SKIP() << "root enters every directory";
  // The choice is made while the bundle can still be entered. Mode 0600 then takes away the
  // owner's search permission, and 0700 is put back at the end because the files inside could not
  // be deleted without it.
  chooseBoth();
  ::chmod(bundle_.c_str(), 0600);
  try {
    bundleLease();
    FAIL();
  } catch (const ToolGuestAuthorizationError& error) {
    EXPECT_EQ(error.kind(), Kind::accessDenied);
  }
  ::chmod(bundle_.c_str(), 0700);
}

TEST_F(ToolGuestStorageAuthorizationTest, TheDirectoryIsChosenOnlyBesideAUsableBundle) {
  try {
    ToolGuestCloneStorageAuthorization::chooseDirectory(selection_, tasks_, testing::cloneCapableVolume);
    FAIL();
  } catch (const ToolGuestAuthorizationError& error) {
    // The refusal names the bundle although a directory was being chosen, so the owner is sent to
    // the step that is missing.
    EXPECT_EQ(error.place(), Place::bundle);
    EXPECT_EQ(error.kind(), Kind::missing);
  }
  ASSERT_TRUE(ToolGuestStorageAuthorization::chooseBundle(selection_, bundle_, testing::cloneCapableVolume));
  // Cancelling stores nothing and keeps the generation.
  const auto generation = selection_.generation();
  EXPECT_EQ(ToolGuestStorageAuthorization::chooseBundle(selection_, std::nullopt, testing::cloneCapableVolume),
            std::nullopt);
  EXPECT_EQ(ToolGuestCloneStorageAuthorization::chooseDirectory(selection_, std::nullopt, testing::cloneCapableVolume),
            std::nullopt);
  EXPECT_EQ(selection_.generation(), generation);
  EXPECT_FALSE(selection_.bookmark(ToolGuestStorageSelection::kDirectoryKey));
  // A new choice must be empty; a saved one may hold managed leftovers.
  const auto leftover = ".tv-tool-clone-v1-" + std::string(32, 'a') + ".partial";
  fs::create_directory(tasks_ / leftover);
  try {
    ToolGuestCloneStorageAuthorization::chooseDirectory(selection_, tasks_, testing::cloneCapableVolume);
    FAIL();
  } catch (const ToolGuestStorageError& error) {
    EXPECT_EQ(error.detail(), "choose a dedicated empty directory");
  }
  // The refused directory was never stored, so the generation is still the one read before the
  // cancelled choices.
  EXPECT_EQ(selection_.generation(), generation);
  fs::remove(tasks_ / leftover);
  ASSERT_TRUE(ToolGuestCloneStorageAuthorization::chooseDirectory(selection_, tasks_, testing::cloneCapableVolume));
  // The same entry that blocked the choice is put back after the grant was saved; neither it nor
  // the changed directory may make the grant stale.
  fs::create_directory(tasks_ / leftover);
  // The temporary bundle lease lives until the end of the full expression, so the base access is
  // still held while the directory lease is made.
  EXPECT_NO_THROW(
      ToolGuestCloneStorageAuthorization::makeTransferLease(selection_, *bundleLease(), testing::cloneCapableVolume));
}

}  // namespace tool_guest_storage_authorization_test
}  // namespace tolvane
