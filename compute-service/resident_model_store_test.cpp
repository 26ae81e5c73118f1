/*
 * Checks the key format and then what the slot does when a model is kept, taken or evicted. The
 * slot tests share a fixture whose recorder() makes callbacks that write to `evictions`, so the
 * names, number and order of evictions can be compared as one vector. Each of these tests gets its
 * own store, so the shared instance plays no part in them.
 */
#include "compute-service/resident_model_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace resident_model_store_test {

struct ChatModel {
  std::string name;
};
struct SpeechModel {};

TEST(ResidentModelStoreTest, KeyJoinsValidPartsOnly) {
  const std::string max(256, 'a');
  std::string maxMultibyte;
  for (int i = 0; i < 128; ++i) maxMultibyte += "\xC3\xA9";  // 128 x U+00E9 = 256 bytes
  struct Case {
    const char* name;
    std::string runtime, modelID, digest;
    std::optional<std::string> expected;
  };
  // Lengths count bytes, not characters: 128 two-byte characters just fit into 256, and one more
  // "x" makes 257.
  const Case cases[] = {
      {"plain", "mlx_llm", "org/model", "sha256:ab", "mlx_llm|org/model|sha256:ab"},
      {"256 bytes", max, "m", "d", max + "|m|d"},
      {"256 UTF-8 bytes", "r", maxMultibyte, "d", "r|" + maxMultibyte + "|d"},
      {"257 bytes", "r", "m", max + "b", std::nullopt},
      {"257 UTF-8 bytes", "r", maxMultibyte + "x", "d", std::nullopt},
      {"empty runtime", "", "m", "d", std::nullopt},
      {"empty model", "r", "", "d", std::nullopt},
      {"empty digest", "r", "m", "", std::nullopt},
      {"bar in model", "r", "a|b", "d", std::nullopt},
      {"bar alone", "|", "m", "d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResidentModelStore::key(c.runtime, c.modelID, c.digest), c.expected);
  }
}

class ResidentModelStoreSlotTest : public ::testing::Test {
 protected:
  // Records each eviction by name, and whether the slot was already empty
  // when it ran (which also proves the store's lock was not held).
  std::function<void()> recorder(std::string name) {
    return [this, name] { evictions.push_back(name + (store.holdsModel() ? ":occupied" : ":empty")); };
  }

  // Destroying the store does not call a stored onEvict, so a model left in the slot when a test
  // ends records nothing; that matters because `evictions` is destroyed before `store`.
  ResidentModelStore store;
  std::vector<std::string> evictions;
  const std::optional<std::string> keyA = ResidentModelStore::key("mlx_llm", "a", "d1");
  const std::optional<std::string> keyB = ResidentModelStore::key("mlx_llm", "b", "d2");
};

TEST_F(ResidentModelStoreSlotTest, KeepingTheSameObjectAgainDoesNotEvictIt) {
  auto model = std::make_shared<ChatModel>();
  store.keep(model, keyA, recorder("first"));
  // Same key and same object: keep() returns early, and the "second" callback is dropped without
  // being called.
  store.keep(model, keyA, recorder("second"));
  EXPECT_TRUE(evictions.empty());
  EXPECT_EQ(store.take<ChatModel>(keyA), model);
  store.evict();
  EXPECT_EQ(evictions, std::vector<std::string>{"first:empty"}) << "the first onEvict stays with the object";
}

TEST_F(ResidentModelStoreSlotTest, KeepingANewModelEvictsThePreviousOnceBeforeStoring) {
  struct Case {
    const char* name;
    bool sameKey;
  };
  for (const Case& c : {Case{"same key, other object", true}, Case{"other key", false}}) {
    SCOPED_TRACE(c.name);
    // Both cases use one store, so the record of the first is cleared here, and evict() at the end
    // of the loop empties the slot.
    evictions.clear();
    auto first = std::make_shared<ChatModel>(ChatModel{"first"});
    auto second = std::make_shared<ChatModel>(ChatModel{"second"});
    const auto secondKey = c.sameKey ? keyA : keyB;
    store.keep(first, keyA, recorder("first"));
    store.keep(second, secondKey, recorder("second"));
    EXPECT_EQ(evictions, std::vector<std::string>{"first:empty"});
    EXPECT_EQ(store.take<ChatModel>(secondKey), second);
    // With the same key, keyA now finds the second model, so only the other-key case can expect
    // nothing.
    if (!c.sameKey) {
      EXPECT_EQ(store.take<ChatModel>(keyA), nullptr);
    }
    store.evict();
  }
}

TEST_F(ResidentModelStoreSlotTest, KeepWithoutKeyLeavesTheSlotAlone) {
  auto kept = std::make_shared<ChatModel>();
  store.keep(kept, keyA, recorder("kept"));
  store.keep(std::make_shared<ChatModel>(), std::nullopt, recorder("unkeyed"));
  EXPECT_TRUE(evictions.empty());
  EXPECT_EQ(store.take<ChatModel>(keyA), kept);
}

TEST_F(ResidentModelStoreSlotTest, TakeMatchesKeyAndTypeAndLeavesTheModel) {
  auto model = std::make_shared<ChatModel>();
  store.keep(model, keyA, recorder("model"));
  // The key matches but the class differs; without the type check the pointer would be cast to a
  // class it does not point to.
  EXPECT_EQ(store.take<SpeechModel>(keyA), nullptr) << "another class";
  EXPECT_EQ(store.take<ChatModel>(keyB), nullptr) << "another key";
  EXPECT_EQ(store.take<ChatModel>(std::nullopt), nullptr) << "no key";
  EXPECT_TRUE(store.holdsModel());
  EXPECT_EQ(store.take<ChatModel>(keyA), model);
  EXPECT_EQ(store.take<ChatModel>(keyA), model) << "take leaves the model in the slot";
  EXPECT_TRUE(evictions.empty());
}

TEST_F(ResidentModelStoreSlotTest, TwoEvictionsRunOnEvictOnce) {
  auto model = std::make_shared<ChatModel>();
  std::weak_ptr<ChatModel> watch = model;
  // Moved in, so that the slot holds the only reference; a local copy would keep `watch` from
  // expiring.
  store.keep(std::move(model), keyA, recorder("model"));
  store.evict();
  // The first call left an empty slot, so there is neither a callback nor a model to release here.
  store.evict();
  EXPECT_EQ(evictions, std::vector<std::string>{"model:empty"});
  EXPECT_FALSE(store.holdsModel());
  EXPECT_TRUE(watch.expired()) << "the store no longer owns the model";
}

TEST(ResidentModelStoreSharedTest, IsOneInstance) {
  EXPECT_EQ(&ResidentModelStore::shared(), &ResidentModelStore::shared());
}

}  // namespace resident_model_store_test
}  // namespace tolvane
