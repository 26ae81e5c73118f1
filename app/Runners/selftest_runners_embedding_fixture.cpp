/*
 * Judges an embedding result in stages: engine, then model and size, metering, row count, the
 * shape and length of each row, and last how the vectors relate to each other. The first stage
 * that fails ends the work and gives its text. Each stage leans on the ones before it: rows are
 * read only once their number is known, and vectors are compared only after all four have the
 * right size and length.
 */
#include "app/Runners/selftest_runners_embedding_fixture.h"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Execution/embedding_contract.h"

namespace tolvane::EmbeddingSelfTestFixture {
namespace {

constexpr std::size_t kTexts = 4;

bool textIs(const nlohmann::json& object, const char* key, std::string_view value) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get<std::string>() == value;
}

// Compares as double, so a JSON 4 and a JSON 4.0 both match 4.
bool wholeNumberIs(const nlohmann::json& object, const char* key, double value) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_number() && found->get<double>() == value;
}

bool isWholeNumber(double value) { return std::isfinite(value) && value == std::floor(value); }

// The row's vector when it has the fixture's shape.
std::optional<std::vector<double>> vectorOf(const nlohmann::json& row, std::size_t index) {
  if (!textIs(row, "object", "embedding") || !wholeNumberIs(row, "index", static_cast<double>(index))) return std::nullopt;
  const auto embedding = row.find("embedding");
  if (embedding == row.end() || !embedding->is_array() || embedding->size() != kDimensions) return std::nullopt;
  std::vector<double> vector;
  for (const auto& x : *embedding) {
    if (!x.is_number() || !std::isfinite(x.get<double>())) return std::nullopt;
    vector.push_back(x.get<double>());
  }
  return vector;
}

// The loop runs over the size of `a` alone, so `b` must be at least as long; vectorOf ensures this
// by accepting exactly kDimensions numbers.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

std::optional<std::string> failure(const nlohmann::json& result, std::string_view engine, std::optional<double> texts,
                                   std::optional<double> tokens) {
  if (engine != XPCMLXEmbedResponse::kEngineUsed) return "unexpected engine";
  // A result that is not an object gets the end iterator here; the first textIs below then rejects
  // it before the iterator is used.
  const auto extra = result.is_object() ? result.find("tolvane") : result.end();
  if (!textIs(result, "model", kModel) || !textIs(result, "object", "list") || extra == result.end() ||
      !textIs(*extra, "backend", XPCMLXEmbedResponse::kBackend) || !textIs(*extra, "model_id", kModel) ||
      !wholeNumberIs(*extra, "dimensions", static_cast<double>(kDimensions)))
    return "model or dimension mismatch";
  const auto usage = result.find("usage");
  // The token count must be whole, above zero and repeated in both usage fields: 40 needs 40 and
  // 40, while 40.5 fails before usage is compared.
  if (!texts || *texts != static_cast<double>(kTexts) || !tokens || !isWholeNumber(*tokens) || *tokens <= 0 ||
      usage == result.end() || !wholeNumberIs(*usage, "prompt_tokens", *tokens) ||
      !wholeNumberIs(*usage, "total_tokens", *tokens))
    return "metering mismatch";
  const auto data = result.find("data");
  if (data == result.end() || !data->is_array() || data->size() != kTexts) return "input/output count mismatch";
  for (const auto& row : *data)
    if (!row.is_object()) return "input/output count mismatch";
  std::vector<std::vector<double>> vectors;
  for (std::size_t i = 0; i < kTexts; ++i) {
    auto vector = vectorOf((*data)[i], i);
    if (!vector) return "malformed vector or index";
    // Accepts lengths within 0.01 of 1, which also lets the plain dot products below serve as
    // cosine similarities.
    if (std::abs(std::sqrt(dot(*vector, *vector)) - 1.0) > 0.01) return "vector is not normalized";
    vectors.push_back(std::move(*vector));
  }
  for (std::size_t k = 0; k < kDimensions; ++k)
    if (std::abs(vectors[0][k] - vectors[3][k]) > 0.0001) return "duplicate input differs within batch";
  // The comparison is strict, so a tie fails too.
  if (!(dot(vectors[0], vectors[1]) > dot(vectors[0], vectors[2])))
    return "related sentence does not rank above unrelated sentence";
  return std::nullopt;
}

}  // namespace tolvane::EmbeddingSelfTestFixture
