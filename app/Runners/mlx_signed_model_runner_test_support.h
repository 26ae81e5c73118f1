// Test fixture of the embedding and rerank runners: the test coordinator
// serving the signed model manifest and task inputs on 127.0.0.1, one model
// snapshot in the shared verified store at the catalogue's pinned repository
// and revision, and the real service binary, spawned when a job reaches it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/Execution/contract_conventions.h"
#include "app/Runners/runner_job_test_support.h"
#include "app/Runners/xpc_mlx_embed_runner.h"
#include "app/Security/manifest_server_test_support.h"
#include "app/Security/phase_telemetry.h"
#include "compute-service/spawned_service_test_support.h"
#include "platform/files/scoped_env.h"
#include "test-support/coordinator/download_routes.h"

namespace tolvane::testing {

// What a job ends with when the coordinator's manifest answers 503.
inline constexpr char kManifestUnavailable[] = "Model load failed: signed model manifest is unavailable (http_503)";

class MLXSignedModelRunnerFixture : public ManifestServerFixture {
 protected:
  MLXSignedModelRunnerFixture(const std::string& name, std::string modelID, std::string workloadID)
      : store_(name, "router-test-" + name), modelID_(std::move(modelID)), workloadID_(std::move(workloadID)) {}

  // Places `model` in the shared store and serves a manifest that offers it.
  void offer(const std::filesystem::path& model) {
    routerKeys_.emplace("TOLVANE_TEST_ROUTER_KEYS", routes_.signer().routerKeyEnvironmentEntry());
    const MLXCatalogEntry pinned = *MLXModelCatalog::entry(modelID_);
    entry_ = store_.addSnapshot(model, std::string(MLXModelCatalog::frameworkLabel(pinned.kind)), modelID_,
                                workloadID_);
    entry_["supply"]["repo"] = pinned.repo;
    entry_["supply"]["revision"] = pinned.revision;
    serve(entry_);
  }
  void serve(const json::Json& entry) { routes_.setPayload({{"models", json::Json::array({entry})}}); }

  // A fresh manifest client each time: one job's failed fetch does not hold
  // the next one in its back-off.
  SignedModelRunnerEnvironment environment() {
    manifest_ = makeManifest();
    SignedModelRunnerEnvironment env;
    env.connect = computeServiceConnector(activator_, COMPUTE_SERVICE_PATH);
    env.manifest = manifest_;
    env.availableEntries = [] {
      std::vector<MLXCatalogEntry> rows;
      for (const char* id : {"phi-4-mini", "minilm-l6-v2", "qwen3-reranker-0.6b"}) rows.push_back(*MLXModelCatalog::entry(id));
      return rows;
    };
    env.servedIDs = [this] { return served_; };
    env.download = localDownload(scratch_);
    return env;
  }
  // Jobs that must end before any request goes out.
  SignedModelRunnerEnvironment unreachableService() {
    SignedModelRunnerEnvironment env = environment();
    env.connect = testing::unreachableService();
    return env;
  }

  TaskAssignment assignment(const std::string& id, std::optional<std::string> inlineJSON) const {
    TaskAssignment t;
    t.id = id;
    t.type = workloadID_;
    t.requirements.modelId = modelID_;
    t.inlineInputJSON = std::move(inlineJSON);
    return t;
  }
  // The URL the coordinator serves `body` at as a JSON task input.
  std::string inputURL(const std::string& id, std::string body) {
    downloads_.serve(id, DownloadArtifact{200, {{"Content-Type", "application/json"}}, std::move(body)});
    return server_.baseUrl() + DownloadRoutes::path(id);
  }

  using Run = RunnerRun;

  template <class Runner>
  Run run(TaskAssignment task, SignedModelRunnerEnvironment env) {
    return runOn(std::make_shared<Runner>(io_.get_executor(), std::move(env)), std::move(task));
  }
  Run runOn(const std::shared_ptr<WorkloadRunner>& runner, TaskAssignment task) {
    PhaseTimingCollector collector;
    Run outcome = runRunnerJob(io_, runner, std::move(task), exec::TaskContext(clock_).with(collector.sink()));
    outcome.metrics = collector.values();
    return outcome;
  }

