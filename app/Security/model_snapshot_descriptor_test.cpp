/*
 * Checks the rules a model snapshot descriptor applies when it is built, along with its tree
 * digest, path test and URL building. Constructor cases usually take their digest from
 * canonicalTreeSHA256 first and hand it back, so that a digest mismatch does not hide the rule
 * being tested. Refusals are compared by exact message through failureDetail, where an empty
 * string means the input was accepted. The constants and exampleFiles form a valid baseline from
 * which the bad rows depart.
 */
#include "app/Security/model_snapshot_descriptor.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace model_snapshot_descriptor_test {

using File = ModelSnapshotDescriptor::File;
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Forty lower-case characters is the accepted shape: TopLevelRules expects 39, 41 and a leading
// capital to be refused.
const std::string kRevision(40, 'a');

// b.txt stands before a.txt, so a descriptor that merely kept the given order would fail the
// sorted-by-path check below.
std::vector<File> exampleFiles() { return {File{"b.txt", kAbc, 3}, File{"a.txt", kEmpty, 0}}; }

// Turns a refusal into its message and success into "". Only ContractError is caught, so an
// exception of another type escapes and fails the test instead of being compared as text.
std::string failureDetail(const std::function<void()>& action) {
  try {
    action();
  } catch (const ModelSnapshotDescriptor::ContractError& error) {
    return error.what();
  }
  return "";
}

TEST(ModelSnapshotDescriptorTest, WorkedExampleTreeDigest) {
  EXPECT_EQ(ModelSnapshotDescriptor::canonicalTreeSHA256(exampleFiles()),
            "f4f6ea160618d57817368768691e593e58e4fe7b3a4b5261dc9abdd8fa02bb7a");
  // The same two files in the other order must give the same digest, so callers need not sort
  // before asking for it.
  auto reversed = exampleFiles();
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(ModelSnapshotDescriptor::canonicalTreeSHA256(reversed),
            ModelSnapshotDescriptor::canonicalTreeSHA256(exampleFiles()));
  ModelSnapshotDescriptor descriptor("MLXWhisper", "org/model", kRevision, exampleFiles(),
                                     ModelSnapshotDescriptor::canonicalTreeSHA256(exampleFiles()));
  EXPECT_EQ(descriptor.files.front().path, "a.txt") << "stored sorted by path";
  // 3 bytes for b.txt plus 0 for a.txt.
  EXPECT_EQ(descriptor.totalBytes, 3);
}

TEST(ModelSnapshotDescriptorTest, PathsOrderByComposedForm) {
  // "e" + U+0301 composes to U+00E9, which sorts after "f" although its raw bytes sort before.
  const std::vector<File> files = {File{"e\xCC\x81.txt", kAbc, 3}, File{"f.txt", kEmpty, 0}};
  ModelSnapshotDescriptor descriptor("MLXWhisper", "org/model", kRevision, files,
                                     ModelSnapshotDescriptor::canonicalTreeSHA256(files));
  ASSERT_EQ(descriptor.files.size(), 2u);
  EXPECT_EQ(descriptor.files.front().path, "f.txt");
  // Composition serves the ordering only: the stored path must still hold the decomposed bytes it
  // was given, since a path rewritten to U+00E9 would no longer match byte for byte.
  EXPECT_EQ(descriptor.files.back().path, "e\xCC\x81.txt");
}

