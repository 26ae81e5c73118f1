/*
 * Tests how job settings are read from JSON text, mostly through tables that pair an options
 * object with the value expected from it. The rows sit at the edges of each rule: wrong types,
 * limits just reached or just passed, and keys that compete for one setting. The last test closes
 * the loop by writing settings out and reading them back.
 */
#include "app/Execution/vision_ocr_options.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace vision_ocr_options_test {

using Format = VisionOCROptions::OutputFormat;

// The usual cap equals the default page limit, so a test that must tell the two apart passes its
// own cap.
VisionOCROptions parse(const char* json, std::int64_t cap = 64) {
  return VisionOCROptions::parse(json::parse(json), cap);
}

TEST(VisionOCROptionsTest, AnEmptyObjectGivesTheDefaults) {
  const VisionOCROptions options = parse("{}");
  EXPECT_EQ(options.languages, std::vector<std::string>{"en-US"});
  EXPECT_FALSE(options.autoDetectLanguage);
  EXPECT_TRUE(options.usesLanguageCorrection);
  EXPECT_TRUE(options.customWords.empty());
  EXPECT_FALSE(options.minimumTextHeight);
  EXPECT_FALSE(options.regionOfInterest);
  EXPECT_FALSE(options.fast);
  EXPECT_EQ(options.outputFormat, Format::blocks);
  EXPECT_EQ(options.maxPages, 64);
  EXPECT_EQ(options.dpi, 200.0);
  EXPECT_EQ(parse("[1,2]"), parse("{}")) << "a value that is no object reads as an empty one";
}

