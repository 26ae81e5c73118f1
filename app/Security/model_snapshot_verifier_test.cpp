/*
 * Runs the verifier against real directories in a temporary folder. The fixture writes two files
 * and records their digests and sizes, and a descriptor is built from those records rather than
 * from the disk. A test usually takes that descriptor first, then alters the tree and compares the
 * resulting message, so the order of these two steps matters.
 */
#include "app/Security/model_snapshot_verifier.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace model_snapshot_verifier_test {

namespace fs = std::filesystem;

class ModelSnapshotVerifierTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"snapshot"};
  // Built from dir_, which must therefore stay declared above it. The extra level leaves room
  // beside the snapshot for links and files that do not belong to the tree.
  fs::path root_ = dir_ / "snap";
  std::vector<ModelSnapshotDescriptor::File> files_;

  // Writes a file and signs it in one step. The temporary stream closes at the end of its
  // statement, so the content is on disk before verify looks; files written without this helper
  // remain unsigned.
  void add(const std::string& path, const std::string& content) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary) << content;
    files_.push_back({path, crypto::sha256Hex(content), static_cast<std::int64_t>(content.size())});
  }
  ModelSnapshotDescriptor descriptor() {
    return ModelSnapshotDescriptor("F", "org/model", std::string(40, 'a'), files_,
                                   ModelSnapshotDescriptor::canonicalTreeSHA256(files_));
  }
  void SetUp() override {
    add("config.json", "{}");
    add("weights/model.safetensors", "weights");
  }
  // Catches std::exception, so a failed system call also shows up as text; "" means the tree was
  // accepted.
  std::string failure(bool hashing) {
    try {
      ModelSnapshotVerifier::verify(descriptor(), root_, hashing);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
};

TEST_F(ModelSnapshotVerifierTest, ExactTreePasses) {
  // Directories are not signed, so an empty one does not count as an extra entry.
  fs::create_directories(root_ / "empty-dir");
  EXPECT_EQ(failure(false), "");
  EXPECT_EQ(failure(true), "");
}

TEST_F(ModelSnapshotVerifierTest, RootMustBeARealDirectory) {
  const auto d = descriptor();
  // The link leads to a tree that would pass, leaving the link itself as the only ground for
  // refusal.
  fs::create_directory_symlink(root_, dir_ / "link");
  EXPECT_THROW(ModelSnapshotVerifier::verify(d, dir_ / "link", false), ModelSnapshotVerifier::VerificationError);
  try {
    ModelSnapshotVerifier::verify(d, dir_ / "absent", false);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Model snapshot tree is unsafe: missing root");
  }
}

TEST_F(ModelSnapshotVerifierTest, ExtraHiddenFileIsUnexpected) {
  const auto d = descriptor();
  std::ofstream(root_ / "weights" / ".DS_Store") << "x";
  try {
    ModelSnapshotVerifier::verify(d, root_, false);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Model snapshot tree is unsafe: unexpected file weights/.DS_Store");
  }
}

// Takes one signed file through four states in turn: replaced by a link, absent, of the wrong
// length, and of the right length with other content. Each step starts from what the previous one
// left behind.
TEST_F(ModelSnapshotVerifierTest, SymlinkMissingSizeAndContent) {
  const auto d = descriptor();
  fs::remove(root_ / "config.json");
  // Holds the signed content "{}", so following the link would find nothing wrong.
  std::ofstream(dir_ / "same.json") << "{}";
  fs::create_symlink(dir_ / "same.json", root_ / "config.json");
  EXPECT_THROW(ModelSnapshotVerifier::verify(d, root_, false), ModelSnapshotVerifier::VerificationError);
  fs::remove(root_ / "config.json");
  try {
    ModelSnapshotVerifier::verify(d, root_, false);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Model snapshot tree is unsafe: missing signed file");
  }
  // Three bytes against the signed two, which is caught without hashing.
  std::ofstream(root_ / "config.json") << "{} ";
  try {
    ModelSnapshotVerifier::verify(d, root_, false);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Model snapshot file size mismatch: config.json");
  }
  // "[]" is two bytes like "{}": the check without hashing accepts it, and only the digest tells
  // them apart.
  std::ofstream(root_ / "config.json", std::ios::trunc) << "[]";
  ModelSnapshotVerifier::verify(d, root_, false);
  try {
    ModelSnapshotVerifier::verify(d, root_, true);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Model snapshot file checksum mismatch: config.json");
  }
}

// Hashing is off and the pipe is refused by its type, so nothing opens it and the test cannot hang
// waiting for a writer.
TEST_F(ModelSnapshotVerifierTest, PipeIsUnexpected) {
  const auto d = descriptor();
  ::mkfifo((root_ / "pipe").c_str(), 0600);
  try {
    ModelSnapshotVerifier::verify(d, root_, false);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Model snapshot tree is unsafe: unexpected file pipe");
  }
}

TEST(ModelSnapshotVerifierSha256Test, EmptyAndOneChunkFiles) {
  testing::TempDir dir("sha");
  std::ofstream(dir / "empty");
  EXPECT_EQ(ModelSnapshotVerifier::sha256Hex(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Exactly kChunkBytes long: one buffer can hold it all, and a further read returning 0 has to
  // end the loop without adding data. The digest is compared with one computed in memory.
  const std::string chunk(1'048'576, 'x');
  std::ofstream(dir / "chunk", std::ios::binary) << chunk;
  EXPECT_EQ(ModelSnapshotVerifier::sha256Hex(dir / "chunk"), crypto::sha256Hex(chunk));
}

}  // namespace model_snapshot_verifier_test
}  // namespace tolvane
