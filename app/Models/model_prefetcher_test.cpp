/*
 * Drives a prefetcher on a single io_context with a virtual clock and a fake download that ends
 * only when the test says so. The fixture serves two catalogue models, and its helpers pump the
 * loop until a request is answered or the running download has been cleared. One test then walks
 * that shared state through the decisions in order, so each expectation depends on the calls
 * before it.
 */
#include "app/Models/model_prefetcher.h"

#include <gtest/gtest.h>

#include "app/Models/model_cache_access.h"
#include "app/Models/served_catalog_store.h"
#include "platform/exec/event.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace model_prefetcher_test {

using json::Json;
using Decision = ModelPrefetchDecision;

// Id, repository and revision are copied from the built-in entry so that the served row and the
// catalogue agree; the digests are filler of the right length.
Json servedLanguageModel(const MLXCatalogEntry& entry) {
  Json file = {{"path", "model.safetensors"}, {"sha256", std::string(64, 'a')}, {"size_bytes", 1024}};
  return {{"id", entry.id},
          {"workload_id", "mlx_llm"},
          {"supply",
           {{"kind", "snapshot"},
            {"framework", "MLXLLM"},
            {"repo", entry.repo},
            {"revision", entry.revision},
            {"tree_sha256", std::string(64, 'b')},
            {"files", Json::array({file})}}}};
}

class ModelPrefetcherTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the prefetcher goes before the loop, store and
  // policy it points to.
  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  ServedCatalogStore served_;
  ModelAutoDownloadPolicy autoDownload_;
  std::vector<MLXCatalogEntry> llm_;
  // Each download waits until the test lets it end with the given outcome.
  std::optional<bool> outcome_;
  int downloads_ = 0;
  std::unique_ptr<ModelPrefetcher> prefetcher_;

  void SetUp() override {
    for (const auto& e : MLXModelCatalog::availableEntries()) {
      if (e.kind == MLXModelKind::llm) llm_.push_back(e);
    }
    ASSERT_GE(llm_.size(), 2u);
    // Only the first two models are served, which leaves a third, if there is one, as the offered
    // but unserved case.
    served_.apply({{"models", Json::array({servedLanguageModel(llm_[0]), servedLanguageModel(llm_[1])})}});
    ModelPrefetcher::Options options;
    options.clock = clock_;
    options.servedCatalog = &served_;
    options.autoDownload = &autoDownload_;
    options.download = [this](MLXCatalogEntry) -> asio::awaitable<bool> {
      ++downloads_;
      while (!outcome_) co_await asio::post(io_, asio::use_awaitable);
      const bool ok = *outcome_;
      // Using up the outcome makes the next download wait for its own.
      outcome_.reset();
      co_return ok;
    };
    prefetcher_ = std::make_unique<ModelPrefetcher>(io_.get_executor(), std::move(options));
  }
  Decision request(const std::string& id, bool idle = true) {
    return exec::runUntilComplete(io_, prefetcher_->request(id, idle));
  }
  // Call this only while a download runs: otherwise the outcome stays set and ends the next
  // download at once.
  void endDownload(bool ok) {
    outcome_ = ok;
    while (exec::runUntilComplete(io_, prefetcher_->inFlight())) io_.poll();
  }
};

TEST_F(ModelPrefetcherTest, DecisionTable) {
  const std::string a = llm_[0].id, b = llm_[1].id;
  EXPECT_EQ(request("not-a-model"), Decision::notEligible);
  if (llm_.size() > 2) { EXPECT_EQ(request(llm_[2].id), Decision::notEligible) << "offered but not served"; }
  EXPECT_EQ(request(a, false), Decision::notIdle);
  EXPECT_EQ(downloads_, 0);
  EXPECT_EQ(request(a), Decision::start);
  EXPECT_EQ(request(a), Decision::alreadyPrefetching);
  EXPECT_EQ(request(b), Decision::alreadyPrefetching);
  endDownload(false);
  EXPECT_EQ(request(a), Decision::backingOff);
  autoDownload_.replaceDisabledIDs({a});
  EXPECT_EQ(request(a), Decision::autoDownloadDisabled);
  autoDownload_.replaceDisabledIDs({});
  // One second short of the 86,400 second back-off still refuses; the next second reaches the
  // limit exactly and is allowed.
  clock_->advance(std::chrono::seconds(86'399));
  EXPECT_EQ(request(a), Decision::backingOff);
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(request(a), Decision::start);
  endDownload(true);
  EXPECT_EQ(request(a), Decision::start) << "a success sets no refusal";
  endDownload(true);
  EXPECT_EQ(downloads_, 3);
}

}  // namespace model_prefetcher_test
}  // namespace tolvane
