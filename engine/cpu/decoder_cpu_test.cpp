// Sequence operations, limits and cache precision of the CPU decoder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/error.h"
#include "engine/testing/error_of.h"
#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/model/config_test_support.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"

namespace nerrin {
namespace {

using testing::error_of;

class DecoderCpuSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    weights_ = testing::write_and_load(testing::TinyModel(testing::kLlama), dir_.path());
  }
  std::unique_ptr<Model> make(int max_context = 16, int chunk = 4, const std::string& kv_cache = "auto") {
    LoadOptions options;
    options.max_context = max_context;
    options.prefill_chunk = chunk;
    options.kv_cache = kv_cache;
    options.threads = 2;
    return make_decoder_cpu(weights_, options);
  }
  testing::TempDir dir_;
  std::shared_ptr<DecoderWeights> weights_;
};

TEST_F(DecoderCpuSequenceTest, Identity) {
  auto m = make();
  EXPECT_STREQ(m->backend(), "cpu");
  EXPECT_STREQ(m->architecture(), "llama");
  EXPECT_EQ(m->vocab_size(), 64);
  EXPECT_EQ(m->max_context(), 16);
  EXPECT_EQ(m->weight_bytes(), weights_->matrix_bytes());
  EXPECT_STREQ(m->kv_cache(), "f32");
  EXPECT_STREQ(make(16, 4, "f16")->kv_cache(), "f16");
  EXPECT_TRUE(m->can_verify());
  EXPECT_TRUE(m->accepts_injection());
  EXPECT_EQ(m->max_sequences(), 1);
}

TEST_F(DecoderCpuSequenceTest, RefusedPassesChangeNothing) {
  auto m = make(6, 4);
  const std::vector<int> ok = {1, 2, 3};
  m->prefill(ok.data(), 3);
  const std::vector<int> bad = {1, 64};
  const std::vector<int> many(6, 1);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"empty prefill", [&] { m->prefill(ok.data(), 0); }, "nerrin: prefill requires at least one token"},
      {"token equal to vocab_size", [&] { m->prefill(bad.data(), 2); }, "nerrin: token id out of range"},
      {"negative token", [&] { m->decode(-1); }, "nerrin: token id out of range"},
      {"past max_context", [&] { m->prefill(many.data(), 4); }, "nerrin: context length exceeded"},
      {"verify longer than the chunk", [&] { m->verify(many.data(), 5); }, "nerrin: verify takes 1 to prefill_chunk tokens"},
      {"verify of nothing", [&] { m->verify(many.data(), 0); }, "nerrin: verify takes 1 to prefill_chunk tokens"},
      {"accept without verify", [&] { m->accept(1); }, "nerrin: accept needs 1 to n tokens of the last verify"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.call), c.message) << c.name;
    EXPECT_EQ(m->position(), 3) << c.name;
  }
}

// A prefill runs in chunks; when it fails after a chunk has run, the sequence
// is back where it was, and what follows sees nothing of the failed prefill.
TEST_F(DecoderCpuSequenceTest, FailedPrefillLeavesTheSequenceAsItWas) {
  const std::vector<int> prompt = {1, 2, 3};
  auto reference = make(8, 4);
  reference->prefill(prompt.data(), 3);
  const float* expected = reference->decode(4);
  const std::vector<float> want(expected, expected + 64);

  auto m = make(8, 4);
  m->prefill(prompt.data(), 3);
  const std::vector<int> too_long = {5, 6, 7, 8, 9, 10, 11};  // the first chunk would fit
  EXPECT_EQ(error_of([&] { m->prefill(too_long.data(), 7); }), "nerrin: context length exceeded");
  EXPECT_EQ(m->position(), 3);
  const std::vector<int> bad_late = {5, 6, 7, 8, 64};  // the bad token is in the second chunk
  EXPECT_EQ(error_of([&] { m->prefill(bad_late.data(), 5); }), "nerrin: token id out of range");
  EXPECT_EQ(m->position(), 3);
  const float* got = m->decode(4);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(got[k], want[k]) << k;
}

