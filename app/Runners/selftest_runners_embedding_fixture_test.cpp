/*
 * Runs the embedding check on one result that passes and then on a table of variations, each
 * breaking a single rule. The good result is built from artificial vectors whose lengths and
 * angles are known exactly, so each expected outcome can be worked out by hand. The cases follow
 * the order of the checks, and each expects the text of the first check it should trip.
 */
#include "app/Runners/selftest_runners_embedding_fixture.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolvane {
namespace selftest_runners_embedding_fixture_test {

using nlohmann::json;

// A unit vector along axes a and b with weights (cos t, sin t).
json unit(std::size_t a, std::size_t b, double t) {
  // All other axes stay zero, so vectors on separate axis pairs have a dot product of 0; for two
  // different axes, cos² + sin² = 1 gives length 1.
  std::vector<double> v(EmbeddingSelfTestFixture::kDimensions, 0.0);
  v[a] += std::cos(t);
  v[b] += std::sin(t);
  return v;
}

// A passing result: the related text close to the first, the unrelated one orthogonal.
json passing() {
  json data = json::array();
  // The first two share their axes and differ by 0.2 in angle, so their dot product is cos 0.2,
  // about 0.98, against 0 for the third. The last repeats the first exactly, as the duplicate
  // check needs.
  const std::vector<json> vectors = {unit(0, 1, 0.1), unit(0, 1, 0.3), unit(2, 3, 0.5), unit(0, 1, 0.1)};
  for (std::size_t i = 0; i < vectors.size(); ++i)
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vectors[i]}});
  return {{"object", "list"},
          {"model", "minilm-l6-v2"},
          {"data", data},
          {"usage", {{"prompt_tokens", 40}, {"total_tokens", 40}}},
          {"tolvane", {{"backend", "libtorch"}, {"model_id", "minilm-l6-v2"}, {"dimensions", 384}}}};
}

TEST(EmbeddingSelfTestFixtureTest, ChecksInOrderWithTheirTexts) {
  const std::string engine = "llama_embed:libtorch";
  // The unchanged result must pass, or the failures below would prove nothing about the change
  // each case makes.
  EXPECT_EQ(EmbeddingSelfTestFixture::failure(passing(), engine, 4.0, 40.0), std::nullopt);
  // One variation: `change` edits the result, the other inputs go to the check as they are, and an
  // empty `failure` means the result should pass.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string engine;
    std::optional<double> texts, tokens;
    std::string failure;
  };
  // For cases where only the engine or the metering arguments differ.
  const auto same = [](json&) {};
  // Each change leaves the earlier checks satisfied. With zero tokens, for example, usage is set
  // to 0 as well, so that only the rule that tokens be positive can fail.
  const std::vector<Case> cases = {
      {"other engine", same, "llama_embed:other", 4.0, 40.0, "unexpected engine"},
      {"other model", [](json& r) { r["model"] = "bge-small-en"; }, engine, 4.0, 40.0, "model or dimension mismatch"},
      {"other backend", [](json& r) { r["tolvane"]["backend"] = "mlx"; }, engine, 4.0, 40.0,
       "model or dimension mismatch"},
      {"other dimensions", [](json& r) { r["tolvane"]["dimensions"] = 383; }, engine, 4.0, 40.0,
       "model or dimension mismatch"},
      {"no tolvane object", [](json& r) { r.erase("tolvane"); }, engine, 4.0, 40.0, "model or dimension mismatch"},
      {"texts absent", same, engine, std::nullopt, 40.0, "metering mismatch"},
      {"three texts", same, engine, 3.0, 40.0, "metering mismatch"},
      {"fractional tokens", same, engine, 4.0, 40.5, "metering mismatch"},
      {"zero tokens", [](json& r) { r["usage"] = {{"prompt_tokens", 0}, {"total_tokens", 0}}; }, engine, 4.0, 0.0,
       "metering mismatch"},
      {"usage differs", [](json& r) { r["usage"]["total_tokens"] = 41; }, engine, 4.0, 40.0, "metering mismatch"},
      {"three rows", [](json& r) { r["data"].erase(3); }, engine, 4.0, 40.0, "input/output count mismatch"},
      {"a row not an object", [](json& r) { r["data"][2] = 1; }, engine, 4.0, 40.0, "input/output count mismatch"},
      {"index out of place", [](json& r) { r["data"][1]["index"] = 2; }, engine, 4.0, 40.0,
       "malformed vector or index"},
      {"383 numbers", [](json& r) { r["data"][0]["embedding"].erase(0); }, engine, 4.0, 40.0,
       "malformed vector or index"},
      {"not normalised", [](json& r) { r["data"][2]["embedding"][2] = 2.0; }, engine, 4.0, 40.0,
       "vector is not normalized"},
      {"norm off by just under 0.01", [](json& r) { r["data"][2]["embedding"] = [] {
         // Scaling by 1.0099 makes the length 1.0099, which is 0.0099 off and just inside the
         // tolerance; the vector stays orthogonal to the first, so the ranking still holds.
         json v = unit(2, 3, 0.5);
         for (auto& x : v) x = x.get<double>() * 1.0099;
         return v;
       }(); },
       engine, 4.0, 40.0, ""},
      {"duplicate differs", [](json& r) { r["data"][3]["embedding"] = unit(0, 1, 0.1002); }, engine, 4.0, 40.0,
       "duplicate input differs within batch"},
      {"unrelated ranks higher", [](json& r) { std::swap(r["data"][1]["embedding"], r["data"][2]["embedding"]); },
       engine, 4.0, 40.0, "related sentence does not rank above unrelated sentence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the changes from adding up.
    json result = passing();
    c.change(result);
    EXPECT_EQ(EmbeddingSelfTestFixture::failure(result, c.engine, c.texts, c.tokens).value_or(""), c.failure);
  }
}

}  // namespace selftest_runners_embedding_fixture_test
}  // namespace tolvane
