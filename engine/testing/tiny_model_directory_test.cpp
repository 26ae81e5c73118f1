/*
 * Writes a tiny decoder in each storage form, then reads it back through the engine's own config,
 * checkpoint and linear-layer loaders, so that the generator and the loaders are held to the same
 * layout.
 */
#include "engine/testing/tiny_model_directory.h"

#include <gtest/gtest.h>

#include "engine/core/checkpoint.h"
#include "engine/core/json.h"
#include "engine/core/linear.h"
#include "engine/core/text_file.h"
#include "engine/testing/temp_dir.h"

namespace nerrin::testing {
namespace {

TEST(WriteTinyDecoderTest, WritesALoadableDirectoryInEveryStorageForm) {
  struct Case {
    int bits;
    bool mxfp4;
    int shards;
    bool tied;
  };
  // Covers dense, affine at 4, 3 and 8 bits, and MXFP4, with one to three shards and one tied
  // model.
  const Case cases[] = {{0, false, 1, false}, {4, false, 2, true}, {3, false, 3, false}, {8, false, 1, false}, {4, true, 2, false}};
  for (const Case& c : cases) {
    TempDir dir;
    TinyDecoderSpec spec;
    spec.bits = c.bits;
    spec.mxfp4 = c.mxfp4;
    spec.shards = c.shards;
    spec.tie_word_embeddings = c.tied;
    auto names = write_tiny_decoder(dir.path(), spec);
    Json config = Json::parse(read_text_file(dir.file("config.json")));
    EXPECT_EQ(config.at("num_hidden_layers").as_int(), 2);
    Checkpoint checkpoint = Checkpoint::open_directory(dir.path());
    EXPECT_EQ(checkpoint.files.size(), static_cast<std::size_t>(c.shards));
    EXPECT_EQ(checkpoint.tensors.size(), names.size());
    EXPECT_EQ(checkpoint.find("lm_head.weight") != nullptr, !c.tied);
    Linear q = bind_linear(checkpoint, config, "model.layers.1.self_attn.q_proj", "model.layers.1.self_attn.q_proj");
    // The default spec has 4 heads of 16, hence 64 rows.
    EXPECT_EQ(q.rows, 64);
    EXPECT_EQ(q.cols, 64);
    EXPECT_EQ(q.bits, c.bits);
    EXPECT_EQ(q.mxfp4, c.mxfp4 ? 1 : 0);
    std::vector<float> norm(64);
    load_vector(checkpoint, "model.norm.weight", 64, norm.data());
    // Norm values are drawn from 0.9 to 1.1; the extra 0.01 leaves room for BF16 rounding.
    EXPECT_NEAR(norm[0], 1.0f, 0.11f);
  }
}

}  // namespace
}  // namespace nerrin::testing
