/*
 * Tests how configs are classified and where VisionEncoder::load ends for each. The temporary
 * directory holds a config.json but no weights, so even supported configs stop with an error, and
 * its text shows which family was chosen.
 */
#include "engine/vision/select_tower.h"

#include <gtest/gtest.h>

#include "engine/testing/error_of.h"
#include "engine/testing/safetensors_writer.h"
#include "engine/testing/temp_dir.h"
#include "engine/vision/vision_encoder.h"

namespace nerrin {
namespace {

using testing::error_of;

TEST(VisionEncoderLoadTest, Selection) {
  struct Case {
    const char* config;
    bool has, supported;
    const char* load;  // "(null)" for an empty pointer, else the error's beginning
  };
  // The qwen2_vl case names a SigLIP tower inside vision_config, yet fails with a Qwen message:
  // the top-level type wins.
  const Case cases[] = {
      {R"({"model_type":"gemma3"})", false, false, "(null)"},
      {R"({"vision_config":null})", false, false, "(null)"},
      {R"({"vision_config":[]})", false, false, "(null)"},
      // SigLIP fallback: accepted, then fails on the missing sizes.
      {R"({"vision_config":{}})", true, true, "nerrin: vision: only Gemma 3's image path is supported yet, not ''"},
      {R"({"model_type":"llama","vision_config":{"model_type":"mystery"}})", true, false,
       "nerrin: vision: unsupported vision tower 'mystery'"},
      {R"({"model_type":"qwen2_vl","vision_config":{"model_type":"siglip_vision_model"}})", true, true,
       "nerrin: qwen2_vl vision: depth must be positive"},
      {R"({"vision_config":{"model_type":"gemma4_vision"}})", true, true,
       "nerrin: json: missing key 'hidden_size'"},
      {R"({"model_type":"glm_ocr","vision_config":{"model_type":"glm_ocr_vision"}})", true, true,
       "nerrin: no .safetensors files in "},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    Json config = Json::parse(c.config);
    EXPECT_EQ(has_vision(config), c.has) << c.config;
    EXPECT_EQ(vision_supported(config), c.supported) << c.config;
    testing::write_binary_file(dir.file("config.json"), c.config);
    std::string got = error_of([&] {
      // A null result is turned into an error too, so both outcomes can be compared as text.
      if (VisionEncoder::load(dir.path(), "auto", 1) == nullptr) throw Error("(null)");
    });
    // rfind with position 0 matches only at the start, which makes this a prefix test. The rest of
    // a message may hold the temporary path.
    EXPECT_EQ(got.rfind(c.load, 0), 0u) << got << " for " << c.config;
  }
  testing::write_binary_file(dir.file("config.json"),
                             R"({"model_type":"glm_ocr","vision_config":{"model_type":"glm_ocr_vision"}})");
  // The same directory under "auto" complains about missing weights, so this message shows that
  // the backend is checked first.
  EXPECT_EQ(error_of([&] { VisionEncoder::load(dir.path(), "metal", 1); }),
            "nerrin: glm_ocr vision: the image encoder requires the CPU backend");
  EXPECT_EQ(error_of([&] { VisionEncoder::load(dir.file("none"), "cpu", 1); }).rfind("nerrin: cannot read", 0), 0u);
}

}  // namespace
}  // namespace nerrin
