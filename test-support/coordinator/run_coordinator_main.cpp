// The coordinator of the local run (scripts/run.sh):
//   tolvane-run-coordinator --describe-to FILE [--deadline SECONDS] [--chat-model SNAPSHOT [--expect TEXT]]
//                           [--done-file FILE] [--slow-model-download]
// Starts the control plane, artifact bridge, model hub and router on
// 127.0.0.1, writes what the provider needs to reach them to FILE (0600),
// waits for a provider to come online, assigns one plain and one sealed CPU
// benchmark, then one plain and one sealed chat, and serves the chat's model
// through its hub and signed model manifest; prints what comes back (for the
// plain chat the text streamed while it ran and the decode speed) and commits
// it. The chat model is the published checkpoint whose snapshot folder
// --chat-model names, served under the pin of a catalogue model this build
// does not offer (the description offers it to the provider's test build);
// its prompt has one right answer at temperature 0, and either answer that
// lacks TEXT ("Paris" by default) fails the run. Without --chat-model it is
// a small model of random weights generated beside FILE (gibberish answers,
// for machines without the model hub). With --done-file the coordinator
// writes its verdict there once the jobs are done and keeps its router up
// until the provider has gone offline (the caller stops it), so the provider
// never sees its link drop. With --job-stream N it assigns N small plain jobs
// one after the other instead (after one that warms the service up; FILE.start
// marks the stream's start) and prints jobs per minute and the time per job
// (scripts/bench-provider.sh adds the app's own processor time). Exits 0 when
// every job completed, 1 otherwise.
// With --slow-model-download the manifest also names a second small model
// whose last file never arrives, so a download started from the app's models
// page stays half-way (for its screenshots); the coordinator then keeps
// serving after the jobs until its deadline.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "app/Models/generated_offering_policy.h"
#include "app/Models/mlx_model_catalog.h"
#include "app/Security/quarantine.h"
#include "platform/crypto/p256.h"
#include "test-support/coordinator/chat_jobs.h"
#include "test-support/coordinator/account_routes.h"
#include "test-support/coordinator/control_plane_routes.h"
#include "test-support/coordinator/coordinator_description.h"
#include "test-support/coordinator/cpu_bench_jobs.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/coordinator/hub_snapshot.h"
#include "test-support/coordinator/manifest_routes.h"
#include "test-support/coordinator/model_hub_routes.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/coordinator/test_router.h"
#include "test-support/sealer/test_sealer.h"