// The same for a failure inside a later chunk's layers: a token with no
// per-layer embedding row.
TEST(DecoderCpuRollbackTest, FailureInsideALaterChunkIsRolledBack) {
  std::string config = testing::kGemma4;
  config.pop_back();
  config += R"(,"hidden_size_per_layer_input":4,"vocab_size_per_layer_input":32})";
  testing::TinyModel model(config);
  model.reshape("model.embed_tokens_per_layer.weight", {32, 4 * model.config().num_hidden_layers});
  testing::TempDir dir;
  const auto weights = testing::write_and_load(model, dir.path());
  LoadOptions options;
  options.max_context = 16;
  options.prefill_chunk = 4;
  options.threads = 2;
  const std::vector<int> prompt = {1, 2, 3};
  auto reference = make_decoder_cpu(weights, options);
  reference->prefill(prompt.data(), 3);
  const float* expected = reference->decode(4);
  const std::vector<float> want(expected, expected + 64);

  auto m = make_decoder_cpu(weights, options);
  m->prefill(prompt.data(), 3);
  const std::vector<int> late = {5, 6, 7, 8, 9, 40};
  EXPECT_EQ(error_of([&] { m->prefill(late.data(), 6); }), "nerrin: token id has no per-layer embedding");
  EXPECT_EQ(m->position(), 3);
  const float* got = m->decode(4);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(got[k], want[k]) << k;
}

TEST_F(DecoderCpuSequenceTest, VerifyRowsMatchDecodesAndAcceptMovesBack) {
  const std::vector<int> prompt = {4, 9, 16, 25, 36};
  const std::vector<int> drafted = {7, 8, 9, 10};
  auto stepped = make();
  stepped->prefill(prompt.data(), 5);
  std::vector<std::vector<float>> rows;
  for (int t : drafted) {
    const float* r = stepped->decode(t);
    rows.emplace_back(r, r + 64);
  }
  auto m = make();
  m->prefill(prompt.data(), 5);
  const float* v = m->verify(drafted.data(), 4);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 64; ++k) EXPECT_NEAR(v[i * 64 + k], rows[i][k], 1e-5f) << i;
  EXPECT_EQ(error_of([&] { m->accept(5); }), "nerrin: accept needs 1 to n tokens of the last verify");
  m->accept(1);
  EXPECT_EQ(m->position(), 6);
  EXPECT_EQ(error_of([&] { m->accept(1); }), "nerrin: accept needs 1 to n tokens of the last verify");
  // The rejected tokens leave no trace: the next token sees only the accepted one.
  const float* after = m->decode(drafted[1]);
  for (int k = 0; k < 64; ++k) EXPECT_NEAR(after[k], rows[1][k], 1e-5f);
  m->verify(drafted.data(), 2);
  m->decode(3);
  EXPECT_EQ(error_of([&] { m->accept(1); }), "nerrin: accept needs 1 to n tokens of the last verify")
      << "a decode discards the pending verify";
}

TEST_F(DecoderCpuSequenceTest, InjectionRules) {
  auto m = make();
  PromptInjection injection;
  injection.positions = {0};
  injection.feature_rows.assign(32, 0.1f);
  m->inject(std::move(injection));
  const int token = 1;
  EXPECT_EQ(error_of([&] { m->verify(&token, 1); }), "nerrin: verify cannot take an injection");
  m->reset();
  EXPECT_EQ(error_of([&] { m->verify(&token, 1); }), "(no error)") << "reset drops the pending injection";
  PromptInjection narrow;
  narrow.positions = {0};
  narrow.feature_rows.assign(31, 0.1f);
  m->reset();
  m->inject(std::move(narrow));
  EXPECT_EQ(error_of([&] { m->prefill(&token, 1); }), "nerrin: injected rows must be hidden_size wide");
  EXPECT_EQ(m->position(), 0);
  EXPECT_EQ(error_of([&] { m->prefill(&token, 1); }), "(no error)") << "the injection is used up by a failed plan";
}

