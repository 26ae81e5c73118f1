/*
 * Pins which URLs and repository requests the policy accepts, and where downloads are tried first.
 * The URL table runs each address through validate() and compares the refusal text, with an empty
 * string standing for acceptance. The repository test does the same by error kind, changing one
 * argument at a time from a request that passes. The last test builds a small descriptor and reads
 * back the order of its download sources.
 */
#include "app/Models/model_artifact_network_policy.h"

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"

namespace tolvane {
namespace model_artifact_network_policy_test {

using ModelArtifactNetworkPolicy::PolicyError;
using Kind = PolicyError::Kind;

// Forty lower-case hex digits, the full commit form the accepted paths carry. Tests shorten it or
// put "main" in its place to get a refusal.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
// Has the shape of a SHA-256 digest, 64 lower-case hex digits, which is enough here because no
// file content is checked against it.
const std::string kDigest(64, 'd');

// Turns the outcome into text so that one table can hold both answers. Only PolicyError is caught;
// an exception of another type escapes and fails the test.
std::string refusal(const std::string& url) {
  try {
    ModelArtifactNetworkPolicy::validate(url);
  } catch (const PolicyError& error) {
    return error.what();
  }
  return "";
}

// Neighbouring rows mostly differ in one respect, so a failure points at a single rule. Port 443
// may be written out for the hub but not for the download host, and a licence name passes at 128
// characters and fails at 129. The resolve-cache path passes on huggingface.co and is refused on
// hf.co, while the tree path passes on both.
TEST(ModelArtifactNetworkPolicyTest, URLTable) {
  const std::string hub = "https://huggingface.co/";
  const std::string licences = "https://downloads.tolvane.net/model-licenses/";
  struct Case {
    std::string url;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"http://huggingface.co/org/m/resolve/" + kCommit + "/config.json", "Network scheme 'http' is not allowed"},
      {"wss://huggingface.co/x", "Network scheme 'wss' is not allowed"},
      {"HTTPS://huggingface.co/org/m/resolve/" + kCommit + "/config.json", ""},
      {"https://user@huggingface.co/org/m/resolve/" + kCommit + "/config.json", "Network URL user info is not allowed"},
      {"https://:pw@huggingface.co/org/m/resolve/" + kCommit + "/c", "Network URL user info is not allowed"},
      {"https://huggingface.co:8443/org/m/resolve/" + kCommit + "/c", "Network port '8443' is not allowed"},
      {"https://huggingface.co:443/org/m/resolve/" + kCommit + "/c", ""},
      // Maker API host.
      {"https://api.tolvane.net/v1/model-artifacts/" + kDigest, ""},
      {"https://api.tolvane.net/v1/model-artifacts/" + kDigest + "?x=1", "Hugging Face URL is not a model API or artifact path"},
      {"https://api.tolvane.net/v1/model-artifacts/" + kDigest + "#f", "Hugging Face URL is not a model API or artifact path"},
      {"https://api.tolvane.net/v1/model-artifacts/" + kDigest + "/x", "Hugging Face URL is not a model API or artifact path"},
      {"https://api.tolvane.net/v1/model-artifacts/a%2Fb", "Hugging Face URL is not a model API or artifact path"},
      // Maker download host.
      {licences + std::string(128, 'a'), ""},
      {licences + std::string(129, 'a'), "Hugging Face URL is not a model API or artifact path"},
      {"https://downloads.tolvane.net:443/model-licenses/mit", "Hugging Face URL is not a model API or artifact path"},
      {licences + "mit?v=1", "Hugging Face URL is not a model API or artifact path"},
      // Hub paths.
      {hub + "org/m/resolve/" + kCommit + "/config.json", ""},
      {hub + "org/m/raw/" + kCommit + "/sub/config.json", ""},
      {hub + "org/m/resolve/main/config.json", "Hugging Face URL is not a model API or artifact path"},
      {hub + "org/m/blob/" + kCommit + "/config.json", "Hugging Face URL is not a model API or artifact path"},
      {hub + "org/m/resolve/" + kCommit + "/../config.json", "Hugging Face URL is not a model API or artifact path"},
      {hub + "org/m/resolve/" + kCommit + "//config.json", "Hugging Face URL is not a model API or artifact path"},
      {hub + "api/models/org/m/tree/" + kCommit, ""},
      {"https://hf.co/api/models/org/m/tree/" + kCommit, ""},
      {hub + "api/models/org/m/tree/" + kCommit + "/more", "Hugging Face URL is not a model API or artifact path"},
      {hub + "api/resolve-cache/models/org/m/" + kCommit + "/config.json", ""},
      {"https://hf.co/api/resolve-cache/models/org/m/" + kCommit + "/config.json",
       "Hugging Face URL is not a model API or artifact path"},
      // Delivery hosts.
      {"https://cdn-lfs.hf.co/anything?sig=1", ""},
      {"https://cdn-lfs-us-1.hf.co/x", ""},
      {"https://cas-bridge.xethub.hf.co/x", ""},
      {"https://us-east-1.eu.cas.hf.co/x", ""},
      {"https://us_east.eu.cas.hf.co/x", "Network host 'us_east.eu.cas.hf.co' is not allowed"},
      {"https://evil.huggingface.co/x", "Network host 'evil.huggingface.co' is not allowed"},
      {"https://evilhuggingface.co/x", "Network host 'evilhuggingface.co' is not allowed"},
      {"https://example.com/x", "Network host 'example.com' is not allowed"},
  };
  // EXPECT lets the loop go on after a mismatch, and the printed URL tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.url), c.refusal) << c.url;
}

TEST(ModelArtifactNetworkPolicyTest, RepositoryRequests) {
  // Gives the kind of the refusal, or nullopt when the request is accepted. Both returns spell out
  // std::optional<Kind> because a lambda without a declared return type needs them to agree.
  auto kindOf = [](const std::string& repo, const std::string& revision, const std::vector<std::string>& patterns) {
    try {
      ModelArtifactNetworkPolicy::validateModelRepository(repo, revision, patterns);
    } catch (const PolicyError& error) {
      return std::optional<Kind>(error.kind());
    }
    return std::optional<Kind>();
  };
  EXPECT_EQ(kindOf("org/m", kCommit, {"*.json"}), std::nullopt);
  EXPECT_EQ(kindOf("org/m/x", kCommit, {"*.json"}), Kind::invalidModelRepository);
  // Dropping the first character leaves 39 digits, one short of a full commit.
  EXPECT_EQ(kindOf("org/m", kCommit.substr(1), {"*.json"}), Kind::invalidModelRevision);
  EXPECT_EQ(kindOf("org/m", "main", {"*.json"}), Kind::invalidModelRevision);
  EXPECT_EQ(kindOf("org/m", kCommit, {}), Kind::invalidModelPath);
  // 33 patterns are one too many; the next check shows that 32 still pass. An empty list, just
  // above, is refused with the same kind.
  EXPECT_EQ(kindOf("org/m", kCommit, std::vector<std::string>(33, "*.json")), Kind::invalidModelPath);
  EXPECT_EQ(kindOf("org/m", kCommit, std::vector<std::string>(32, "*.json")), std::nullopt);
  // Each of these is sent as the only pattern, so the count is in range and the refusal must come
  // from the text: empty, 257 characters long, holding a slash or backslash, or starting with two
  // dots.
  for (const std::string& bad : {std::string(), std::string(257, 'a'), std::string("a/b"), std::string("..x"),
                                 std::string("a\\b")}) {
    EXPECT_EQ(kindOf("org/m", kCommit, {bad}), Kind::invalidModelPath) << bad;
  }
}

TEST(ModelArtifactNetworkPolicyTest, MirrorComesFirstOnlyForFilesWithoutTheirOwnSource) {
  const std::string sha = crypto::sha256Hex(std::string("abc"));
  // The URL is a temporary, so its buffer is copied into a string before the statement ends.
  EXPECT_EQ(std::string(ModelArtifactNetworkPolicy::mirrorURL(sha)->buffer()),
            "https://api.tolvane.net/v1/model-artifacts/" + sha);
  // Right length and still hex, but upper case, which yields no URL instead of an exception.
  EXPECT_EQ(ModelArtifactNetworkPolicy::mirrorURL(std::string(64, 'D')), std::nullopt);
  // Both entries share digest and size, the three bytes of "abc". What decides the mirror is the
  // last field, the fixed source URL that only LICENSE has.
  std::vector<ModelSnapshotDescriptor::File> files{
      {"config.json", sha, 3},
      {"LICENSE", sha, 3, std::nullopt, std::nullopt, std::nullopt, "https://downloads.tolvane.net/model-licenses/mit"}};
  ModelSnapshotDescriptor descriptor("MLXLLM", "org/m", kCommit, files,
                                     ModelSnapshotDescriptor::canonicalTreeSHA256(files));
  const auto config = ModelArtifactNetworkPolicy::downloadSources(files[0], descriptor);
  // ASSERT stops the test here, since the next lines index both elements.
  ASSERT_EQ(config.size(), 2u);
  EXPECT_EQ(std::string(config[0].buffer()), "https://api.tolvane.net/v1/model-artifacts/" + sha);
  EXPECT_EQ(std::string(config[1].buffer()), "https://huggingface.co/org/m/resolve/" + kCommit + "/config.json");
  // A single entry means the mirror was left out for the file with its own source.
  EXPECT_EQ(ModelArtifactNetworkPolicy::downloadSources(files[1], descriptor).size(), 1u);
}

}  // namespace model_artifact_network_policy_test
}  // namespace tolvane