namespace {

using namespace tolvane;
using namespace tolvane::testing;
using Clock = std::chrono::steady_clock;

// A small language model under the pin of "qwen3-4b" whose last file (past
// half its bytes) stalls on every request; its manifest row.
json::Json publishStalledModel(ModelHubRoutes& hub) {
  const std::optional<MLXCatalogEntry> pin = MLXModelCatalog::entry("qwen3-4b");
  if (!pin) throw std::runtime_error("the catalogue does not offer qwen3-4b");
  const HubSnapshot model{pin->id, "mlx_llm", "MLXLLM", pin->repo, pin->revision,
                          {{"config.json", R"({"model_type":"qwen3"})"},
                           {"model.safetensors", std::string(2'000'000, 'w')},
                           {"tokenizer.json", "{}"},
                           {"tokenizer_config.json", "{" + std::string(2'000'000, ' ') + "}"}}};
  model.serveOn(hub);
  for (int i = 0; i < 30; ++i) hub.fail(model.hubPath("tokenizer_config.json"), {.stallAfterHead = true});
  return model.manifestRow();
}

// The catalogue model a published checkpoint's chat is served as: a llama
// like the checkpoint the run fetches, and not offered by the build, so only
// the run's test offering lets the provider take it.
constexpr char kCheckpointChatModelId[] = "llama-3.2-1b";

struct ChatChoice {
  std::filesystem::path generatedDirectory;  // where a generated model goes
  std::optional<std::filesystem::path> checkpoint;
  std::string expect;
};

// The resource profile of a published checkpoint: its weights as they lie
// on disk and a 16-bit key-value cache of every layer.
json::Json measuredProfile(const std::filesystem::path& snapshot) {
  std::int64_t weights = 0;
  for (const auto& entry : std::filesystem::directory_iterator(snapshot)) {
    if (entry.path().extension() == ".safetensors") weights += static_cast<std::int64_t>(entry.file_size());
  }
  std::ifstream in(snapshot / "config.json");
  const json::Json config = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const std::int64_t layers = config.at("num_hidden_layers").get<std::int64_t>();
  const std::int64_t heads = config.at("num_attention_heads").get<std::int64_t>();
  const std::int64_t kvHeads = config.value("num_key_value_heads", heads);
  const std::int64_t headDim = config.value("head_dim", config.at("hidden_size").get<std::int64_t>() / heads);
  return {{"minimum_memory_gb", 1}, {"weights_bytes", weights}, {"kv_bytes_per_token", 2 * layers * kvHeads * headDim * 2}};
}

class Run {
 public:
  Run(std::chrono::seconds deadline, const ChatChoice& chat, bool stalledModel)
      : until_(Clock::now() + deadline),
        model_(chat.checkpoint ? publishCheckpointForChat(*chat.checkpoint, hub_, kCheckpointChatModelId)
                               : publishChatModel(chat.generatedDirectory, hub_)),
        expect_(chat.checkpoint ? chat.expect : std::string()) {
    if (chat.checkpoint) {
      request_.modelId = model_.id;
      request_.prompt = "What is the capital of France? Answer with one word.";
      request_.temperature = 0;
      request_.maxTokens = 24;
    }
    coordinator_.respondWith("POST", std::string(Quarantine::kReportPath), {204, {}, {}});
    json::Json models = json::Json::array({model_.manifestEntry});
    if (stalledModel) models.push_back(publishStalledModel(hub_));
    manifest_.setPayload({{"models", models}});
  }

  bool describeTo(const std::string& path) const {
    const LocalModelSupply models{coordinator_.port(), manifest_.signer().routerKeyEnvironmentEntry()};
    json::Json offering = json::Json::object();
    if (model_.id != ChatModel::kModelId) offering["mlx_llm"][model_.id] = measuredProfile(model_.directory);
    return writeCoordinatorDescription(path, coordinator_, router_, account_, models, true, offering);
  }

  int main() {
    std::cout << "coordinator: control plane " << coordinator_.baseUrl() << ", router " << router_.url() << std::endl;
    if (!router_.waitUntil([](const auto& all) { return !all.empty() && !all.back().framesOfType("heartbeat").empty(); },
                           left())) {
      return fail("no provider came online");
    }
    std::cout << "coordinator: provider online, heartbeat received" << std::endl;

    router_.sendSigned("assign", plainCPUBenchAssignment("plain-1"));
    const auto plain = terminal("plain-1");
    if (!plain) return fail("the plain job has no result");
    report("plain job plain-1", *plain);
    if ((*plain)["type"] != "complete") return fail("the plain job failed");
    std::cout << "  result: " << (*plain)["payload"].value("inline_result_json", std::string()) << std::endl;
    commit("plain-1");

    if (!waitFor([&] { return controlPlane_.provenExecutorKey().has_value(); })) {
      return fail("the provider registered no executor key");
    }
    const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                            router_.signer());
    const SealedCPUBenchJob job = sealedCPUBenchAssignment("sealed-1", sealer, downloads_, coordinator_);
    router_.sendSigned("assign", job.assignment);
    const auto sealed = terminal("sealed-1");
    if (!sealed) return fail("the sealed job has no result");
    report("sealed job sealed-1", *sealed);
    if ((*sealed)["type"] != "complete") return fail("the sealed job failed");
    const auto uploaded = uploads_.body("sealed-1");
    if (!uploaded) return fail("the sealed job uploaded nothing");
    std::cout << "  uploaded ciphertext: " << uploaded->size() << " bytes at "
              << (*sealed)["payload"].value("result_uri", std::string()) << std::endl;
    try {
      std::cout << "  decrypted by the coordinator: "
                << openSealedCPUBenchOutput(sealer, job, (*sealed)["payload"], *uploaded) << std::endl;
    } catch (const std::exception& error) {
      return fail(std::string("the sealed output does not open: ") + error.what());
    }
    commit("sealed-1");
    std::cout << "coordinator: both benchmark jobs completed and committed" << std::endl;