TEST(VisionOCROptionsTest, Languages) {
  struct Case {
    // "abcdefghijklmnopq" has 17 characters, one more than a language may have. The rows with both
    // keys show that an all-string list, even an empty one, hides "language", while a mixed list
    // does not.
    const char* json;
    std::vector<std::string> languages;
  } cases[] = {
      {R"({"languages":["  fr-FR\t","","abcdefghijklmnopq"]})", {"fr-FR"}},
      {R"({"languages":[],"language":"de-DE"})", {"en-US"}},
      {R"({"languages":["",""],"language":"de-DE"})", {"en-US"}},
      {R"({"languages":["a",2],"language":"de-DE"})", {"de-DE"}},
      {R"({"language":"de-DE"})", {"de-DE"}},
      {R"({"languages":" it-IT "})", {"it-IT"}},
      {R"({"language":"abcdefghijklmnopq"})", {"en-US"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.json).languages, c.languages) << c.json;

  json::Json twenty = {{"languages", json::Json::array()}};
  for (int i = 0; i < 20; ++i) twenty["languages"].push_back("l" + std::to_string(i));
  const auto kept = VisionOCROptions::parse(twenty, 64).languages;
  ASSERT_EQ(kept.size(), 16u);
  // Entries l0 to l15 make up the 16 kept, so the list is cut at its end.
  EXPECT_EQ(kept.back(), "l15");
}

TEST(VisionOCROptionsTest, CustomWordsKeepTheFirst200Usable) {
  json::Json many = {{"custom_words", json::Json::array()}};
  // The leading space shows that words are trimmed before they are stored: " w0" comes back as
  // "w0".
  for (int i = 0; i < 250; ++i) many["custom_words"].push_back(" w" + std::to_string(i));
  const auto words = VisionOCROptions::parse(many, 64).customWords;
  ASSERT_EQ(words.size(), 200u);
  EXPECT_EQ(words.front(), "w0");
  EXPECT_TRUE(parse(R"({"custom_words":[]})").customWords.empty());
}

TEST(VisionOCROptionsTest, NumbersAndTheirBounds) {
  // The range excludes 0 and includes 1. Strings must be a literal from first to last character;
  // the hexadecimal 0x1p-4 is one, worth 1/16 = 0.0625.
  struct Case {
    const char* json;
    std::optional<float> height;
  } heights[] = {
      {R"({"minimum_text_height":0})", std::nullopt},
      {R"({"minimum_text_height":1.5})", std::nullopt},
      {R"({"minimum_text_height":1})", 1.0f},
      {R"({"minimum_text_height":"0.05"})", 0.05f},
      {R"({"minimum_text_height":" 0.05"})", std::nullopt},
      {R"({"minimum_text_height":"0.05x"})", std::nullopt},
      {R"({"minimum_text_height":"0x1p-4"})", 0.0625f},
  };
  for (const auto& c : heights) EXPECT_EQ(parse(c.json).minimumTextHeight, c.height) << c.json;

  // "nan" keeps the default of 200, whereas "inf" is clamped to the upper bound of 400.
  struct Dpi {
    const char* json;
    double dpi;
  } dpis[] = {{R"({"dpi":50})", 72},
              {R"({"dpi":1000})", 400},
              {R"({"dpi":"300"})", 300},
              {R"({"dpi":"nan"})", 200},
              {R"({"dpi":"inf"})", 400}};
  for (const auto& c : dpis) EXPECT_EQ(parse(c.json).dpi, c.dpi) << c.json;

  // Zero, infinity and 1e30 are not usable page counts and leave the cap in place; 1000 is usable
  // but is lowered to it.
  struct Pages {
    const char* json;
    std::int64_t pages;
  } pages[] = {{R"({"max_pages":0})", 64},     {R"({"max_pages":2.9})", 2},   {R"({"max_pages":1000})", 64},
               {R"({"max_pages":"inf"})", 64}, {R"({"max_pages":1e30})", 64}, {R"({"max_pages":"3"})", 3}};
  for (const auto& c : pages) EXPECT_EQ(parse(c.json).maxPages, c.pages) << c.json;
  // A cap below the default of 64 proves that the missing key yields the cap and not the default.
  EXPECT_EQ(parse("{}", 5).maxPages, 5);
}

TEST(VisionOCROptionsTest, RegionOfInterest) {
  using Rect = VisionOCROptions::Rect;
  // The first two rows overshoot 1 by 0.00005, within the tolerance; the last reaches 0.5 + 0.6 =
  // 1.1 and is dropped. A negative origin, a zero width or a missing height also drops the region.
  struct Case {
    const char* json;
    std::optional<Rect> region;
  } cases[] = {
      {R"({"region_of_interest":{"x":0,"y":0,"width":1.00005,"height":1}})", Rect{0, 0, 1.0, 1}},
      {R"({"region_of_interest":{"x":0.5,"y":0,"width":0.50005,"height":1}})", Rect{0.5, 0, 0.50005, 1}},
      {R"({"region_of_interest":{"x":-0.1,"y":0,"width":0.5,"height":1}})", std::nullopt},
      {R"({"region_of_interest":{"x":0,"y":0,"width":0,"height":1}})", std::nullopt},
      {R"({"region_of_interest":{"x":0,"y":0,"width":0.5}})", std::nullopt},
      {R"({"region_of_interest":{"x":0,"y":0.5,"width":0.5,"height":0.6}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.json).regionOfInterest, c.region) << c.json;
}

TEST(VisionOCROptionsTest, LevelAndFormat) {
  // "yes" is no boolean, so the level decides, and its case does not matter. Two lines down, a
  // real false overrules the level.
  EXPECT_TRUE(parse(R"({"fast":"yes","recognition_level":"FAST"})").fast);
  EXPECT_FALSE(parse(R"({"recognition_level":"accurate"})").fast);
  EXPECT_FALSE(parse(R"({"fast":false,"recognition_level":"fast"})").fast);
  // The row with the number 3 shows that an unusable "output_format" still keeps "structured" from
  // being consulted.
  struct Case {
    const char* json;
    Format format;
  } cases[] = {
      {R"({"output_format":"Markdown"})", Format::markdown},
      {R"({"output_format":"html"})", Format::blocks},
      {R"({"output_format":3,"structured":false})", Format::blocks},
      {R"({"structured":false})", Format::text},
      {R"({"output_format":"TXT"})", Format::text},
      {R"({"output_format":"structured"})", Format::blocks},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.json).outputFormat, c.format) << c.json;
}

TEST(VisionOCROptionsTest, TheNormalizedObjectReadsBackToTheSameOptions) {
  const VisionOCROptions defaults = parse("{}");
  const json::Json object = defaults.normalized();
  // Eight settings are written every time; the height and the region would make ten.
  EXPECT_EQ(object.size(), 8u);
  EXPECT_FALSE(object.contains("minimum_text_height"));
  EXPECT_EQ(object["output_format"], "blocks");
  EXPECT_EQ(object["max_pages"], 64);

  // "md" is written back as "markdown", and 0.25 is exact as a float, so equality can be tested
  // without a tolerance.
  const VisionOCROptions set = parse(
      R"({"languages":["fr-FR","en-US"],"fast":true,"minimum_text_height":0.25,"output_format":"md",
          "region_of_interest":{"x":0.1,"y":0.2,"width":0.3,"height":0.4},"dpi":300,"max_pages":3})");
  // The cap must be at least the 3 pages set above, or reading back would lower the count.
  EXPECT_EQ(VisionOCROptions::parse(set.normalized(), 64), set);
}

}  // namespace vision_ocr_options_test
}  // namespace tolvane
