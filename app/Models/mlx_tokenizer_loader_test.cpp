/*
 * Tests the tokenizer bridge against real files in a temporary folder. Each test writes the JSON
 * it needs, loads a bridge and compares the result with the engine's own tokenizer or with fixed
 * text. Because loading takes a snapshot of the folder, files have to be written before the load
 * that should see them.
 */
#include "app/Models/mlx_tokenizer_loader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/text/tokenizer_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace mlx_tokenizer_loader_test {

namespace fs = std::filesystem;

class TokenizerBridgeTest : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // load reads it. Writing a name again replaces its content.
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  testing::TempDir dir_{"tokenizer-bridge"};
};

TEST_F(TokenizerBridgeTest, ForwardsToTheEngineTokenizerAndNamesTheSpecialTokens) {
  write("tokenizer.json", nerrin::tokenizer_test::sentencepiece_json());
  // Covers both accepted forms of a special token: plain text for two of them and an object with
  // "content" for the end token.
  write("tokenizer_config.json",
        R"({"bos_token":"<s>","eos_token":{"content":"</s>","special":true},"unk_token":"<unk>"})");
  const TokenizerBridge bridge = MLXLoader::tokenizerLoader()(dir_.path());
  const nerrin::Tokenizer reference = nerrin::tokenizer_test::from_text(nerrin::tokenizer_test::sentencepiece_json());
  for (const bool special : {false, true}) {
    const std::vector<int> expected = reference.encode("Hello world", special);
    EXPECT_EQ(bridge.encode("Hello world", special), std::vector<std::int32_t>(expected.begin(), expected.end()));
  }
  const std::vector<std::int32_t> withSpecials = bridge.encode("Hello world", true);
  EXPECT_EQ(bridge.decode(withSpecials, true), "Hello world");
  EXPECT_NE(bridge.decode(withSpecials, false), "Hello world") << "the special tokens are kept";
  EXPECT_EQ(bridge.bosToken(), "<s>");
  EXPECT_EQ(bridge.eosToken(), "</s>");
  EXPECT_EQ(bridge.unknownToken(), "<unk>");
  const std::optional<std::int32_t> bos = bridge.convertTokenToId("<s>");
  ASSERT_TRUE(bos);
  EXPECT_EQ(bridge.convertIdToToken(*bos), "<s>");
  EXPECT_EQ(bridge.convertTokenToId("no such token"), std::nullopt);
  EXPECT_EQ(bridge.convertIdToToken(1'000'000), std::nullopt);
  EXPECT_EQ(bridge.convertIdToToken(-1), std::nullopt);
}

TEST_F(TokenizerBridgeTest, AppliesTheChatTemplateOrSaysThereIsNone) {
  write("tokenizer.json", nerrin::tokenizer_test::sentencepiece_json());
  // Loaded before any configuration exists, so this bridge keeps reporting no template even after
  // the file is written below.
  const TokenizerBridge without = TokenizerBridge::load(dir_.path());
  EXPECT_THROW(without.applyChatTemplate({{"user", "Hello"}}), TokenizerBridge::MissingChatTemplate);

  write("tokenizer_config.json", R"({"bos_token":"<s>","chat_template":)"
                                 R"("{{ bos_token }}{% for m in messages %}{{ m.content }}{% endfor %})"
                                 R"({% if enable_thinking is defined and not enable_thinking %} world{% endif %}"})");
  const TokenizerBridge with = TokenizerBridge::load(dir_.path());
  // The template emits "<s>", then "Hello", then " world" because the flag is defined and false,
  // which gives "<s>Hello world".
  const std::vector<std::int32_t> ids = with.applyChatTemplate({{"user", "Hello"}}, {}, {{"enable_thinking", false}});
  EXPECT_EQ(ids, with.encode("<s>Hello world", false));
  EXPECT_EQ(with.decode(ids, true), "Hello world");
}

TEST_F(TokenizerBridgeTest, RefusesWhatTheEngineDoesNotRead) {
  // The folder is still empty here. Each later step repairs or replaces the previous cause, so
  // every refusal has a single reason.
  EXPECT_ANY_THROW(TokenizerBridge::load(dir_.path())) << "no tokenizer.json";
  write("tokenizer.json", R"({"model":{"type":"WordPiece"}})");
  EXPECT_ANY_THROW(TokenizerBridge::load(dir_.path()));
  // Restores a valid tokenizer so that only the configuration can cause the last failure.
  write("tokenizer.json", nerrin::tokenizer_test::sentencepiece_json());
  write("tokenizer_config.json", "[1]");
  EXPECT_ANY_THROW(TokenizerBridge::load(dir_.path())) << "a configuration that is not an object";
}

}  // namespace mlx_tokenizer_loader_test
}  // namespace tolvane