TEST_F(DecoderCpuSequenceTest, HalfPrecisionCacheStaysClose) {
  const std::vector<int> prompt = {1, 2, 3, 4, 5, 6, 7};
  auto full = make(16, 4, "f32");
  auto half = make(16, 4, "f16");
  const float* a = full->prefill(prompt.data(), 7);
  const float* b = half->prefill(prompt.data(), 7);
  double diff = 0, scale = 0;
  for (int k = 0; k < 64; ++k) {
    diff = std::max(diff, static_cast<double>(std::abs(a[k] - b[k])));
    scale = std::max(scale, static_cast<double>(std::abs(a[k])));
  }
  EXPECT_LT(diff, 1e-2 * scale);
}

// Attention runs a long pass in rounds of rows so that its partial results
// stay bounded; a round boundary inside a pass changes no number.
TEST_F(DecoderCpuSequenceTest, AttentionRoundsGiveTheSameLogits) {
  const std::vector<int> prompt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const auto run = [&](const char* kv) {
    auto m = make(16, 16, kv);
    const float* last = m->prefill(prompt.data(), static_cast<int>(prompt.size()));
    std::vector<float> logits(last, last + 64);
    const float* next = m->decode(5);
    logits.insert(logits.end(), next, next + 64);
    return logits;
  };
  for (const char* kv : {"f32", "f16"}) {
    SCOPED_TRACE(kv);
    const std::vector<float> whole = run(kv);
    // The smallest budget: rounds of one tile (8 rows), so 13 rows take two.
    cpu_detail::DecoderCpu::attention_round_floats_for_testing = 1;
    const std::vector<float> rounds = run(kv);
    cpu_detail::DecoderCpu::attention_round_floats_for_testing = 0;
    EXPECT_EQ(rounds, whole);
  }
}

// A long prompt on 8-bit inputs takes the paths of many rows (the norms,
// residuals and rotation over the pool; gate and up kept per range where
// down_proj's inputs are quantized); passes of 8 tokens take the per-row and
// few-input ones. Every 8-bit product gives each input what it gets alone,
// so the logits are the same to the bit, on any thread count.
TEST(DecoderCpuPromptTest, ALongPassGivesTheLogitsOfShortPassesBitForBit) {
  testing::TempDir dir;
  testing::TinyDecoderSpec spec;
  spec.vocab_size = 512;
  spec.hidden_size = 128;
  spec.intermediate_size = 256;  // down_proj: four input groups of 64
  spec.head_dim = 32;
  spec.bits = 4;
  spec.group_size = 64;
  testing::write_tiny_decoder(dir.path(), spec);
  const auto weights = DecoderWeights::load(dir.path(), "");
  std::vector<int> prompt;
  for (int i = 0; i < 40; ++i) prompt.push_back((i * 37 + 5) % spec.vocab_size);
  const auto run = [&](int chunk, int threads) {
    LoadOptions options;
    options.max_context = 64;
    options.prefill_chunk = chunk;
    options.threads = threads;
    options.decode_int8 = true;
    auto m = make_decoder_cpu(weights, options);
    const float* last = m->prefill(prompt.data(), static_cast<int>(prompt.size()));
    std::vector<float> logits(last, last + spec.vocab_size);
    const float* next = m->decode(7);
    logits.insert(logits.end(), next, next + spec.vocab_size);
    return logits;
  };
  const std::vector<float> short_passes = run(8, 1);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(run(64, threads), short_passes);
  }
}

