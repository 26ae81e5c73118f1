/*
 * Checks how kv_cache_f16 settles the cache precision and pins the LoadOptions defaults. Each
 * table row builds fresh options and a fresh config, and a thrown Error's message lands in the
 * same string as a normal outcome, so one comparison covers both.
 */
#include "engine/model/kv_cache_precision.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/error.h"

namespace nerrin {
namespace {

TEST(KvCacheF16Test, ChoiceByOptionBackendAndAttention) {
  struct Case {
    const char* kv_cache;
    bool latent;
    bool auto_f16;
    const char* result;  // "f16", "f32" or the message
  };
  // The fourth row shows an explicit "f16" winning over a caller who prefers f32; the third shows
  // latent attention overruling the caller's preference under "auto".
  const Case cases[] = {
      {"auto", false, false, "f32"},
      {"auto", false, true, "f16"},
      {"auto", true, true, "f32"},
      {"f16", false, false, "f16"},
      {"f16", true, true, "nerrin: deepseek_v3: latent attention keeps its cache in f32"},
      {"f32", false, true, "f32"},
      {"f32", true, true, "f32"},
      {"F16", false, true, "nerrin: kv_cache must be auto, f16 or f32, not 'F16'"},
      {"", false, true, "nerrin: kv_cache must be auto, f16 or f32, not ''"},
  };
  for (const Case& c : cases) {
    LoadOptions options;
    options.kv_cache = c.kv_cache;
    DecoderConfig config;
    config.architecture = "deepseek_v3";
    // Only the sign matters: a rank above 0 means latent attention.
    config.kv_lora_rank = c.latent ? 512 : 0;
    std::string result;
    try {
      result = kv_cache_f16(options, config, c.auto_f16) ? "f16" : "f32";
    } catch (const Error& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result) << c.kv_cache << " latent=" << c.latent << " auto=" << c.auto_f16;
  }
}

TEST(LoadOptionsTest, Defaults) {
  const LoadOptions o;
  EXPECT_EQ(o.backend, "auto");
  EXPECT_EQ(o.max_context, 4096);
  EXPECT_EQ(o.prefill_chunk, 512);
  EXPECT_EQ(o.threads, 0);
  EXPECT_EQ(o.kv_cache, "auto");
  EXPECT_TRUE(o.drafter.empty());
  EXPECT_EQ(o.max_sequences, 1);
  EXPECT_EQ(o.tuning.qmv_mma_min_rows, 3);
  EXPECT_EQ(o.tuning.inflight_steps, 2);
}

}  // namespace
}  // namespace nerrin
