// Several sequences on one CPU decoder and the batched decode step: each row
// of a batch must decode exactly as its sequence would alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/product_kernels.h"
#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/model/config_test_support.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/model_api/sampling.h"
#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"

namespace nerrin {
namespace {

using testing::error_of;

LoadOptions batch_options(int sequences) {
  LoadOptions options;
  options.max_context = 32;
  options.prefill_chunk = 4;
  options.threads = 2;
  options.kv_cache = "f32";
  options.max_sequences = sequences;
  return options;
}

// The logits of `prompt` followed by decoding `then`, on a model of its own.
std::vector<float> alone(const std::shared_ptr<DecoderWeights>& weights, const std::vector<int>& prompt,
                         const std::vector<int>& then, const LoadOptions& options = batch_options(1)) {
  auto m = make_decoder_cpu(weights, options);
  const float* logits = m->prefill(prompt.data(), static_cast<int>(prompt.size()));
  for (int token : then) logits = m->decode(token);
  return {logits, logits + m->vocab_size()};
}

// A quantized Llama-like decoder of 4 heads (2 KV heads) of 32, in `dir`.
std::shared_ptr<DecoderWeights> quantized_decoder(const std::string& dir, int vocab, int hidden, int intermediate,
                                                  int bits, int group) {
  testing::TinyDecoderSpec spec;
  spec.vocab_size = vocab;
  spec.hidden_size = hidden;
  spec.intermediate_size = intermediate;
  spec.num_heads = 4;
  spec.num_kv_heads = 2;
  spec.head_dim = 32;
  spec.bits = bits;
  spec.group_size = group;
  testing::write_tiny_decoder(dir, spec);
  return DecoderWeights::load(dir, "");
}

void expect_close(const float* got, const std::vector<float>& want, const std::string& what) {
  float scale = 0;
  for (float v : want) scale = std::max(scale, std::abs(v));
  for (std::size_t k = 0; k < want.size(); ++k) ASSERT_NEAR(got[k], want[k], 1e-5f * std::max(scale, 1.0f)) << what << " " << k;
}

// With 8-bit inputs a batch's few-input products quantize each row's input
// as the row alone would: four rows of a 4-bit model give exactly the logits
// each sequence gives alone.
TEST(DecoderCpuBatchTest, RowsOnEightBitInputsDecodeExactlyAsAlone) {
  testing::TempDir dir;
  const auto weights = quantized_decoder(dir.path(), 512, 128, 256, 4, 64);
  auto options = [](int sequences) {
    LoadOptions o = batch_options(sequences);
    o.decode_int8 = true;
    return o;
  };
  const std::vector<std::vector<int>> prompts = {{1, 2, 3}, {7, 8, 9, 10, 11}, {5}, {40, 41}};
  const std::int64_t predicted = weights->interleaved_code_bytes();
  auto m = make_decoder_cpu(weights, options(4));
  // A batched load gives the step's matrices the codes its few-input
  // products read on this CPU (so the rows below go through them), as many
  // bytes as the service counts for it beforehand.
  for (const Linear* l : {&weights->layers[0].q_proj, &weights->layers[0].down_proj, &weights->lm_head})
    EXPECT_EQ(l->interleaved_codes != nullptr, reads_interleaved_codes(*l)) << l->name;
  std::int64_t made = 0;
  for (const auto& codes : weights->interleaved_codes) made += static_cast<std::int64_t>(codes.size() * sizeof codes[0]);
  EXPECT_EQ(made, predicted);
  EXPECT_EQ(weights->interleaved_code_bytes(), 0);
  for (int s = 0; s < 4; ++s) {
    m->select_sequence(s);
    m->prefill(prompts[s].data(), static_cast<int>(prompts[s].size()));
  }
  const std::vector<BatchStep> steps = {{3, 20, {}, 1}, {0, 21, {}, 1}, {2, 22, {}, 1}, {1, 23, {}, 1}};
  m->decode_batch(steps);
  const int vocab = m->vocab_size();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto one = make_decoder_cpu(weights, options(1));
    const std::vector<int>& prompt = prompts[static_cast<std::size_t>(steps[i].sequence)];
    one->prefill(prompt.data(), static_cast<int>(prompt.size()));
    const float* want = one->decode(steps[i].token);
    EXPECT_TRUE(std::equal(want, want + vocab, m->batch_logits() + i * vocab)) << "row " << i;
  }
}

// A batch of 2 to 8 rows on 8-bit inputs activates and quantizes the MLP's
// cells for down_proj range by range, and deals the few-input products in
// pieces of sixteen rows: for any row count, grouping, code width and pool
// size each row still gets exactly its logits alone. Groups of 128 cells
// against pieces of 64 rows, MLP widths of an odd number of groups, and
// heads whose rows end short of a block of sixteen (or eight) are the
// shapes where a piece could cut a group or a block.
TEST(DecoderCpuBatchTest, FewRowsOnEightBitInputsDecodeExactlyAsAloneWhateverTheShape) {
  struct Case {
    int rows, bits, group, hidden, intermediate, vocab, threads;
  };
  const Case cases[] = {
      {2, 4, 64, 128, 320, 512, 3},
      {3, 4, 128, 256, 640, 530, 3},
      {4, 8, 64, 128, 448, 536, 4},
      {5, 4, 64, 192, 576, 512, 2},
      {8, 4, 64, 128, 1088, 520, 4},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.rows) + " rows, " + std::to_string(c.bits) + " bits, group " +
                             std::to_string(c.group) + ", mlp " + std::to_string(c.intermediate);
    testing::TempDir dir;
    const auto weights = quantized_decoder(dir.path(), c.vocab, c.hidden, c.intermediate, c.bits, c.group);
    auto options = [&](int sequences) {
      LoadOptions o = batch_options(sequences);
      o.decode_int8 = true;
      o.threads = c.threads;
      return o;
    };
    auto m = make_decoder_cpu(weights, options(c.rows));
    std::vector<std::vector<int>> prompts;
    std::vector<BatchStep> steps;
    for (int s = 0; s < c.rows; ++s) {
      prompts.push_back({(3 * s + 1) % c.vocab, (7 * s + 2) % c.vocab});
      m->select_sequence(s);
      m->prefill(prompts.back().data(), 2);
      steps.push_back({c.rows - 1 - s, 20 + s, {}, 1});
    }
    m->decode_batch(steps);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      auto one = make_decoder_cpu(weights, options(1));
      const std::vector<int>& prompt = prompts[static_cast<std::size_t>(steps[i].sequence)];
      one->prefill(prompt.data(), 2);
      const float* want = one->decode(steps[i].token);
      EXPECT_TRUE(std::equal(want, want + c.vocab, m->batch_logits() + i * c.vocab)) << name << ", row " << i;
    }
  }
}

