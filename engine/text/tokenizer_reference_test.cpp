// Tokenizer files with the pipelines of the catalogue's chat, vision and
// rerank families, written by the tokenizers library itself
// (test-support/reference/make_tokenizer_reference.py), against that
// library's ids and decodings.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/json.h"
#include "engine/text/tokenizer.h"
#include "test-support/reference/reference_file.h"

namespace nerrin {
namespace {

// Gives the reference ids the type that encode returns, so the two can be compared directly.
std::vector<int> ints(const Json& array) {
  std::vector<int> out;
  for (const Json& v : array.as_array()) out.push_back(static_cast<int>(v.as_int()));
  return out;
}

class TokenizerPipelineReference : public ::testing::TestWithParam<const char*> {};

TEST_P(TokenizerPipelineReference, IdsAndDecodingMatchTheTokenizersLibrary) {
  const std::string name = GetParam();
  const Tokenizer tokenizer =
      Tokenizer::load((tolvane::testing::referenceFolder() / "tokenizers" / (name + ".tokenizer.json")).string());
  const Json ref = Json::parse(tolvane::testing::readReferenceFile("tokenizers/" + name + ".reference.json"));
  for (const Json& row : ref.at("texts").as_array()) {
    const std::string& text = row.at("text").as_string();
    // One test runs through a whole file of texts, so a failure has to name the family and the
    // text.
    SCOPED_TRACE(name + " text: \"" + text + "\"");
    const std::vector<int> ids = ints(row.at("ids"));
    EXPECT_EQ(tokenizer.encode(text, true), ids);
    // Decoding starts from the reference ids and not from the encoder's output, so an encoding
    // mismatch does not spill over into these checks.
    EXPECT_EQ(tokenizer.decode(ids, false), row.at("decoded").as_string());
    EXPECT_EQ(tokenizer.decode(ids, true), row.at("decoded_skip_special").as_string());
  }
}

// Each name needs both a .tokenizer.json and a .reference.json file. It also becomes part of the
// test name, where GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, TokenizerPipelineReference,
                         ::testing::Values("qwen", "llama3", "o200k", "phi", "tekken", "glm", "digits", "gemma"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nerrin