TEST(ModelSnapshotDescriptorTest, TopLevelRules) {
  const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(exampleFiles());
  struct Row {
    std::string framework, repo, revision, tree;
  };
  std::string upperTree = tree;
  // Digits pass through toupper unchanged; the row differs from a valid one only because this
  // digest contains letters.
  for (auto& c : upperTree) c = static_cast<char>(std::toupper(c));
  // Each row breaks one field and keeps the others valid: empty framework, repository with no
  // slash, repository with two slashes, revision of 39, of 41, revision with a capital, digest in
  // capitals. A row that broke two would not show which rule refused it.
  const Row rows[] = {{"", "org/model", kRevision, tree},         {"F", "orgmodel", kRevision, tree},
                      {"F", "org/mo/del", kRevision, tree},       {"F", "org/model", std::string(39, 'a'), tree},
                      {"F", "org/model", std::string(41, 'a'), tree}, {"F", "org/model", "A" + std::string(39, 'a'), tree},
                      {"F", "org/model", kRevision, upperTree}};
  for (const auto& row : rows) {
    EXPECT_EQ(failureDetail([&] { ModelSnapshotDescriptor(row.framework, row.repo, row.revision, exampleFiles(), row.tree); }),
              "Malformed model snapshot: top-level fields");
  }
  // An empty file list counts as a top-level fault. The digest passed here belongs to the example
  // files, yet the expected message is not the mismatch one, so the empty list has to be noticed
  // first.
  EXPECT_EQ(failureDetail([&] { ModelSnapshotDescriptor("F", "org/model", kRevision, {}, tree); }),
            "Malformed model snapshot: top-level fields");
}

