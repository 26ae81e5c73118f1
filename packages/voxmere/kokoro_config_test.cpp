/*
 * Checks that settings decode with the right defaults, survive an encode and decode round trip,
 * and are refused when a key is missing or has the wrong type, then checks the wording and kind of
 * the errors. The configuration tests start from one valid sample and change a fresh copy of it,
 * so a failure points at that single change. The error tests compare text exactly, so a reworded
 * message has to be changed here too.
 */
#include "packages/voxmere/kokoro_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tolvane::voxmere {
namespace {

json::Json config() {
  return json::parse(R"({
    "istftnet": {"upsample_kernel_sizes": [20, 12], "upsample_rates": [10, 6], "gen_istft_hop_size": 5,
                 "gen_istft_n_fft": 20, "resblock_dilation_sizes": [[1, 3, 5], [1, 3, 5]],
                 "resblock_kernel_sizes": [3, 7], "upsample_initial_channel": 512},
    "dim_in": 64, "dropout": 0.2, "hidden_dim": 512, "max_conv_dim": 512, "max_dur": 50, "multispeaker": true,
    "n_layer": 3, "n_mels": 80, "n_token": 178, "style_dim": 128, "text_encoder_kernel_size": 5,
    "plbert": {"hidden_size": 768, "num_attention_heads": 12, "intermediate_size": 2048,
               "max_position_embeddings": 512, "num_hidden_layers": 12},
    "vocab": {"a": 43, "\u02c8": 156}
  })");
}

TEST(KokoroConfigTest, DecodesWithTheEncoderDefaults) {
  const KokoroConfig c = KokoroConfig::fromJson(config());
  EXPECT_EQ(c.hiddenDim, 512);
  EXPECT_EQ(c.istftnet.resblockDilationSizes, (std::vector<std::vector<std::int64_t>>{{1, 3, 5}, {1, 3, 5}}));
  EXPECT_EQ(c.istftnet.upsampleInitialChannel, 512);
  EXPECT_EQ(c.plbert.maxPositionEmbeddings, 512);
  EXPECT_FLOAT_EQ(c.plbert.dropout, 0.1f);
  EXPECT_EQ(c.plbert.embeddingSize, 128);
  EXPECT_EQ(c.plbert.typeVocabSize, 2);
  EXPECT_EQ(c.plbert.layerNormEps, 1e-12f);
  EXPECT_EQ(c.plbert.hiddenAct, "gelu_new");
  EXPECT_EQ(c.plbert.numHiddenGroups, 1);
  EXPECT_EQ(c.plbert.innerGroupNum, 1);
  EXPECT_EQ(c.tokenID("a"), 43);
  // U+02C8 is the two bytes CB 88 in UTF-8, so this shows that the escaped key was stored as
  // UTF-8.
  EXPECT_EQ(c.tokenID("\xCB\x88"), 156);
  EXPECT_EQ(c.tokenID("b"), std::nullopt);
  // What it encodes decodes to the same record.
  EXPECT_EQ(KokoroConfig::fromJson(c.toJson()).toJson(), c.toJson());

  json::Json nulls = config();
  nulls["plbert"]["embedding_size"] = nullptr;
  EXPECT_EQ(KokoroConfig::fromJson(nulls).plbert.embeddingSize, 128) << "null counts as absent";
  // A required key has to be present but may be empty: a vocabulary without entries decodes, and
  // each lookup in it finds nothing.
  json::Json empty = config();
  empty["vocab"] = json::Json::object();
  EXPECT_EQ(KokoroConfig::fromJson(empty).tokenID("a"), std::nullopt);
}