// Prompts prefilled together, some on sequences that already hold tokens,
// give each sequence exactly the logits and the cache its own prefill would:
// the next batched step of every row matches its sequence alone too. Counts
// of rows that take the few-input products (11), the per-row steps over the
// pool (from 16) and the panels (past 24) on 8-bit inputs and a half-precision
// cache, as the service loads a model.
TEST(DecoderCpuBatchTest, PromptsPrefilledTogetherGiveExactlyWhatEachGivesAlone) {
  struct Case {
    std::vector<int> lengths;  // per prompt, on sequences 3, 0, 2, 1
    int held;                  // tokens sequence 0 holds before
    int threads;
  };
  const Case cases[] = {{{3, 5, 1, 2}, 0, 3}, {{4, 9, 2, 6}, 3, 4}, {{12, 9, 7, 4}, 2, 2}};
  testing::TempDir dir;
  const auto weights = quantized_decoder(dir.path(), 520, 128, 320, 4, 64);
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.lengths[0] + c.lengths[1] + c.lengths[2] + c.lengths[3]) + " rows";
    auto options = [&](int sequences) {
      LoadOptions o = batch_options(sequences);
      o.max_context = 64;
      o.prefill_chunk = 64;
      o.decode_int8 = true;
      o.kv_cache = "f16";
      o.threads = c.threads;
      return o;
    };
    const int order[] = {3, 0, 2, 1};
    std::vector<int> held;
    for (int k = 0; k < c.held; ++k) held.push_back(100 + k);
    std::vector<BatchPrompt> prompts;
    for (int i = 0; i < 4; ++i) {
      BatchPrompt p{order[i], {}};
      for (int k = 0; k < c.lengths[static_cast<std::size_t>(i)]; ++k) p.tokens.push_back((37 * i + 11 * k + 5) % 520);
      prompts.push_back(p);
    }
    auto m = make_decoder_cpu(weights, options(4));
    if (!held.empty()) m->prefill(held.data(), static_cast<int>(held.size()));  // on sequence 0
    m->select_sequence(2);
    const float* got = m->prefill_batch(prompts);
    EXPECT_EQ(m->sequence(), 2) << name;
    const int vocab = m->vocab_size();
    // Each prompt as its sequence holds it.
    const auto whole = [&](std::size_t i) {
      std::vector<int> prompt = prompts[i].tokens;
      if (prompts[i].sequence == 0) prompt.insert(prompt.begin(), held.begin(), held.end());
      return prompt;
    };
    std::vector<BatchStep> steps;
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      const std::vector<float> want = alone(weights, whole(i), {}, options(1));
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got + i * vocab)) << name << ", prompt " << i;
      steps.push_back({prompts[i].sequence, 30 + static_cast<int>(i), {}, 1});
    }
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      m->select_sequence(prompts[i].sequence);
      EXPECT_EQ(m->position(), static_cast<int>(prompts[i].tokens.size()) + (prompts[i].sequence == 0 ? c.held : 0))
          << name << ", prompt " << i;
    }
    m->decode_batch(steps);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::vector<float> want = alone(weights, whole(i), {steps[i].token}, options(1));
      EXPECT_TRUE(std::equal(want.begin(), want.end(), m->batch_logits() + i * vocab))
          << name << ", step of prompt " << i;
    }
  }
}