  // The phase values the runner itself records (the manifest fetch adds its own).
  static std::map<std::string, std::int64_t> workerMetrics(const Run& r) {
    std::map<std::string, std::int64_t> worker;
    for (const auto& [key, value] : r.metrics)
      if (key.starts_with("worker_")) worker.emplace(key, value);
    return worker;
  }

  // No downloaded input left anywhere under the scratch root.
  bool scratchHoldsNoFile() const { return holdsNoFile(scratch_); }

  SpawnedServiceStore store_;
  const std::string modelID_;
  const std::string workloadID_;
  // The spawned service trusts the key that signs the coordinator's manifests.
  std::optional<files::testing::ScopedEnv> routerKeys_;
  // Residency is checked here: the spawned service must not give up its model
  // because other work presses on this machine's memory.
  files::testing::ScopedEnv pressure_{"TOLVANE_TEST_MEMORY_PRESSURE", "off"};
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", COMPUTE_SERVICE_PATH};
  std::shared_ptr<SignedManifest> manifest_ = makeManifest();
  std::set<std::string> served_{"minilm-l6-v2", "qwen3-reranker-0.6b", "phi-4-mini"};
  DownloadRoutes downloads_{server_};
  std::filesystem::path scratch_ = store_.dir() / "tasks";
  json::Json entry_;
};

// The fixture of one signed-model kind: its runner and workload, and its
// model: the files `writeModel` puts in a directory, offered by the manifest
// at SetUp. Without `writeModel` the manifest answers 503, so input that
// passes the kind's checks meets kManifestUnavailable.
template <class Runner>
class SignedModelKindFixture : public MLXSignedModelRunnerFixture {
 protected:
  using ModelWriter = std::function<void(const std::filesystem::path&)>;
  SignedModelKindFixture(const std::string& name, std::string modelID, ModelWriter writeModel)
      : MLXSignedModelRunnerFixture(name, std::move(modelID), Runner::kWorkloadID),
        writeModel_(std::move(writeModel)) {}

  void SetUp() override {
    MLXSignedModelRunnerFixture::SetUp();
    const std::filesystem::path model = store_.dir() / "model";
    if (writeModel_) {
      writeModel_(model);
      offer(model);
    } else {
      routes_.setBehaviour({.status = 503});
    }
  }

  Run run(TaskAssignment task, SignedModelRunnerEnvironment env) {
    return MLXSignedModelRunnerFixture::run<Runner>(std::move(task), std::move(env));
  }

  // A payload of the kind's input and the error its job ends with.
  struct InputCase {
    const char* name;
    std::optional<std::string> payload;
    std::string error;
  };
  // Each job ends with its case's error before any request goes out; only
  // input that passes the kind's checks reaches the manifest (which the
  // cases expect to be unavailable).
  void expectInputChecked(const std::vector<InputCase>& cases) {
    for (const InputCase& c : cases) {
      SCOPED_TRACE(c.name);
      const int before = routes_.requestCount();
      const Run r = run(assignment("input-case", c.payload), unreachableService());
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(routes_.requestCount() - before, c.error == kManifestUnavailable ? 1 : 0)
          << "input is checked before the manifest";
    }
  }

 private:
  ModelWriter writeModel_;
};

// A worker's reply as the reply-check tests build it: `change` edits the
// response or its inline result document before the document is folded in.
using ReplyChange = std::function<void(json::Json& response, json::Json& document)>;
inline std::string workerReply(json::Json response, json::Json document, const ReplyChange& change) {
  change(response, document);
  if (response.is_object() && !response.contains("inline_result_json"))
    response["inline_result_json"] = document.dump();
  return response.dump();
}
struct ReplyFault {
  const char* name;
  ReplyChange change;
};
// Each fault's reply is refused by `check` with `message`; the valid reply
// padded with whitespace to `maxBytes` passes, one byte more is refused
// before any parsing.
template <class Check>
void expectRepliesChecked(const Check& check, const std::function<std::string(const ReplyChange&)>& reply,
                          const std::vector<ReplyFault>& faults, const char* message, std::size_t maxBytes) {
  for (const ReplyFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    try {
      check(reply(fault.change));
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  const std::string valid = reply([](json::Json&, json::Json&) {});
  const std::string atCap = valid + std::string(maxBytes - valid.size(), ' ');
  EXPECT_NO_THROW(check(atCap));
  EXPECT_THROW(check(atCap + " "), contracts::ContractError);
}

}  // namespace tolvane::testing
