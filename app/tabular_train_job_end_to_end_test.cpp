// Tabular training from the coordinator's signed assignment to its committed
// result, through the provider host, the runner and the real, sandboxed
// compute service (its "tabular" job family module). The table is drawn from
// a known rule; the trained model, reloaded in XGBoost here, must score the
// held-out rows (found here, independently of the service) exactly as the
// job reports, and above 0.9. Tables that are too large, too wide, lack
// their label column or have ragged rows are refused with the job's errors.
#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_tabular_training_contract.h"
#include "app/provider_host_test_support.h"
#include "compute-service/TabularTraining/tabular_test_support.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace tabular_train_job {

using namespace std::chrono_literals;
using tabular::testing::GeneratedTable;
using tabular::testing::ReloadedForest;
using tabular::testing::Row;

constexpr char kWorkload[] = "createml_train";
constexpr double kAccuracyThreshold = 0.9;

ControlPlaneAccount tabularAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {kWorkload};
  return account;
}

std::vector<Row> heldOut(const GeneratedTable& table) {
  std::vector<Row> rows;
  for (const std::size_t i : tabular::testing::heldOutRows(table.rows.size())) rows.push_back(table.rows[i]);
  return rows;
}

class TabularTrainJobEndToEndTest : public ProviderHostFixture {
 protected:
  TabularTrainJobEndToEndTest() : ProviderHostFixture("tabular-e2e", tabularAccount()) {}

  // The workload is not in the build's shipped offering; the test build
  // offers it beside it, as the local run does with the CPU benchmark.
  void start() { startOnAServingMachine({kWorkload}); }

  json::Json plainAssignment(const std::string& taskId, const json::Json& input, bool upload) {
    TaskAssignment task = durableAssignment(taskId, kWorkload, "marketplace_standard");
    task.inlineInputJSON = json::dump(input);
    if (upload) task.resultPutURL = ResultUploads::url(coordinator_, taskId);
    return task.toJson();
  }

  // The reason of a failed plain job over `csv` ("csv_text").
  std::string refusal(const std::string& taskId, const std::string& csv, const std::string& target = "label") {
    router_.sendSigned("assign", plainAssignment(taskId, {{"target", target}, {"csv_text", csv}}, false));
    const auto frame = terminal(taskId, 120s);
    if (!frame) return "no terminal frame";
    if ((*frame)["type"] != "failed") return "not failed: " + frame->dump();
    return (*frame)["payload"].value("reason", std::string());
  }

  // The model the job delivered, checked against the rule on the held-out rows.
  static void expectModelScoresAsReported(const std::string& model, const GeneratedTable& table, double reported) {
    const ReloadedForest forest(model);
    EXPECT_EQ(forest.attribute("class_labels"), json::Json({"blue", "high", "low"}));
    const std::vector<Row> rows = heldOut(table);
    const double reloaded = tabular::testing::accuracy(forest.classify(rows), rows);
    EXPECT_DOUBLE_EQ(reloaded, reported) << "the reloaded model predicts the labels the job scored";
    EXPECT_GT(reloaded, kAccuracyThreshold);
  }
};

TEST_F(TabularTrainJobEndToEndTest, APlainTableTrainsAModelThatReloadsAndScoresAsReported) {
  start();

  const GeneratedTable table = tabular::testing::generateTable(3000, 21);
  router_.sendSigned("assign", plainAssignment("tabular-1",
                                               {{"payload", {{"target", "label"}, {"task", "Classify"}}},
                                                {"csv_b64", json::base64Encode(table.csv)}},
                                               true));
  const auto frame = terminal("tabular-1", 240s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "createml_train");
  const json::Json result = json::parse(payload.value("inline_result_json", std::string("{}")));
  EXPECT_EQ(result["object"], "createml.train.result");
  EXPECT_EQ(result["engine"], "createml:xpc_v1");
  EXPECT_EQ(result["task"], "classify");
  EXPECT_EQ(result["rows"], 3000);
  EXPECT_EQ(result["features"], json::Json({"x1", "color", "x2", "noise", "value"}));
  EXPECT_FALSE(result.contains("rmse"));
  ASSERT_TRUE(result.contains("output_uri")) << result.dump();
  EXPECT_DOUBLE_EQ(payload["metering"]["minutes"].get<double>(), result["usage"]["minutes"].get<double>());

  const auto model = uploads_.body("tabular-1");
  ASSERT_TRUE(model);
  EXPECT_EQ(result["model_bytes"], model->size());
  expectModelScoresAsReported(*model, table, result["validation_accuracy"].get<double>());
  commit("tabular-1");
}

