/*
 * Drives a ServedCatalogRefresher end to end: a manifest fetched from a test server is applied to
 * a private store, and a recording callback stands in for the removal of local model files. The
 * fixture wires server, manifest, store and refresher in SetUp, and refresh() runs the coroutine
 * to completion for the test body. The cases cover a changed catalogue, an unchanged one, a
 * callback that is itself awaited, and a fetch that fails after an earlier success.
 */
#include "app/Models/served_catalog_refresher.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Security/manifest_server_test_support.h"

namespace tolvane {
namespace served_catalog_refresher_test {

using json::Json;
using Result = ServedCatalogRefresher::Result;

// Both lists share "qwen3-4b": its row is accepted although the id is retired, so "not-offered" is
// the one row refused.
Json servedPayload() {
  Json payload = Json::object();
  payload["catalog_epoch"] = "epoch-1";
  payload["retired_model_ids"] = Json::array({"qwen3-4b", "glm-ocr"});
  payload["mlx_catalog"] = Json::array({Json{{"id", "qwen3-4b"}}, Json{{"id", "not-offered"}}});
  payload["models"] = Json::array();
  return payload;
}

// A real manifest from the test coordinator on 127.0.0.1, applied to a store
// of the test's own; the model manager's reconciliation is recorded.
class ServedCatalogRefresherTest : public testing::ManifestServerFixture {
 protected:
  void SetUp() override {
    ManifestServerFixture::SetUp();
    routes_.setPayload(servedPayload());
    manifest_ = makeManifest();
    refresher_ = std::make_unique<ServedCatalogRefresher>(*manifest_, store_, [this](const std::set<std::string>& retired) {
      reconciled_.push_back(retired);
      return std::vector<std::string>{"glm-ocr"};  // the one that was on disk
    });
  }

  Result refresh() { return await(refresher_->refresh()); }

  // The refresher keeps references to the manifest and the store, and its callback writes to
  // reconciled_. Members are destroyed in reverse order, so refresher_ must stay last.
  std::unique_ptr<SignedManifest> manifest_;
  ServedCatalogStore store_;
  std::vector<std::set<std::string>> reconciled_;
  std::unique_ptr<ServedCatalogRefresher> refresher_;
};

TEST_F(ServedCatalogRefresherTest, AppliesTheManifestAndEvictsRetiredModelsOnlyWhenChanged) {
  Result first = refresh();
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.rejectedRows,
            std::vector<std::string>{"not-offered: not in this build's compiled offered-model allowlist"});
  // The result carries the callback's answer, one id, and not the two retired ids it was asked
  // about.
  EXPECT_EQ(first.evictedModelIDs, std::vector<std::string>{"glm-ocr"});
  ASSERT_EQ(reconciled_.size(), 1u);
  EXPECT_EQ(reconciled_[0], (std::set<std::string>{"glm-ocr", "qwen3-4b"}));
  EXPECT_EQ(store_.epoch(), "epoch-1");

  Result same = refresh();  // a fresh fetch of the same contents
  // Two requests show that the second refresh did fetch, so the skipped eviction comes from equal
  // contents.
  EXPECT_EQ(routes_.requestCount(), 2);
  EXPECT_FALSE(same.changed);
  EXPECT_TRUE(same.evictedModelIDs.empty());
  EXPECT_EQ(reconciled_.size(), 1u);
}

// The host's form: the model manager's reconciliation runs on its own actor,
// awaited by the refresh.
TEST_F(ServedCatalogRefresherTest, AnAwaitedReconciliationReportsWhatItRemoved) {
  std::vector<std::set<std::string>> asked;
  ServedCatalogRefresher refresher = ServedCatalogRefresher::reconciling(
      *manifest_, store_, [&asked](std::set<std::string> retired) -> asio::awaitable<std::vector<std::string>> {
        asked.push_back(retired);
        co_return std::vector<std::string>{"qwen3-4b"};
      });
  const Result result = await(refresher.refresh());
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(result.evictedModelIDs, std::vector<std::string>{"qwen3-4b"});
  EXPECT_EQ(asked, (std::vector<std::set<std::string>>{{"glm-ocr", "qwen3-4b"}}));
}

TEST_F(ServedCatalogRefresherTest, NoManifestLeavesTheStoreAsItWas) {
  ASSERT_TRUE(refresh().changed);
  routes_.setBehaviour({503});
  Json changed = servedPayload();
  changed["catalog_epoch"] = "epoch-2";
  // The new epoch would show up in the store if the failed fetch were applied after all.
  routes_.setPayload(changed);
  Result result = refresh();
  EXPECT_FALSE(result.changed);
  EXPECT_TRUE(result.rejectedRows.empty());
  EXPECT_TRUE(result.evictedModelIDs.empty());
  EXPECT_EQ(store_.epoch(), "epoch-1");
  EXPECT_EQ(store_.retired().size(), 2u);
  EXPECT_EQ(manifest_->unavailableMessage(), "signed model manifest is unavailable (http_503)");
}

}  // namespace served_catalog_refresher_test
}  // namespace tolvane