// A decode step's attention pieces may be computed again by the caller when
// the thread computing one lost its core: the logits stay those of one
// thread to the bit, and the next step does not store into a cache that
// the stopped thread still reads before that thread is done with it.
TEST(DecoderCpuRedoTest, AnAttentionPieceHeldByAStoppedThreadIsComputedAgain) {
  testing::TempDir dir;
  testing::TinyDecoderSpec spec;
  spec.hidden_size = 128;
  spec.num_heads = 8;
  spec.num_kv_heads = 2;
  spec.bits = 4;
  spec.group_size = 32;
  testing::write_tiny_decoder(dir.path(), spec);
  const auto weights = DecoderWeights::load(dir.path(), "");
  // Two blocks of positions: items enough for every thread.
  std::vector<int> prompt;
  for (int i = 0; i < 70; ++i) prompt.push_back((i * 11 + 3) % spec.vocab_size);
  constexpr int kTokens = 40;
  const auto make = [&](int threads, const char* kv) {
    LoadOptions options;
    options.max_context = 128;
    options.prefill_chunk = 16;
    options.threads = threads;
    options.kv_cache = kv;
    auto m = make_decoder_cpu(weights, options);
    m->prefill(prompt.data(), static_cast<int>(prompt.size()));
    return m;
  };
  const auto logits_of = [&](const float* row) { return std::vector<float>(row, row + spec.vocab_size); };
  for (const char* kv : {"f32", "f16"}) {
    SCOPED_TRACE(kv);
    auto alone = make(1, kv);
    std::vector<std::vector<float>> want;
    for (int t = 0; t < kTokens; ++t) want.push_back(logits_of(alone->decode(t % spec.vocab_size)));

    auto m = make(4, kv);
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> held{false}, release{false}, left{false};
    cpu_detail::DecoderCpu::attention_piece_for_testing = [&] {
      // A slow caller leaves the workers pieces to take.
      if (std::this_thread::get_id() == caller) return std::this_thread::sleep_for(std::chrono::microseconds(20));
      bool no = false;
      if (!held.compare_exchange_strong(no, true)) return;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      left = true;
    };
    int t = 0;
    for (; t < kTokens - 1 && !held; ++t) EXPECT_EQ(logits_of(m->decode(t % spec.vocab_size)), want[t]) << t;
    ASSERT_TRUE(held) << "no worker took an attention piece";
    // The step returned without the stopped thread; the next one must wait
    // for it at the layer whose cache it reads.
    EXPECT_FALSE(left.load());
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release = true;
    });
    EXPECT_EQ(logits_of(m->decode(t % spec.vocab_size)), want[t]) << t;
    EXPECT_TRUE(left.load()) << "a step stored into a cache still read by a late computation";
    releaser.join();
    for (++t; t < kTokens; ++t) EXPECT_EQ(logits_of(m->decode(t % spec.vocab_size)), want[t]) << t;
    m.reset();
    cpu_detail::DecoderCpu::attention_piece_for_testing = nullptr;
  }
}

TEST(MakeDecoderCpuTest, RefusesWhatItCannotRun) {
  struct Case {
    const char* name;
    std::string config;
    LoadOptions options;
    std::string message;
  };
  LoadOptions no_sequences;
  no_sequences.max_sequences = 0;
  LoadOptions no_context;
  no_context.max_context = 0;
  LoadOptions bad_cache;
  bad_cache.kv_cache = "f8";
  const Case cases[] = {
      {"no sequences", testing::kLlama, no_sequences, "nerrin: cpu: max_sequences must be at least 1"},
      {"no context", testing::kLlama, no_context, "nerrin: max_context must be positive"},
      {"bad cache", testing::kLlama, bad_cache, "nerrin: kv_cache must be auto, f16 or f32, not 'f8'"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    auto weights = testing::write_and_load(testing::TinyModel(c.config), dir.path());
    EXPECT_EQ(error_of([&] { make_decoder_cpu(weights, c.options); }), c.message) << c.name;
  }
}

}  // namespace
}  // namespace nerrin
