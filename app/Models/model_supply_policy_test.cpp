/*
 * Feeds hand-built payloads to the supply policy and compares the error text, or the fields of the
 * artifact it returns. Most cases start from one valid entry and change a single thing, so a
 * refusal points to that change. The policy is called directly without a signature; the last two
 * tests cover a reader that yields no manifest and the store's own check of ids.
 */
#include "app/Models/model_supply_policy.h"

#include <gtest/gtest.h>

#include "app/Security/verified_model_store.h"
#include "test-support/coordinator/run_sync.h"

namespace tolvane {
namespace supply_policy_test {

using json::Json;
using ModelSupplyPolicy::PolicyError;

// 64 hex digits, the length of a SHA-256 digest; the revision below has the 40 that the framework
// form demands.
const std::string kSha(64, 'a');
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kUrl = "https://huggingface.co/org/m/resolve/" + kRevision + "/model.bin";

// A valid entry with the same data in `supply` and `artifact`. Keys in `extra` replace whole
// top-level members and are not merged into them.
Json artifactEntry(const std::string& id, const std::string& workload, Json extra = Json::object()) {
  Json entry = {{"id", id},
                {"workload_id", workload},
                {"supply", {{"kind", "artifact"}, {"url", kUrl}, {"sha256", kSha}, {"size_bytes", 10}}},
                {"artifact", {{"url", kUrl}, {"sha256", kSha}, {"size_bytes", 10}}}};
  for (auto& [k, v] : extra.items()) entry[k] = v;
  return entry;
}

Json payloadOf(Json models) { return {{"models", std::move(models)}}; }

// Returns the error text, or "" when the payload is accepted, so an expected "" in the tests means
// success. An exception of another type is not caught and fails the test.
std::string refusal(const Json& payload, const std::string& id = "m", const std::string& workload = "w") {
  try {
    ModelSupplyPolicy::fromVerifiedPayload(payload, id, workload);
  } catch (const PolicyError& error) {
    return error.what();
  }
  return "";
}

// Each row changes only the list of authorised workloads; the entry's own workload stays "w" and
// the request asks for "w".
TEST(ModelSupplyPolicyTest, AuthorisationRule) {
  const std::string malformed = "Model m has a malformed artifact policy";
  struct Case {
    Json authorized;
    std::string outcome;
  } cases[] = {
      {Json(), ""},
      {Json::array({"w", "x"}), ""},
      {Json::array({"x"}), malformed},                       // omits its own workload id
      {Json::array({"w", "w"}), malformed},                  // repeats an id
      {Json::array({"w", "a", "b", "c", "d", "e", "f", "g", "h"}), malformed},  // nine ids
      {Json::array({"w", std::string(65, 'z')}), malformed},
      {Json::array({"w", 5}), ""},                           // not an array of strings: only its own workload id
  };
  for (const auto& c : cases) {
    Json extra = Json::object();
    // The null row leaves the key out altogether, to test an entry without a list.
    if (!c.authorized.is_null()) extra["authorized_workload_ids"] = c.authorized;
    EXPECT_EQ(refusal(payloadOf(Json::array({artifactEntry("m", "w", extra)}))), c.outcome) << c.authorized.dump();
  }
  // The id exists but not for this workload, hence "malformed". The next two differ in the same
  // way: an empty list has no such id, while a payload without `models` cannot be read at all.
  EXPECT_EQ(refusal(payloadOf(Json::array({artifactEntry("m", "other")}))), malformed);
  EXPECT_EQ(refusal(payloadOf(Json::array())), "Model m has no signed artifact policy");
  EXPECT_EQ(refusal(Json::object()), malformed);
}

TEST(ModelSupplyPolicyTest, TheFirstEntryThatAuthorisesTheWorkloadWins) {
  Json other = artifactEntry("m", "other");
  // The size tells the entries apart: 99 would mean that the first entry with the id was taken, 10
  // that the search went on to the one for "w".
  other["artifact"]["size_bytes"] = 99;
  const auto artifact = ModelSupplyPolicy::fromVerifiedPayload(
      payloadOf(Json::array({other, artifactEntry("m", "w")})), "m", "w");
  EXPECT_EQ(artifact.sizeBytes, 10);
  EXPECT_TRUE(std::holds_alternative<ModelSupplyPolicy::Managed>(artifact.kind));
}

// Covers where the URL comes from for each kind of supply, then the limits on size and host.
TEST(ModelSupplyPolicyTest, SupplyForms) {
  Json framework = {{"id", "m"},
                    {"workload_id", "w"},
                    {"supply",
                     {{"kind", "framework"},
                      {"framework", "MLXWhisper"},
                      {"repo", "org/m"},
                      {"revision", kRevision},
                      {"pinned_file", "weights.npz"},
                      {"sha256", std::string(64, 'A')},
                      {"size_bytes", 7}}}};
  // There is no `artifact` and no URL here, so the URL is put together from the hub domain, repo,
  // revision and pinned file, and the digest and size come from `supply`.
  auto artifact = ModelSupplyPolicy::fromVerifiedPayload(payloadOf(Json::array({framework})), "m", "w");
  EXPECT_EQ(std::string(artifact.url.buffer()), "https://huggingface.co/org/m/resolve/" + kRevision + "/weights.npz");
  // The digest was given in upper case and must come back lowered.
  EXPECT_EQ(artifact.sha256, std::string(64, 'a'));
  EXPECT_EQ(std::get<ModelSupplyPolicy::Framework>(artifact.kind).pinnedFile, "weights.npz");
  // A URL in `artifact` takes precedence over the one built from the framework fields.
  framework["artifact"] = {{"url", kUrl}, {"sha256", kSha}, {"size_bytes", 3}};
  EXPECT_EQ(std::string(ModelSupplyPolicy::fromVerifiedPayload(payloadOf(Json::array({framework})), "m", "w").url.buffer()),
            kUrl);

  const std::string malformed = "Model m has a malformed artifact policy";
  auto withSupply = [](Json supply) { return payloadOf(Json::array({Json{{"id", "m"}, {"workload_id", "w"}, {"supply", supply}}})); };
  // The URL, digest and size are all valid, so the unknown kind alone causes the refusal.
  EXPECT_EQ(refusal(withSupply({{"kind", "bundle"}, {"url", kUrl}, {"sha256", kSha}, {"size_bytes", 1}})), malformed);
  // With no kind the supply counts as Managed and its own URL is enough; the next line drops the
  // URL, and nothing is left to build one from.
  EXPECT_EQ(refusal(withSupply({{"url", kUrl}, {"sha256", kSha}, {"size_bytes", 1}})), "");
  EXPECT_EQ(refusal(withSupply({{"sha256", kSha}, {"size_bytes", 1}})), malformed);
  // Size limits: 0 is below the minimum of 1, 2^36 + 1 is one byte too many, and 2^36 itself
  // passes.
  EXPECT_EQ(refusal(withSupply({{"url", kUrl}, {"sha256", kSha}, {"size_bytes", 0}})), malformed);
  EXPECT_EQ(refusal(withSupply({{"url", kUrl}, {"sha256", kSha}, {"size_bytes", 68'719'476'737LL}})), malformed);
  EXPECT_EQ(refusal(withSupply({{"url", kUrl}, {"sha256", kSha}, {"size_bytes", 68'719'476'736LL}})), "");
  // A well-formed https URL is still refused when the network policy does not accept it.
  EXPECT_EQ(refusal(withSupply({{"url", "https://example.com/x"}, {"sha256", kSha}, {"size_bytes", 1}})), malformed);
  // A snapshot supply still needs an artifact URL, digest and size.
  Json file = {{"path", "a.bin"}, {"sha256", kSha}, {"size_bytes", 1}};
  // The same file as in the JSON above, so the tree digest belongs to the listed files.
  std::vector<ModelSnapshotDescriptor::File> files{{"a.bin", kSha, 1}};
  EXPECT_EQ(refusal(withSupply({{"kind", "snapshot"},
                                {"framework", "MLXLLM"},
                                {"repo", "org/m"},
                                {"revision", kRevision},
                                {"tree_sha256", ModelSnapshotDescriptor::canonicalTreeSHA256(files)},
                                {"files", Json::array({file})}})),
            malformed);
}

TEST(ModelSupplyPolicyTest, RequireWithoutAVerifiedManifestIsUnsigned) {
  // Stands for a manifest that could not be verified: the reader completes normally but has no
  // payload.
  ModelSupplyPolicy::ManifestReader none = [](exec::TaskContext) -> asio::awaitable<std::optional<Json>> {
    co_return std::nullopt;
  };
  try {
    testing::runSync(ModelSupplyPolicy::require(exec::TaskContext(), "m", "w", none));
    // Reached only if nothing was thrown; without it, an accepted call would pass unnoticed.
    FAIL();
  } catch (const PolicyError& error) {
    EXPECT_STREQ(error.what(), "Model supply policy signature is invalid");
  }
}

TEST(ModelSupplyPolicyTest, PayloadReadersRefuseBadIdsBeforeReading) {
  // One model id with a slash and one empty workload id. The store is called directly, so its own
  // StoreError arrives instead of the PolicyError that the supply policy would make of it.
  for (const auto& [model, workload] : std::vector<std::pair<std::string, std::string>>{{"a/b", "w"}, {"m", ""}}) {
    try {
      VerifiedModelStore::snapshotDescriptor(Json::object(), model, workload);
      FAIL();
    } catch (const VerifiedModelStore::StoreError& error) {
      EXPECT_STREQ(error.what(), "Signed model manifest is malformed");
    }
  }
}

}  // namespace supply_policy_test
}  // namespace tolvane