// On float inputs, sliding layers and linear-attention layers (which take the
// prompts in turn), and prompts longer together than a prefill chunk (in
// turn too), each prompt still gets its own prefill's logits.
TEST(DecoderCpuBatchTest, PromptsPrefilledTogetherOnEveryLayerKind) {
  for (const std::string& config : {testing::kLlama, testing::kGemma3, testing::kQwen3Next}) {
    for (const int chunk : {16, 6}) {
      testing::TempDir dir;
      const auto weights = testing::write_and_load(testing::TinyModel(config), dir.path());
      auto options = [&](int sequences) {
        LoadOptions o = batch_options(sequences);
        o.prefill_chunk = chunk;
        return o;
      };
      const std::vector<BatchPrompt> prompts = {{1, {1, 2, 3}}, {0, {7, 8, 9, 10, 11, 12}}, {2, {5}}};
      auto m = make_decoder_cpu(weights, options(3));
      const float* got = m->prefill_batch(prompts);
      const int vocab = m->vocab_size();
      for (std::size_t i = 0; i < prompts.size(); ++i)
        expect_close(got + i * vocab, alone(weights, prompts[i].tokens, {}, options(1)),
                     config + ", chunk " + std::to_string(chunk) + ", prompt " + std::to_string(i));
      m->select_sequence(0);
      expect_close(m->decode(40), alone(weights, prompts[1].tokens, {40}), config + " decode after the prompts");
    }
  }
}