    if (const int status = plainChat(); status != 0) return status;
    if (const int status = sealedChat(sealer); status != 0) return status;
    std::cout << "coordinator: every job completed and committed" << std::endl;
    return 0;
  }

  // The provider's cost per job: once online and past one job that warms
  // the service up, `count` small plain jobs one after the other, each
  // committed when it completes. `startFile` is written as the stream starts
  // (the caller samples the app's processor time then and at the end).
  int jobStream(int count, const std::string& startFile) {
    if (!router_.waitUntil([](const auto& all) { return !all.empty() && !all.back().framesOfType("heartbeat").empty(); },
                           left())) {
      return fail("no provider came online");
    }
    const auto one = [&](const std::string& id) -> std::optional<json::Json> {
      router_.sendSigned("assign", plainCPUBenchAssignment(id));
      auto frame = terminal(id);
      if (frame && (*frame)["type"] == "complete") commit(id);
      return frame;
    };
    if (const auto warm = one("warm-up"); !warm || (*warm)["type"] != "complete") return fail("the warm-up job failed");
    if (!(std::ofstream(startFile) << "started\n")) return fail("cannot write " + startFile);
    double workerSeconds = 0;
    double dispatchMs = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const std::string id = "stream-" + std::to_string(i);
      const auto frame = one(id);
      if (!frame || (*frame)["type"] != "complete") return fail("job " + id + " did not complete");
      const json::Json& payload = (*frame)["payload"];
      workerSeconds += payload.value("duration_seconds", 0.0);
      if (payload.contains("phase_timings")) dispatchMs += payload["phase_timings"].value("dispatch_total_ms", 0.0);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "coordinator: " << count << " plain jobs in " << wall << " s: " << 60.0 * count / wall
              << " jobs per minute; per job " << 1000.0 * wall / count << " ms at the coordinator, "
              << dispatchMs / count << " ms dispatch (the provider's own report), "
              << 1000.0 * workerSeconds / count << " ms in the worker" << std::endl;
    return 0;
  }

  // Waits (within the deadline) until no provider connection is open.
  bool waitUntilOffline() const {
    return router_.waitUntil(
        [](const auto& all) { return std::none_of(all.begin(), all.end(), [](const auto& c) { return c.open; }); },
        left());
  }

