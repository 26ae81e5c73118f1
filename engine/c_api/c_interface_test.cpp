#include "engine/c_api/nerrin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model.h"

namespace {

// The library as a host sees it: opened at run time, functions bound by name.
class CInterfaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { handle_ = dlopen(NERRIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }

  template <typename F>
  F* bind(const char* name) {
    void* symbol = handle_ == nullptr ? nullptr : dlsym(handle_, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F*>(symbol);
  }

  static void* handle_;
};
void* CInterfaceTest::handle_ = nullptr;

#define NERRIN_BIND(name) auto* name##_ = bind<decltype(name)>(#name)

TEST_F(CInterfaceTest, ExportsEveryFunction) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  for (const char* name :
       {"nerrin_abi_version", "nerrin_last_error", "nerrin_model_load", "nerrin_model_free", "nerrin_model_backend",
        "nerrin_model_vocab_size", "nerrin_model_position", "nerrin_model_reset", "nerrin_prefill", "nerrin_decode",
        "nerrin_generate", "nerrin_generate_greedy", "nerrin_sample", "nerrin_tokenizer_load", "nerrin_tokenizer_free",
        "nerrin_tokenize", "nerrin_detokenize", "nerrin_service_mlx_policy_version", "nerrin_service_create",
        "nerrin_service_start", "nerrin_service_start_rgb", "nerrin_service_image_geometry", "nerrin_service_control",
        "nerrin_service_free"}) {
    EXPECT_NE(dlsym(handle_, name), nullptr) << name;
  }
  // The C++ engine behind the boundary stays hidden.
  EXPECT_EQ(dlsym(handle_, "_ZN6nerrin10load_modelERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11LoadOptionsE"),
            nullptr);
}

TEST_F(CInterfaceTest, LastErrorIsPerThreadAndClearedBySuccess) {
  ASSERT_NE(handle_, nullptr);
  NERRIN_BIND(nerrin_abi_version);
  NERRIN_BIND(nerrin_service_mlx_policy_version);
  NERRIN_BIND(nerrin_last_error);
  NERRIN_BIND(nerrin_model_load);
  NERRIN_BIND(nerrin_sample);
  EXPECT_EQ(nerrin_abi_version_(), 2);
  EXPECT_EQ(nerrin_service_mlx_policy_version_(), 1);
  EXPECT_STREQ(nerrin_last_error_(), "");

  nerrin_model* model = reinterpret_cast<nerrin_model*>(0x1);
  EXPECT_EQ(nerrin_model_load_(nullptr, nullptr, &model), 1);
  EXPECT_EQ(model, reinterpret_cast<nerrin_model*>(0x1));
  EXPECT_STREQ(nerrin_last_error_(), "null argument");
  EXPECT_EQ(nerrin_abi_version_(), 2);
  EXPECT_STREQ(nerrin_last_error_(), "null argument");

  std::string other;
  std::thread([&] { other = nerrin_last_error_(); }).join();
  EXPECT_EQ(other, "");

  const float logits[3] = {0, 2, 1};
  int32_t token = -1;
  EXPECT_EQ(nerrin_sample_(logits, 3, nullptr, 0, &token), 0);
  EXPECT_EQ(token, 1);
  EXPECT_STREQ(nerrin_last_error_(), "");

  nerrin_sampling bad{1.0f, 0.0f, 0, 0.0f, 0};
  EXPECT_EQ(nerrin_sample_(logits, 3, &bad, 0, &token), 1);
  EXPECT_EQ(std::string(nerrin_last_error_()).rfind("nerrin: ", 0), 0u) << nerrin_last_error_();
  EXPECT_EQ(nerrin_sample_(logits, 0, nullptr, 0, &token), 1);
  EXPECT_STREQ(nerrin_last_error_(), "bad arguments");
}

TEST_F(CInterfaceTest, NullHandlesAreHarmless) {
  ASSERT_NE(handle_, nullptr);
  NERRIN_BIND(nerrin_model_backend);
  NERRIN_BIND(nerrin_model_vocab_size);
  NERRIN_BIND(nerrin_model_position);
  NERRIN_BIND(nerrin_model_free);
  NERRIN_BIND(nerrin_tokenizer_free);
  NERRIN_BIND(nerrin_service_free);
  NERRIN_BIND(nerrin_decode);
  NERRIN_BIND(nerrin_last_error);
  NERRIN_BIND(nerrin_service_start_rgb);
  EXPECT_STREQ(nerrin_model_backend_(nullptr), "");
  EXPECT_EQ(nerrin_model_vocab_size_(nullptr), 0);
  EXPECT_EQ(nerrin_model_position_(nullptr), 0);
  nerrin_model_free_(nullptr);
  nerrin_tokenizer_free_(nullptr);
  nerrin_service_free_(nullptr);
  EXPECT_EQ(nerrin_decode_(nullptr, 1, nullptr), 1);
  EXPECT_STREQ(nerrin_last_error_(), "null model");
  EXPECT_EQ(nerrin_service_start_rgb_(nullptr, "{}", 2, nullptr, 3, [](void*, const char*, size_t) {}, nullptr), 1);
  EXPECT_STREQ(nerrin_last_error_(), "null argument");
}

TEST_F(CInterfaceTest, ModelLoadPrefillAndGenerate) {
  ASSERT_NE(handle_, nullptr);
  NERRIN_BIND(nerrin_model_load);
  NERRIN_BIND(nerrin_model_free);
  NERRIN_BIND(nerrin_model_backend);
  NERRIN_BIND(nerrin_model_vocab_size);
  NERRIN_BIND(nerrin_model_position);
  NERRIN_BIND(nerrin_model_reset);
  NERRIN_BIND(nerrin_prefill);
  NERRIN_BIND(nerrin_generate);
  NERRIN_BIND(nerrin_generate_greedy);
  NERRIN_BIND(nerrin_last_error);
  nerrin::testing::TempDir dir;
  nerrin::testing::write_tiny_decoder(dir.path(), {});

  nerrin_load_options unknown{"quantum", 0, 0, 0};
  nerrin_model* model = nullptr;
  EXPECT_EQ(nerrin_model_load_(dir.path().c_str(), &unknown, &model), 1);
  EXPECT_EQ(std::string(nerrin_last_error_()).rfind("nerrin: ", 0), 0u) << nerrin_last_error_();
  EXPECT_EQ(model, nullptr);

  nerrin_load_options options{nullptr, 0, -5, 2};
  ASSERT_EQ(nerrin_model_load_(dir.path().c_str(), &options, &model), 0) << nerrin_last_error_();
  EXPECT_STREQ(nerrin_model_backend_(model), "cpu");
  EXPECT_EQ(nerrin_model_vocab_size_(model), 64);

  const int32_t prompt[3] = {1, 2, 3};
  EXPECT_EQ(nerrin_prefill_(model, prompt, 0, nullptr), 1);
  EXPECT_STREQ(nerrin_last_error_(), "bad arguments");
  EXPECT_EQ(nerrin_prefill_(model, prompt, 3, nullptr), 0);
  EXPECT_EQ(nerrin_model_position_(model), 3);
  nerrin_model_reset_(model);
  EXPECT_EQ(nerrin_model_position_(model), 0);

  int32_t ids[4] = {-1, -1, -1, -1};
  int32_t count = -1;
  nerrin_timing timing{1, 1, 1};
  EXPECT_EQ(nerrin_generate_(model, prompt, 3, 0, nullptr, 0, ids, &count, &timing), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(timing.first_token_seconds, 0);
  EXPECT_EQ(timing.generated_tokens, 0);

  nerrin_model_reset_(model);
  ASSERT_EQ(nerrin_generate_greedy_(model, prompt, 3, 4, 0, ids, &count, &timing), 0) << nerrin_last_error_();
  EXPECT_EQ(count, 4);
  EXPECT_EQ(timing.generated_tokens, 4);
  EXPECT_EQ(nerrin_model_position_(model), 6);  // the last sampled id is not fed back
  nerrin_model_reset_(model);
  int32_t again[4] = {};
  ASSERT_EQ(nerrin_generate_greedy_(model, prompt, 3, 4, 0, again, &count, nullptr), 0);
  EXPECT_EQ(std::vector<int32_t>(ids, ids + 4), std::vector<int32_t>(again, again + 4));
  nerrin_model_free_(model);
}

}  // namespace