TEST(ModelSnapshotDescriptorTest, FileRules) {
  auto build = [](std::vector<File> files) {
    // Taken before the list is moved into the constructor below; afterwards `files` would no
    // longer hold the entries to digest.
    const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
    ModelSnapshotDescriptor("F", "org/model", kRevision, std::move(files), tree);
  };
  // The size limit is 64 GiB inclusive: 64 * 1024^3 = 68,719,476,736 is accepted two lines down,
  // and one byte more is refused here.
  EXPECT_EQ(failureDetail([&] { build({File{"big", kEmpty, 68'719'476'737LL}}); }), "Malformed model snapshot: file big");
  EXPECT_EQ(failureDetail([&] { build({File{"neg", kEmpty, -1}}); }), "Malformed model snapshot: file neg");
  EXPECT_EQ(failureDetail([&] { build({File{"max", kEmpty, 68'719'476'736LL}}); }), "");
  // A repeated path is refused even when digest and size differ, because one path can describe
  // only one file.
  EXPECT_EQ(failureDetail([&] { build({File{"x", kEmpty, 0}, File{"x", kAbc, 3}}); }),
            "Malformed model snapshot: file x");
  // A direct URL and a source repository exclude each other, and this clash has its own message
  // ending in "source URL".
  File both{"LICENSE", kEmpty, 0};
  both.sourceURL = "https://downloads.tolvane.net/model-licenses/apache-2.0";
  both.sourceRepo = "org/other";
  EXPECT_EQ(failureDetail([&] { build({both}); }), "Malformed model snapshot: file LICENSE source URL");
  // Repository and revision without the third source field, the path, are refused: a partly filled
  // source is not completed from the descriptor.
  File partial{"w", kEmpty, 0};
  partial.sourceRepo = "org/other";
  partial.sourceRevision = kRevision;
  EXPECT_EQ(failureDetail([&] { build({partial}); }), "Malformed model snapshot: file w");
  File licence{"LICENSE", kEmpty, 0};
  licence.sourceURL = "https://downloads.tolvane.net/model-licenses/apache-2.0";
  EXPECT_EQ(failureDetail([&] { build({licence}); }), "");
}

TEST(ModelSnapshotDescriptorTest, WrongTreeDigestNamesNeither) {
  try {
    // The digest has the right length and characters, so it passes the top-level check and fails
    // only on comparison. The message then leaves out both digests, and actual() carries the
    // computed one.
    ModelSnapshotDescriptor("F", "org/model", kRevision, exampleFiles(), std::string(64, '0'));
    FAIL();
  } catch (const ModelSnapshotDescriptor::ContractError& error) {
    EXPECT_EQ(error.kind(), ModelSnapshotDescriptor::ContractError::Kind::treeMismatch);
    EXPECT_STREQ(error.what(), "Model snapshot tree digest is invalid");
    EXPECT_EQ(error.actual(), ModelSnapshotDescriptor::canonicalTreeSHA256(exampleFiles()));
  }
}

TEST(ModelSnapshotDescriptorTest, SafeRelativePaths) {
  for (const char* path : {"config.json", "tokenizer/vocab.json"}) {
    EXPECT_TRUE(ModelSnapshotDescriptor::isSafeRelativePath(path)) << path;
  }
  // The explicit length 3 keeps the bytes after the NUL; built from the literal alone, the string
  // would stop at "a", which is an acceptable path. The length limit is 1024 inclusive, hence 1025
  // here and 1024 in the last check.
  for (const std::string& path : {std::string("/config.json"), std::string("a/../b"), std::string("a/./b"),
                                  std::string("a//b"), std::string("a/"), std::string(".."), std::string("a\\b"),
                                  std::string("a\0b", 3), std::string(1025, 'a'), std::string()}) {
    EXPECT_FALSE(ModelSnapshotDescriptor::isSafeRelativePath(path)) << path;
  }
  EXPECT_TRUE(ModelSnapshotDescriptor::isSafeRelativePath(std::string(1024, 'a')));
}

TEST(ModelSnapshotDescriptorTest, LicenceUrls) {
  const std::string host = "downloads.tolvane.net";
  EXPECT_TRUE(ModelSnapshotDescriptor::isLicenceURL("https://downloads.tolvane.net/model-licenses/mit", host));
  // One departure per URL: a name of 129 characters, an explicit port even though 443 is the https
  // default, a query, a trailing slash, and plain http.
  for (const std::string& url : {"https://downloads.tolvane.net/model-licenses/" + std::string(129, 'a'),
                                 std::string("https://downloads.tolvane.net:443/model-licenses/mit"),
                                 std::string("https://downloads.tolvane.net/model-licenses/mit?x=1"),
                                 std::string("https://downloads.tolvane.net/model-licenses/mit/"),
                                 std::string("http://downloads.tolvane.net/model-licenses/mit")}) {
    EXPECT_FALSE(ModelSnapshotDescriptor::isLicenceURL(url, host)) << url;
  }
}

TEST(ModelSnapshotDescriptorTest, SourceURLs) {
  const std::string other(40, 'c');
  std::vector<File> files{File{"weights/model 1.safetensors", kAbc, 3},
                          File{"LICENSE", kEmpty, 0, std::nullopt, std::nullopt, std::nullopt,
                               "https://downloads.tolvane.net/model-licenses/apache-2.0"},
                          File{"tokenizer.json", kAbc, 3, "base/tok", other, "a/é ü+x.json"}};
  ModelSnapshotDescriptor descriptor("MLXLLM", "org/model", kRevision, files,
                                     ModelSnapshotDescriptor::canonicalTreeSHA256(files));
  // The space becomes %20 while the slash stays a separator, so the path is encoded segment by
  // segment.
  EXPECT_EQ(std::string(descriptor.sourceURL(files[0]).buffer()),
            "https://huggingface.co/org/model/resolve/" + kRevision + "/weights/model%201.safetensors");
  EXPECT_EQ(std::string(descriptor.sourceURL(files[1]).buffer()), "https://downloads.tolvane.net/model-licenses/apache-2.0");
  // The file's own source repository, revision and path; characters beyond ASCII are sent as UTF-8 bytes.
  EXPECT_EQ(std::string(descriptor.sourceURL(files[2]).buffer()),
            "https://huggingface.co/base/tok/resolve/" + other + "/a/%C3%A9%20%C3%BC%2Bx.json");
  // Each entry keeps a known path but changes one other thing: size 4 for 3, no licence URL,
  // another source path. sourceURL must therefore match the whole record, not look it up by path
  // alone.
  for (File changed : {File{"weights/model 1.safetensors", kAbc, 4}, File{"LICENSE", kEmpty, 0},
                       File{"tokenizer.json", kAbc, 3, "base/tok", other, "a/other.json"}}) {
    EXPECT_EQ(failureDetail([&] { descriptor.sourceURL(changed); }), "Malformed model snapshot: unknown file");
  }
}

}  // namespace model_snapshot_descriptor_test
}  // namespace tolvane