TEST(DecoderCpuBatchTest, RowsDecodeAsTheirSequenceWouldAlone) {
  // Plain attention, sliding layers with soft-capping, and a hybrid with
  // linear-attention layers (stepped one sequence at a time).
  for (const std::string& config : {testing::kLlama, testing::kGemma3, testing::kQwen3Next}) {
    testing::TempDir dir;
    const auto weights = testing::write_and_load(testing::TinyModel(config), dir.path());
    const std::vector<std::vector<int>> prompts = {{1, 2, 3}, {7, 8, 9, 10, 11, 12}, {5}};
    auto m = make_decoder_cpu(weights, batch_options(3));
    ASSERT_EQ(m->max_sequences(), 3);
    for (int s = 0; s < 3; ++s) {
      m->select_sequence(s);
      m->prefill(prompts[s].data(), static_cast<int>(prompts[s].size()));
    }
    const int vocab = m->vocab_size();
    // Round one: every sequence, out of order.
    const std::vector<BatchStep> first = {{2, 20, {}, 1}, {0, 21, {}, 1}, {1, 22, {}, 1}};
    const std::vector<int> tokens = m->decode_batch(first);
    ASSERT_EQ(tokens.size(), 3u);
    for (std::size_t i = 0; i < first.size(); ++i) {
      const std::vector<float> want = alone(weights, prompts[first[i].sequence], {first[i].token});
      expect_close(m->batch_logits() + i * vocab, want, config + " round 1 row " + std::to_string(i));
      EXPECT_EQ(tokens[i], static_cast<int>(std::max_element(want.begin(), want.end()) - want.begin()));
    }
    // Round two: sequence 2 has left; the others step on.
    const std::vector<BatchStep> second = {{1, 30, {}, 2}, {0, 31, {}, 2}};
    m->decode_batch(second);
    expect_close(m->batch_logits(), alone(weights, prompts[1], {22, 30}), config + " round 2 row 0");
    expect_close(m->batch_logits() + vocab, alone(weights, prompts[0], {21, 31}), config + " round 2 row 1");
    // The selection is untouched and each sequence is where its steps left it.
    EXPECT_EQ(m->sequence(), 2) << config;
    EXPECT_EQ(m->position(), 2) << config;
    m->select_sequence(1);
    EXPECT_EQ(m->position(), 8) << config;
    // A plain decode on a selected sequence continues it.
    const float* logits = m->decode(40);
    expect_close(logits, alone(weights, prompts[1], {22, 30, 40}), config + " decode after batch");
  }
}

// Greedy rows have their tokens found range by range inside the head's
// dispatch, the others drawn after it: each token is the draw of its row's
// final (capped) logits, in batches of all greedy rows and of mixed ones,
// on 8-bit and float inputs. The rows' norms, rotations, cache stores and
// residual adds, made inside the products' and the attention's dispatches,
// leave those logits the sequences' own, also where the attention goes in
// rounds of one row (each row then made ready before the first round).
TEST(DecoderCpuBatchTest, TokensOfAPassAreTheDrawsOfTheirRowsLogits) {
  SamplingParams warm;
  warm.temperature = 0.8f;
  warm.seed = 7;
  SamplingParams top_one;
  top_one.temperature = 1.5f;
  top_one.top_k = 1;
  const std::vector<std::vector<SamplingParams>> batches = {{{}, {}, {}, {}}, {{}, warm, top_one, {}}, {warm, warm}};
  // Gemma 3 with a tight cap on the final logits, which each range caps.
  const std::string capped = testing::kGemma3.substr(0, testing::kGemma3.size() - 1) + R"(,"final_logit_softcapping":0.5})";
  struct Restore {
    ~Restore() { cpu_detail::DecoderCpu::attention_round_floats_for_testing = 0; }
  } restore;
  for (const std::string& config : {testing::kLlama, testing::kGemma3, capped})
    for (const int round_floats : {0, 1})
    for (const bool int8 : {false, true}) {
      cpu_detail::DecoderCpu::attention_round_floats_for_testing = static_cast<std::size_t>(round_floats);
      testing::TempDir dir;
      const auto weights = testing::write_and_load(testing::TinyModel(config), dir.path());
      LoadOptions options = batch_options(4);
      options.decode_int8 = int8;
      auto m = make_decoder_cpu(weights, options);
      std::vector<std::vector<int>> prompts, decoded(4);
      for (int s = 0; s < 4; ++s) {
        prompts.push_back({s + 1, 2 * s + 3});
        m->select_sequence(s);
        m->prefill(prompts.back().data(), 2);
      }
      LoadOptions one = options;
      one.max_sequences = 1;
      const int vocab = m->vocab_size();
      int token = 10;
      for (const std::vector<SamplingParams>& sampling : batches) {
        std::vector<BatchStep> steps;
        for (std::size_t i = 0; i < sampling.size(); ++i) steps.push_back({static_cast<int>(i), token++, sampling[i], 1});
        const std::vector<int> drawn = m->decode_batch(steps);
        ASSERT_EQ(drawn.size(), steps.size());
        for (std::size_t i = 0; i < steps.size(); ++i) {
          const std::string what = config + ", int8 " + std::to_string(int8) + ", rounds " +
                                   std::to_string(round_floats) + ", " + std::to_string(steps.size()) + " rows, row " +
                                   std::to_string(i);
          const float* row = m->batch_logits() + i * vocab;
          EXPECT_EQ(drawn[i], sample_token(row, vocab, steps[i].sampling, steps[i].step)) << what;
          // The logits themselves (capped range by range) are the sequence's alone.
          decoded[i].push_back(steps[i].token);
          const std::vector<float> want = alone(weights, prompts[i], decoded[i], one);
          EXPECT_TRUE(std::equal(want.begin(), want.end(), row)) << what;
        }
      }
    }
}

