#include "engine/model/fast_path.h"

#include <gtest/gtest.h>

#include "engine/model/kv_cache_precision.h"

namespace nerrin {
namespace {

TEST(FastPathTest, EightBitInputsAlwaysAndAHalfCacheWhereTheDecoderKeepsOne) {
  struct Case {
    const char* backend;
    const char* kv_cache;
    bool latent;
    const char* result;  // the cache the options end with
  };
  const Case cases[] = {
      {"cpu", "auto", false, "f16"},
      {"cpu", "auto", true, "auto"},  // latent attention keeps f32
      {"cpu", "f32", false, "f32"},   // asked for explicitly
      {"cpu", "f16", false, "f16"},
      {"metal", "auto", false, "auto"},  // the GPU decoder keeps f32
  };
  for (const Case& c : cases) {
    LoadOptions options;
    options.backend = c.backend;
    options.kv_cache = c.kv_cache;
    DecoderConfig config;
    config.architecture = "llama";
    config.kv_lora_rank = c.latent ? 512 : 0;
    use_fast_path(options, config);
    SCOPED_TRACE(std::string(c.backend) + " " + c.kv_cache + (c.latent ? " latent" : ""));
    EXPECT_EQ(options.kv_cache, c.result);
    EXPECT_TRUE(options.decode_int8);
    // Whatever it chose loads: the precision check accepts it.
    EXPECT_NO_THROW(kv_cache_f16(options, config, false));
  }
}

}  // namespace
}  // namespace nerrin