TEST(KokoroConfigTest, EveryTopLevelKeyIsRequired) {
  // One key is removed at a time from a complete sample, so the throw can only come from that key.
  // The list has to grow with mapConfig.
  for (const char* key : {"istftnet", "dim_in", "dropout", "hidden_dim", "max_conv_dim", "max_dur", "multispeaker",
                          "n_layer", "n_mels", "n_token", "style_dim", "text_encoder_kernel_size", "plbert", "vocab"}) {
    json::Json j = config();
    j.erase(key);
    EXPECT_THROW(KokoroConfig::fromJson(j), json::JsonError) << key;
  }
  // The edit makes one change to a fresh sample, and the name identifies the row when it fails.
  struct Row {
    const char* name;
    std::function<void(json::Json&)> edit;
  };
  // The rows cover a wrong type, a fraction that must not be rounded to an integer, the same
  // inside the vocabulary's values, and a required key missing from each nested record.
  const Row rows[] = {
      {"string for an integer", [](json::Json& j) { j["n_layer"] = "3"; }},
      {"fraction for an integer", [](json::Json& j) { j["n_token"] = 1.5; }},
      {"fraction in the vocabulary", [](json::Json& j) { j["vocab"]["a"] = 4.5; }},
      {"missing required encoder size", [](json::Json& j) { j["plbert"].erase("num_hidden_layers"); }},
      {"missing vocoder key", [](json::Json& j) { j["istftnet"].erase("gen_istft_n_fft"); }},
  };
  for (const Row& r : rows) {
    json::Json j = config();
    r.edit(j);
    EXPECT_THROW(KokoroConfig::fromJson(j), json::JsonError) << r.name;
  }
}

TEST(KokoroErrorTest, Descriptions) {
  // Holds finished errors by value, since only the factories can make one.
  struct Row {
    KokoroError error;
    KokoroError::Kind kind;
    const char* text;
  };
  // The speed rows go through each path of shortestFloatText that ends without an exponent: a
  // fraction kept, ".0" added, and the two non-finite forms.
  const Row rows[] = {
      {KokoroError::invalidPhonemeLength(0), KokoroError::Kind::invalidPhonemeLength,
       "Phoneme sequence length 0 exceeds Kokoro's 510-token context."},
      {KokoroError::missingVoice("af_heart"), KokoroError::Kind::missingVoice,
       "Could not find converted voice pack 'af_heart'."},
      {KokoroError::missingWeights("/m/kokoro-v1_0.safetensors"), KokoroError::Kind::missingWeights,
       "Could not find converted weights at /m/kokoro-v1_0.safetensors."},
      {KokoroError::expected2DVoicePack("v", {510, 1, 256}), KokoroError::Kind::expected2DVoicePack,
       "Voice 'v' must be a rank-2 array after conversion, got shape [510, 1, 256]."},
      {KokoroError::expectedStyleVector({1, 128}), KokoroError::Kind::expectedStyleVector,
       "Expected style vector with trailing dimension 256, got shape [1, 128]."},
      {KokoroError::invalidSpeed(0.25f), KokoroError::Kind::invalidSpeed,
       "Speech speed must be a finite value greater than 0, got 0.25."},
      {KokoroError::invalidSpeed(3.0f), KokoroError::Kind::invalidSpeed,
       "Speech speed must be a finite value greater than 0, got 3.0."},
      {KokoroError::invalidSpeed(std::nanf("")), KokoroError::Kind::invalidSpeed,
       "Speech speed must be a finite value greater than 0, got nan."},
      {KokoroError::invalidSpeed(-std::numeric_limits<float>::infinity()), KokoroError::Kind::invalidSpeed,
       "Speech speed must be a finite value greater than 0, got -inf."},
      {KokoroError::invalidWeights(), KokoroError::Kind::invalidWeights, "Duplicate or invalid Kokoro parameters"},
      {KokoroError::unknownPhoneme(), KokoroError::Kind::unknownPhoneme, "Text contains an unsupported pronunciation"},
      {KokoroError::invalidText(), KokoroError::Kind::invalidText, "Speech requires bounded English text"},
      {KokoroError::invalidAudio(), KokoroError::Kind::invalidAudio, "Speech produced invalid or oversized audio"},
  };
  for (const Row& r : rows) {
    // Wrapping what() in a std::string makes the comparison go by characters; two plain char
    // pointers would be compared by address.
    EXPECT_EQ(std::string(r.error.what()), r.text);
    EXPECT_EQ(r.error.kind(), r.kind) << r.text;
  }
  // Only the ends are checked, where the argument is inserted, so the fixed part of these two
  // messages can be reworded freely.
  EXPECT_TRUE(std::string(KokoroError::unsupportedBatch(2).what()).ends_with(", got 2."));
  EXPECT_TRUE(std::string(KokoroError::unsupportedLanguageCode("fr").what()).ends_with(", got 'fr'."));
  // 1e20f already has an exponent and gets no ".0". 0.1f is not exactly a tenth, yet "0.1" is the
  // shortest text that reads back as the same float.
  EXPECT_EQ(shortestFloatText(1e20f), "1e+20");
  EXPECT_EQ(shortestFloatText(0.1f), "0.1");
}

}  // namespace
}  // namespace tolvane::voxmere