TEST_F(TabularTrainJobEndToEndTest, ASealedTableComesBackAsCiphertextThatOpensToTheModel) {
  start();
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());

  const GeneratedTable table = tabular::testing::generateTable(2500, 33);
  const SealedCreateMLTrainInputBundle::Header header{"label", "classify", 100'000, table.csv.size()};
  const std::string headerJSON = SealedCreateMLTrainInputBundle::header(header);
  const std::string_view payloads[] = {table.csv};
  const std::string bundle = sealed::packInputBundle(SealedCreateMLTrainInputBundle::kMagic, headerJSON, payloads);
  const std::string taskId = "sealed-tabular-1";
  const crypto::Bytes taskKey = crypto::randomBytes(32);
  const auto input = sealer.encryptInput(crypto::asBytes(bundle), taskKey, taskId, 4'194'304);
  SealedExecutionManifest manifest = sealer.manifest(taskId, kWorkload, taskKey, input.descriptor, EnvelopeSigner::nowMs());
  manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 104'988'672, 4'194'304};
  downloads_.serve("input-" + taskId, DownloadArtifact{200,
                                                       {{"Content-Type", "application/octet-stream"}},
                                                       std::string(input.bytes.begin(), input.bytes.end())});
  TaskAssignment task = durableAssignment(taskId, kWorkload, "sealed_marketplace");
  task.sealedExecution = SealedExecutionAssignment{sealer.sign(manifest.toJson()),
                                                   coordinator_.baseUrl() + DownloadRoutes::path("input-" + taskId),
                                                   ResultUploads::url(coordinator_, taskId)};
  router_.sendSigned("assign", task.toJson());

  const auto frame = terminal(taskId, 240s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "createml_train:sealed_xpc_file_v1");
  EXPECT_FALSE(payload.contains("inline_result_json"));
  const auto uploaded = uploads_.body(taskId);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->find("createml.train.result"), std::string::npos) << "the app uploads ciphertext only";
  const std::string opened = openSealedOutput(sealer, taskKey, taskId, payload, *uploaded);
  const sealed::OutputBundleView view =
      sealed::unpackOutputBundle(opened, SealedCreateMLTrainOutputBundle::kMagic, SealedCreateMLTrainOutputBundle::kResultMaxBytes);
  const json::Json result = json::parse(view.resultJSON);
  EXPECT_EQ(result["rows"], 2500);
  EXPECT_EQ(result["rmse"], nullptr);
  EXPECT_EQ(result["model_bytes"], view.file.size());
  expectModelScoresAsReported(std::string(view.file), table, result["validation_accuracy"].get<double>());
  // No plaintext, table, model or bundle stays in the service's scratch.
  const auto leftovers = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "service-tmp")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("tv-sealed-", 0) == 0 || name.rfind("tv-xpc-createml", 0) == 0) ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return leftovers() == 0; }, 10s)) << leftovers() << " files left";
  commit(taskId);
}

// Each refusal comes from the service's reading of the table, before any
// training: the contract's invalidInput, of which only the case number
// crosses from the service (the app has no text of its own for it).
TEST_F(TabularTrainJobEndToEndTest, TablesTheServiceRefuses) {
  start();
  const std::string invalid = "(XPCCreateMLTrainContractError error 2.)";
  std::string wide = "label";
  for (int i = 0; i < 100'000; ++i) wide += ",c" + std::to_string(i);
  const std::string tooWide = refusal("wide", wide + "\nx" + std::string(100'000, ',') + "\n");
  EXPECT_NE(tooWide.find(invalid), std::string::npos) << "100,000 columns: " << tooWide;
  const GeneratedTable table = tabular::testing::generateTable(50, 4);
  const std::string noLabel = refusal("no-label", table.csv, "species");
  EXPECT_NE(noLabel.find(invalid), std::string::npos) << "no such label column: " << noLabel;
  const std::string ragged = refusal("ragged", table.csv + "0.5,red,low\n");
  EXPECT_NE(ragged.find(invalid), std::string::npos) << "a ragged row: " << ragged;
}

}  // namespace tabular_train_job
}  // namespace tolvane::testing
