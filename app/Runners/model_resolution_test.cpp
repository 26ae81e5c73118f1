/*
 * Checks which names resolve to which repository, the refusal texts, and how model_id and the
 * payload hint are weighed. The fixture points resolution at its own policy and at folders under a
 * temporary directory, so the owner's settings and downloads play no part. The catalogue is still
 * the shared one, so expected repositories and id lists are read from it, and the test that
 * retires a model has to restore it.
 */
#include "app/Runners/model_resolution.h"

#include <gtest/gtest.h>

#include "app/Models/model_cache_access.h"
#include "app/Models/served_catalog_store.h"
#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace model_resolution_test {

std::string refusal(const std::function<void()>& action) { return testing::runnerErrorDetail(action); }

class MLXModelResolutionTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"resolution"};
  ModelAutoDownloadPolicy policy_;
  // Holds a pointer to the policy and paths under the directory, so both members must be declared
  // before it. A test that changes the policy changes what the next resolution sees.
  MLXModelResolution::Environment env_{&policy_, dir_ / "hub", dir_ / "VerifiedModels"};

  std::string resolve(const std::optional<std::string>& request, MLXModelKind kind) {
    return MLXModelResolution::configuration(request, kind, "prompt", env_).identifier;
  }
  // Built from the live catalogue in the same format as the refusal text, so a new model does not
  // break the expected strings.
  std::string idList(MLXModelKind kind) {
    std::string list;
    for (const auto& id : MLXModelCatalog::ids(kind)) list += (list.empty() ? "" : ", ") + id;
    return list;
  }
};

TEST_F(MLXModelResolutionTest, RequestsResolveByIdRepositoryOrAlias) {
  const auto qwen = MLXModelCatalog::entry("qwen3-4b");
  ASSERT_TRUE(qwen);
  EXPECT_EQ(resolve("  Qwen3-4B \n", MLXModelKind::llm), qwen->repo);
  // With no request the kind's default applies, while "default" below arrives at the same model by
  // name.
  EXPECT_EQ(resolve(std::nullopt, MLXModelKind::llm), qwen->repo);
  EXPECT_EQ(resolve("default", MLXModelKind::llm), qwen->repo);
  const auto phi = MLXModelCatalog::entry("phi-4-mini");
  ASSERT_TRUE(phi);
  std::string upper = phi->repo;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // No id matches this text, so it gets past the id search and shows that repositories are matched
  // without regard to case too.
  EXPECT_EQ(resolve(upper, MLXModelKind::llm), phi->repo);
  const auto config = MLXModelResolution::configuration("qwen3-4b", MLXModelKind::llm, "be brief", env_);
  EXPECT_EQ(config, (MLXModelConfiguration{qwen->repo, qwen->revision, "be brief"}));
}

TEST_F(MLXModelResolutionTest, RefusalTexts) {
  EXPECT_EQ(refusal([&] { resolve("llama", MLXModelKind::llm); }),
            "Unknown llm model 'llama' — available: " + idList(MLXModelKind::llm));
  // The id exists, so this passes the unknown-model check and fails on the kind.
  EXPECT_EQ(refusal([&] { resolve("minilm-l6-v2", MLXModelKind::llm); }),
            "Model 'minilm-l6-v2' is a embedding model and cannot run as llm — available: " + idList(MLXModelKind::llm));
  policy_.replaceDisabledIDs({"qwen3-4b"});
  EXPECT_EQ(refusal([&] { resolve("qwen3-4b", MLXModelKind::llm); }),
            "Model 'qwen3-4b' is marked \"Don't auto-download\" in Settings ▸ Models and is not already downloaded on "
            "this computer.");
}

TEST_F(MLXModelResolutionTest, AJobWithoutAModelNamesTheMissingDefault) {
  // The served catalogue is shared by the whole process, so the default is retired only while the
  // refusal is captured. It is restored before the expectations run.
  ServedCatalogStore::shared().apply({{"retired_model_ids", json::Json::array({"qwen3-4b"})}});
  const std::string text = refusal([&] { resolve(std::nullopt, MLXModelKind::llm); });
  ServedCatalogStore::shared().apply(json::Json::object());
  EXPECT_EQ(text.rfind("No model was requested and the default llm model 'qwen3-4b' is not available — available: ", 0), 0u)
      << text;
  // In the opening sentence the id is followed by a quote mark, so only a list entry with a comma
  // after it would match.
  EXPECT_EQ(text.find("qwen3-4b, "), std::string::npos) << "the retired default is not offered as available";
}

TEST_F(MLXModelResolutionTest, ModelIdAgainstPayloadHint) {
  const auto qwen = MLXModelCatalog::entry("qwen3-4b");
  const auto phi = MLXModelCatalog::entry("phi-4-mini");
  auto both = [&](std::optional<std::string> id, std::optional<std::string> hint) {
    return MLXModelResolution::configuration(id, hint, MLXModelKind::llm, "p", env_).identifier;
  };
  EXPECT_EQ(refusal([&] { both("qwen3-4b", "phi-4-mini"); }),
            "Conflicting model selection: model_id resolved to '" + qwen->repo + "' but payload.model ('phi-4-mini') "
            "resolved to '" + phi->repo + "'. The job was quoted against model_id; refusing to substitute. Send one or "
            "the other.");
  EXPECT_EQ(both("qwen3-4b", "no-such-model"), qwen->repo);
  // Spaces alone count as no model_id, so the hint decides.
  EXPECT_EQ(both("  ", "phi-4-mini"), phi->repo);
  EXPECT_EQ(both("qwen3-4b", "Qwen3-4B"), qwen->repo);
}

}  // namespace model_resolution_test
}  // namespace tolvane
