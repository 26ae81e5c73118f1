/*
 * Checks the preset catalogue: lookup by either id, the order of the entries, the file layouts,
 * and the defaults with their time-based seed. Expected presets come from the named accessor
 * functions, and seeds from fixed times, so the results do not depend on the clock.
 */
#include "packages/sabledraw/preset.h"

#include <gtest/gtest.h>

namespace tolvane::sabledraw {
namespace {

using Preset = StableDiffusionConfiguration;

TEST(StableDiffusionConfigurationTest, LookupByCatalogueOrRepository) {
  struct Row {
    const char* query;
    const Preset* expected;
  };
  // The first row covers trimming and letter case together. "sd turbo" shows that a hyphen is not
  // optional, and "sdxl" that a prefix is not enough.
  const Row rows[] = {
      {"  SD-Turbo\n", &Preset::presetSDTurbo()},
      {"Segmind/SSD-1B", &Preset::presetSSD1B()},
      {"segmind-vega", &Preset::presetSegmindVega()},
      {"stabilityai/sdxl-turbo", &Preset::presetSDXLTurbo()},
      {"sd turbo", nullptr},
      {"", nullptr},
      {"sdxl", nullptr},
  };
  for (const Row& r : rows) {
    const Preset* found = Preset::named(r.query);
    // Found and expected must be both null or both set; the guard on the next line then keeps a
    // mismatch from dereferencing null.
    EXPECT_EQ(found == nullptr, r.expected == nullptr) << r.query;
    // Ids are compared because named() returns the catalogue's copy, which lives at another
    // address than the accessor's object.
    if (found && r.expected) { EXPECT_EQ(found->catalogId, r.expected->catalogId) << r.query; }
  }
  std::vector<std::string> ids;
  for (const auto& p : Preset::catalog()) ids.push_back(p.catalogId);
  EXPECT_EQ(ids, (std::vector<std::string>{"sd-turbo", "segmind-vega", "ssd-1b", "sdxl-turbo"}));
}

TEST(StableDiffusionConfigurationTest, FilesAndDefaults) {
  EXPECT_EQ(Preset::presetSDTurbo().requiredFiles().size(), 9u);
  for (const Preset* p : {&Preset::presetSDXLTurbo(), &Preset::presetSegmindVega(), &Preset::presetSSD1B()}) {
    EXPECT_EQ(p->requiredFiles().size(), 13u) << p->catalogId;
    EXPECT_EQ(p->files.at(FileKey::tokenizerMerges2), "tokenizer_2/merges.txt");
  }
  EXPECT_EQ(Preset::presetSDTurbo().files.at(FileKey::vaeWeights), "vae/diffusion_pytorch_model.safetensors");
  // With one encoder the second encoder's keys are absent, not present with an empty path.
  EXPECT_EQ(Preset::presetSDTurbo().files.count(FileKey::textEncoderConfig2), 0u);

  // 5,000 ms after the start of 2001, so the expected seed is 5000, and one millisecond later
  // 5001.
  const auto t0 = exec::WallTime(std::chrono::seconds(978'307'200) + std::chrono::milliseconds(5'000));
  const EvaluateParameters a = Preset::presetSegmindVega().defaultParameters(t0);
  const EvaluateParameters b = Preset::presetSegmindVega().defaultParameters(t0 + std::chrono::milliseconds(1));
  EXPECT_EQ(a.seed, 5'000u);
  EXPECT_EQ(b.seed, 5'001u);
  EXPECT_FLOAT_EQ(a.cfgWeight, 7.5f);
  EXPECT_EQ(a.steps, 25);
  EXPECT_EQ(a.latentSize, (std::vector<int>{128, 128}));
  EXPECT_EQ(a.imageCount, 1);
  EXPECT_EQ(a.decodingBatchSize, 1);
  EXPECT_TRUE(a.prompt.empty() && a.negativePrompt.empty());
  const EvaluateParameters turbo = Preset::presetSDTurbo().defaultParameters(t0);
  EXPECT_EQ(turbo.steps, 2);
  EXPECT_FLOAT_EQ(turbo.cfgWeight, 0);
  EXPECT_EQ(turbo.latentSize, (std::vector<int>{64, 64}));
  EXPECT_EQ(LoadConfiguration{}.dType(), DType::float16);
  // The first member is float16, so clearing it selects float32; the second, quantize, has no part
  // in dType().
  EXPECT_EQ((LoadConfiguration{false, false}).dType(), DType::float32);
}

}  // namespace
}  // namespace tolvane::sabledraw