  // Keeps the hub and the manifest up for the app until the deadline.
  void serveUntilDeadline() const {
    while (Clock::now() < until_) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

 private:
  int plainChat() {
    if (expect_.empty()) {
      std::cout << "coordinator: chat model " << model_.id << " (generated, random weights, "
                << model_.manifestEntry["supply"]["files"].size()
                << " files) on the model hub and in the signed manifest" << std::endl;
    } else {
      std::cout << "coordinator: chat model " << model_.directory.string() << " (a published checkpoint, "
                << model_.manifestEntry["supply"]["files"].size() << " files) on the model hub under the pin of "
                << model_.id << " (a test offering) and in the signed manifest" << std::endl;
    }
    router_.sendSigned("assign", plainChatAssignment("chat-1", request_));
    const auto frame = terminal("chat-1");
    if (!frame) return fail("the plain chat has no result");
    report("plain chat chat-1", *frame);
    if ((*frame)["type"] != "complete") return fail("the plain chat failed");
    std::string streamed;
    for (const auto& progress : router_.framesOfType("progress")) {
      const json::Json& payload = progress["payload"];
      if (payload.value("task_id", std::string()) == "chat-1") streamed += payload.value("partial_text", std::string());
    }
    std::cout << "  prompt: " << request_.prompt << " (seed " << request_.seed << ", temperature "
              << request_.temperature << ", at most " << request_.maxTokens << " tokens)" << std::endl;
    std::cout << "  streamed text: " << json::dump(json::Json(streamed)) << std::endl;
    const auto answer = chatAnswerText((*frame)["payload"].value("inline_result_json", std::string()));
    if (!answer) return fail("the plain chat's result is not a chat completion");
    std::cout << "  answer: " << json::dump(json::Json(*answer)) << std::endl;
    if (!answers(*answer)) return fail("the plain chat's answer lacks \"" + expect_ + "\"");
    if (const auto speed = decodeTokensPerSecond((*frame)["payload"])) {
      std::cout << "  decode speed: " << *speed << " tokens/s" << std::endl;
    } else {
      return fail("the plain chat's result reports no decode timing");
    }
    commit("chat-1");
    return 0;
  }

  int sealedChat(const TestSealer& sealer) {
    const SealedChatJob job = sealedChatAssignment("sealed-chat-1", request_, sealer, downloads_, coordinator_);
    router_.sendSigned("assign", job.assignment);
    const auto frame = terminal("sealed-chat-1");
    if (!frame) return fail("the sealed chat has no result");
    report("sealed chat sealed-chat-1", *frame);
    if ((*frame)["type"] != "complete") return fail("the sealed chat failed");
    const auto uploaded = uploads_.body("sealed-chat-1");
    if (!uploaded) return fail("the sealed chat uploaded nothing");
    std::cout << "  uploaded ciphertext: " << uploaded->size() << " bytes" << std::endl;
    std::optional<std::string> answer;
    try {
      answer = chatAnswerText(openSealedOutput(sealer, job.taskKey, job.taskId, (*frame)["payload"], *uploaded));
    } catch (const std::exception& error) {
      return fail(std::string("the sealed chat's output does not open: ") + error.what());
    }
    if (!answer) return fail("the sealed chat's output is not a chat completion");
    std::cout << "  answer decrypted by the coordinator: " << json::dump(json::Json(*answer)) << std::endl;
    if (!answers(*answer)) return fail("the sealed chat's answer lacks \"" + expect_ + "\"");
    commit("sealed-chat-1");
    return 0;
  }

  bool answers(const std::string& answer) const { return expect_.empty() || answer.find(expect_) != std::string::npos; }

  std::chrono::milliseconds left() const {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until_ - Clock::now()));
  }
  bool waitFor(const std::function<bool()>& ready) const {
    while (Clock::now() < until_) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
  }
  std::optional<json::Json> terminal(const std::string& taskId) const {
    std::optional<json::Json> found;
    waitFor([&] {
      for (const char* type : {"complete", "failed"}) {
        for (const auto& frame : router_.framesOfType(type)) {
          if (frame["payload"].value("task_id", std::string()) == taskId) {
            found = frame;
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  void commit(const std::string& taskId) {
    router_.sendSigned("terminal_ack", {{"task_id", taskId}, {"delivery_generation", 1}, {"outcome", "committed"}});
  }
  static void report(const std::string& title, const json::Json& frame) {
    const json::Json& payload = frame["payload"];
    std::cout << "coordinator: " << title << ": \"" << frame["type"].get<std::string>() << "\" frame";
    if (payload.contains("engine_used")) std::cout << ", engine " << payload["engine_used"].get<std::string>();
    if (payload.contains("reason")) std::cout << ", reason: " << payload["reason"].get<std::string>();
    std::cout << std::endl;
    if (payload.contains("duration_seconds")) {
      std::cout << "  run time: " << payload["duration_seconds"].get<double>() << " s" << std::endl;
    }
    if (payload.contains("phase_timings")) {
      std::cout << "  timing evidence (ms): " << json::dump(payload["phase_timings"]) << std::endl;
    }
    if (payload.contains("execution_evidence")) {
      const json::Json& evidence = payload["execution_evidence"];
      std::cout << "  execution evidence: boundary " << evidence.value("provider_reported_boundary", std::string())
                << ", worker network " << evidence.value("worker_network_access", std::string()) << ", engine class "
                << evidence.value("engine_class", std::string()) << ", scratch "
                << evidence.value("scratch_cleanup", std::string()) << std::endl;
    }
  }
  static int fail(const std::string& why) {
    std::cerr << "coordinator: " << why << std::endl;
    return 1;
  }

  Clock::time_point until_;
  // The control plane, bridge and model hub share one server; its
  // certificate also names the hub's hosts.
  TestCoordinator coordinator_{ModelHubRoutes::serverOptions()};
  ControlPlaneAccount account_ = [] {
    ControlPlaneAccount account;
    account.sealedWorkloads = {"cpu_bench", "mlx_llm"};
    return account;
  }();
  ControlPlaneRoutes controlPlane_{coordinator_, account_};
  // The account's pages and the provider agreement, which starts unaccepted.
  AccountRoutes accountRoutes_{coordinator_, [this] { return controlPlane_.currentToken(); }};
  DownloadRoutes downloads_{coordinator_};
  ResultUploads uploads_{coordinator_};
  ModelHubRoutes hub_{coordinator_};
  ManifestRoutes manifest_{coordinator_};
  ChatModel model_;
  std::string expect_;  // what a published checkpoint's answer must hold
  ChatRequest request_;
  TestRouter router_;
};

int usage() {
  std::cerr << "usage: tolvane-run-coordinator --describe-to FILE [--deadline SECONDS] [--chat-model SNAPSHOT "
               "[--expect TEXT]] [--done-file FILE] [--slow-model-download]\n"
               "       tolvane-run-coordinator --describe-to FILE --done-file FILE --job-stream N [--deadline SECONDS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> describeTo;
  std::optional<std::string> doneFile;
  long deadline = 180;
  bool stalledModel = false;
  int jobStream = 0;
  ChatChoice chat;
  chat.expect = "Paris";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--slow-model-download") {
      stalledModel = true;
    } else if (arg == "--chat-model" && i + 1 < argc) {
      chat.checkpoint = std::filesystem::absolute(argv[++i]);
      if (!std::filesystem::is_directory(*chat.checkpoint)) {
        std::cerr << "coordinator: no snapshot folder at " << chat.checkpoint->string() << std::endl;
        return 1;
      }
    } else if (arg == "--expect" && i + 1 < argc) {
      chat.expect = argv[++i];
      if (chat.expect.empty()) return usage();
    } else if (arg == "--job-stream" && i + 1 < argc) {
      jobStream = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
      if (jobStream <= 0 || jobStream > 100'000) return usage();
    } else if (arg == "--done-file" && i + 1 < argc) {
      doneFile = argv[++i];
    } else if (arg == "--describe-to" && i + 1 < argc) {
      describeTo = argv[++i];
    } else if (arg == "--deadline" && i + 1 < argc) {
      deadline = std::strtol(argv[++i], nullptr, 10);
      if (deadline <= 0 || deadline > 3600) return usage();
    } else {
      return usage();
    }
  }
  if (!describeTo) return usage();
  // The model lies beside the description, in the folder the run removes.
  chat.generatedDirectory = std::filesystem::absolute(*describeTo).parent_path() / "coordinator-chat-model";
  std::filesystem::remove_all(chat.generatedDirectory);
  // This process looks the pin up in the same catalogue the provider does.
  if (chat.checkpoint) GeneratedOfferingPolicy::offerForTesting("mlx_llm", {kCheckpointChatModelId});
  Run run{std::chrono::seconds(deadline), chat, stalledModel};
  if (!run.describeTo(*describeTo)) {
    std::cerr << "coordinator: cannot write " << *describeTo << std::endl;
    return 1;
  }
  if (jobStream && !doneFile) return usage();
  const int status = jobStream ? run.jobStream(jobStream, *doneFile + ".start") : run.main();
  if (stalledModel) run.serveUntilDeadline();
  if (doneFile) {
    // The verdict first, then the router stays up while the caller stops the
    // provider: a link that drops under a running provider is a fault it
    // reports, not the end of a run.
    if (std::ofstream out(*doneFile); !(out << status << std::endl)) {
      std::cerr << "coordinator: cannot write " << *doneFile << std::endl;
      return 1;
    }
    if (run.waitUntilOffline()) {
      std::cout << "coordinator: provider offline" << std::endl;
    } else {
      std::cerr << "coordinator: the provider stayed online until the deadline" << std::endl;
      return 1;
    }
  }
  return status;
}
