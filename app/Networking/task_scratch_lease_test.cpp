/*
 * Exercises the directory lease on a real temporary directory and inspects the results through the
 * path, independently of the held descriptor. The fixture opens a new lease for each of its tests,
 * and its two helpers turn an expected exception into a text or an errno that can be compared.
 * Several tests change entries behind the lease's back to show that foreign files are neither put
 * in place nor deleted. The last test works without the fixture because its link must exist before
 * the lease is opened.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/Networking/task_scratch.h"
#include "platform/storage/sensitive_storage_policy.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace task_scratch_lease_test {

namespace fs = std::filesystem;
using testing::TempDir;
using ValidationError = SensitiveStoragePolicy::ValidationError;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Members are built in declaration order: root_ needs dir_, and lease_ needs root_.
class TaskScratchLeaseTest : public ::testing::Test {
 protected:
  TempDir dir_{"lease"};
  fs::path root_ = dir_ / "tasks";
  std::shared_ptr<TaskScratch::DirectoryLease> lease_ = TaskScratch::DirectoryLease::open("task/1", root_);

  // Returns an empty text when nothing is thrown; an exception of another type passes through and
  // fails the test.
  std::string validationText(const std::function<void()>& action) {
    try {
      action();
    } catch (const ValidationError& error) {
      return error.text();
    }
    return "";
  }
  // Returns 0 when nothing is thrown, so a missing refusal differs from every errno expected
  // below.
  int errnoOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::system_error& error) {
      return error.code().value();
    }
    return 0;
  }
};

TEST_F(TaskScratchLeaseTest, OpensPrivateDirectoryNamedBySafeLeaf) {
  // The slash in "task/1" becomes an underscore. The root is made canonical because the lease
  // builds its url on the validated root.
  EXPECT_EQ(lease_->url(), fs::canonical(root_) / "task_1");
  struct stat st {};
  ASSERT_EQ(::stat(lease_->url().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TaskScratchLeaseTest, CreateFileRefusesUnsafeNames) {
  // "a/b" and the accented name change under the mapping, the empty name and ".." turn into
  // "task", and "task" itself is reserved.
  for (const char* name : {"task", "a/b", "", "..", "caf\xC3\xA9"}) {
    EXPECT_EQ(validationText([&] { lease_->createFile(name); }), "the task filename is not a safe leaf") << name;
  }
  EXPECT_EQ(validationText([&] { lease_->createUniqueFile("a b"); }), "the task filename prefix is not a safe leaf");
  // 92 characters pass the prefix check, but with the hyphen and UUID the name has 129, one over
  // the limit, so the message comes from createFile.
  EXPECT_EQ(validationText([&] { lease_->createUniqueFile(std::string(92, 'p')); }),
            "the task filename is not a safe leaf");
}

// No file is needed here, since the name is checked before the directory is touched.
TEST_F(TaskScratchLeaseTest, OtherOperationsRefuseUnsafeNamesWithEinval) {
  EXPECT_EQ(errnoOf([&] { lease_->readFile("task", 10); }), EINVAL);
  EXPECT_EQ(errnoOf([&] { lease_->removeFile("a/b"); }), EINVAL);
  EXPECT_EQ(errnoOf([&] { lease_->replaceFile("", bytesOf("x")); }), EINVAL);
}

TEST_F(TaskScratchLeaseTest, CreateOverExistingFileMakesANewInode) {
  auto first = lease_->createFile("input");
  const ino_t firstInode = first->inode();
  first->close();
  auto second = lease_->createFile("input");
  EXPECT_NE(second->inode(), firstInode);
  struct stat st {};
  ASSERT_EQ(::stat(second->url().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TaskScratchLeaseTest, CreateOverDirectoryFailsWithUnlinkErrno) {
  fs::create_directory(lease_->url() / "sub");
  const int code = errnoOf([&] { lease_->createFile("sub"); });
  // Linux gives EISDIR for unlinking a directory, while POSIX names EPERM, so both are accepted.
  EXPECT_TRUE(code == EISDIR || code == EPERM) << code;
}

TEST_F(TaskScratchLeaseTest, UniqueFileNameHasPrefixAndLowercaseUuid) {
  auto file = lease_->createUniqueFile("input");
  // Six characters for "input-" and 36 for the UUID.
  ASSERT_EQ(file->leafName().size(), 6u + 36u);
  EXPECT_EQ(file->leafName().rfind("input-", 0), 0u);
  EXPECT_EQ(file->leafName(), TaskScratch::safeLeafName(file->leafName()));
  for (char c : file->leafName().substr(6)) EXPECT_TRUE(c == '-' || (std::isxdigit(c) && !std::isupper(c)));
}

TEST_F(TaskScratchLeaseTest, ReadFileCapsAndMissing) {
  lease_->replaceFile("data", bytesOf("12345"));
  EXPECT_EQ(lease_->readFile("missing", 10), std::nullopt);
  // The cap is inclusive: five bytes fit a cap of 5 and are refused at 4.
  EXPECT_EQ(lease_->readFile("data", 5), bytesOf("12345"));
  EXPECT_EQ(errnoOf([&] { lease_->readFile("data", 4); }), EFBIG);
  fs::create_symlink(lease_->url() / "data", lease_->url() / "link");
  // The target is readable and lies in the same directory, but O_NOFOLLOW refuses the link itself,
  // which readFile reports as EIO.
  EXPECT_EQ(errnoOf([&] { lease_->readFile("link", 10); }), EIO);
}

// Between writing the temporary and renaming it, its name is pointed at
// another file; the re-check before the rename refuses to put that file in place.
TEST_F(TaskScratchLeaseTest, ReplaceRefusesATemporarySwappedBeforeTheRename) {
  lease_->replaceFile("state", bytesOf("trusted"));
  using Swap = void (*)(const fs::path&);
  // Each function runs as beforeRename, after the temporary is synced and before its binding is
  // checked again.
  const Swap swaps[] = {
      [](const fs::path& temporary) {  // another file renamed over the temporary's name
        const fs::path forged = temporary.parent_path() / "forged";
        std::ofstream(forged) << "forged";
        fs::rename(forged, temporary);
      },
      [](const fs::path& temporary) {  // a link in place of the temporary
        fs::remove(temporary);
        fs::create_symlink("/etc/hostname", temporary);
      },
  };
  for (Swap swap : swaps) {
    EXPECT_EQ(validationText([&] { lease_->replaceFile("state", bytesOf("new"), swap); }),
              "the task file changed while it was open");
    // The check fails ahead of renameat, so the earlier content must still be there.
    EXPECT_EQ(lease_->readFile("state", 100), bytesOf("trusted"));
    struct stat st {};
    // lstat does not follow links, so a link moved into place would be noticed.
    ASSERT_EQ(::lstat((lease_->url() / "state").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The swapped entry has another inode, so replaceFile left it behind. Removing it here unlinks
    // the entry itself, not the target of the link.
    lease_->removeAbandonedReplacements();
  }
}

TEST_F(TaskScratchLeaseTest, RenameNeverReplaces) {
  lease_->replaceFile("a", bytesOf("1"));
  lease_->replaceFile("b", bytesOf("2"));
  // The refusal must also leave the target's content as it was, which the next line checks.
  EXPECT_EQ(errnoOf([&] { lease_->renameFile("a", "b"); }), EEXIST);
  EXPECT_EQ(lease_->readFile("b", 10), bytesOf("2"));
  EXPECT_EQ(errnoOf([&] { lease_->renameFile("missing", "c"); }), ENOENT);
  // This is refused by the name check, before the kernel sees the path.
  EXPECT_EQ(errnoOf([&] { lease_->renameFile("a", "../a"); }), EINVAL);
  lease_->renameFile("a", "c");
  EXPECT_EQ(lease_->readFile("c", 10), bytesOf("1"));
  EXPECT_EQ(lease_->readFile("a", 10), std::nullopt);
}

TEST_F(TaskScratchLeaseTest, ReplaceLeavesOnePrivateFileAndNoTemporary) {
  lease_->replaceFile("state", bytesOf("one"));
  // The second call covers replacing a file that already exists; the first had no target.
  lease_->replaceFile("state", bytesOf("two"));
  EXPECT_EQ(lease_->readFile("state", 100), bytesOf("two"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(lease_->url())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // The exact listing shows that no pending file remains and that opening a lease writes no file
  // of its own into the directory.
  EXPECT_EQ(names, (std::vector<std::string>{"state"}));
  struct stat st {};
  ASSERT_EQ(::stat((lease_->url() / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TaskScratchLeaseTest, RemoveFileOfMissingNameSucceeds) {
  // ENOENT from the unlink is tolerated, so removal can be repeated.
  EXPECT_NO_THROW(lease_->removeFile("nothing"));
}

TEST_F(TaskScratchLeaseTest, RemovesAbandonedReplacementsOnly) {
  const std::string pending = "pending-0f8fad5b-d9cb-469f-a165-70867728950e";
  std::ofstream(lease_->url() / pending) << "x";
  // Has the prefix but 12 characters in place of 44, so it must survive.
  std::ofstream(lease_->url() / "pending-keep") << "x";
  lease_->removeAbandonedReplacements();
  EXPECT_FALSE(fs::exists(lease_->url() / pending));
  EXPECT_TRUE(fs::exists(lease_->url() / "pending-keep"));
}

TEST_F(TaskScratchLeaseTest, SwappedFileIsDetectedAndLeftAlone) {
  auto file = lease_->createFile("download");
  const std::uint8_t byte = 1;
  posix::writeAll(file->handle(), {&byte, 1});
  fs::remove(file->url());
  // The open handle keeps the removed file's inode in use, so the new file is sure to get a
  // different number.
  std::ofstream(file->url()) << "foreign";
  EXPECT_EQ(validationText([&] { file->assertStillBound(); }), "the task file changed while it was open");
  EXPECT_EQ(validationText([&] { file->close(); }), "the task file changed while it was open");
  // A refused close leaves the handle open; removeIfStillBound then closes it without deleting the
  // foreign file.
  EXPECT_FALSE(file->closed());
  file->removeIfStillBound();
  EXPECT_TRUE(file->closed());
  std::ifstream in(file->url());
  std::string text;
  in >> text;
  EXPECT_EQ(text, "foreign");
}

TEST_F(TaskScratchLeaseTest, BoundFileClosesAndIsRemoved) {
  auto file = lease_->createFile("output");
  EXPECT_NO_THROW(file->assertStillBound());
  file->close();
  EXPECT_TRUE(file->closed());
  // The second close returns at once, without checking the binding through a closed handle.
  EXPECT_NO_THROW(file->close());
  // Removal after close relies on the recorded device and inode alone.
  file->removeIfStillBound();
  EXPECT_FALSE(fs::exists(file->url()));
}

TEST(TaskScratchDirectoryLeaseTest, TaskDirectoryReplacedByLinkIsRefused) {
  TempDir dir("lease");
  const fs::path root = dir / "tasks";
  fs::create_directories(root);
  fs::create_directories(dir / "elsewhere");
  // mkdirat reports EEXIST for the link, which open tolerates; the refusal comes from opening it
  // with O_NOFOLLOW.
  fs::create_directory_symlink(dir / "elsewhere", root / "victim");
  try {
    TaskScratch::DirectoryLease::open("victim", root);
    FAIL() << "expected a refusal";
  } catch (const ValidationError& error) {
    EXPECT_EQ(error.text(), "the task directory could not be opened without following links");
  }
}

}  // namespace task_scratch_lease_test
}  // namespace tolvane