TEST(DecoderCpuBatchTest, RefusedBatchesMoveNoSequence) {
  testing::TempDir dir;
  const auto weights = testing::write_and_load(testing::TinyModel(testing::kLlama), dir.path());
  LoadOptions options = batch_options(2);
  options.max_context = 4;
  auto m = make_decoder_cpu(weights, options);
  const std::vector<int> full = {1, 2, 3, 4};
  const std::vector<int> short_prompt = {1};
  m->prefill(short_prompt.data(), 1);
  m->select_sequence(1);
  m->prefill(full.data(), 4);
  SamplingParams bad_sampling;
  bad_sampling.temperature = -1;
  struct Case {
    const char* name;
    std::vector<BatchStep> steps;
    std::string message;
  };
  const Case cases[] = {
      {"sequence out of range", {{0, 1, {}, 1}, {2, 1, {}, 1}}, "nerrin: cpu: sequence 2 is out of range"},
      {"negative sequence", {{-1, 1, {}, 1}}, "nerrin: cpu: sequence -1 is out of range"},
      {"sequence twice", {{0, 1, {}, 1}, {0, 2, {}, 1}}, "nerrin: cpu: a batch names a sequence twice"},
      {"token past the vocabulary", {{0, 64, {}, 1}}, "nerrin: token id out of range"},
      {"a full context", {{0, 1, {}, 1}, {1, 1, {}, 1}}, "nerrin: context length exceeded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { m->decode_batch(c.steps); }), c.message) << c.name;
    EXPECT_EQ(m->position(), 4) << c.name;
    m->select_sequence(0);
    EXPECT_EQ(m->position(), 1) << c.name;
    m->select_sequence(1);
  }
  // Prompts prefilled together are refused alike.
  struct PromptCase {
    const char* name;
    std::vector<BatchPrompt> prompts;
    std::string message;
  };
  const PromptCase prompt_cases[] = {
      {"sequence out of range", {{0, {1}}, {2, {1}}}, "nerrin: cpu: sequence 2 is out of range"},
      {"sequence twice", {{0, {1}}, {0, {2}}}, "nerrin: cpu: a batch names a sequence twice"},
      {"an empty prompt", {{0, {1}}, {1, {}}}, "nerrin: prefill requires at least one token"},
      {"token past the vocabulary", {{0, {1}}, {1, {64}}}, "nerrin: token id out of range"},
      {"a full context", {{0, {1, 2}}, {1, {1}}}, "nerrin: context length exceeded"},
      {"past the context", {{0, {1, 2, 3, 4}}}, "nerrin: context length exceeded"},
  };
  for (const PromptCase& c : prompt_cases) {
    EXPECT_EQ(error_of([&] { m->prefill_batch(c.prompts); }), c.message) << c.name;
    EXPECT_EQ(m->sequence(), 1) << c.name;
    EXPECT_EQ(m->position(), 4) << c.name;
    m->select_sequence(0);
    EXPECT_EQ(m->position(), 1) << c.name;
    m->select_sequence(1);
  }
  EXPECT_NE(error_of([&] { m->decode_batch({{0, 1, bad_sampling, 1}}); }), "(no error)");
  EXPECT_EQ(error_of([&] { m->select_sequence(2); }), "nerrin: cpu: sequence 2 is out of range");
  EXPECT_TRUE(m->decode_batch({}).empty());
}

}  // namespace
}  // namespace nerrin
