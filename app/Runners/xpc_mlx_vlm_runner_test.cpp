// The vision-language runner from an assignment to its result: the signed
// manifest from the test coordinator, the snapshot staged from a hub-cache
// copy into the shared store, the images gathered into one input file and
// the request run by the real, sandboxed service binary on a tiny generated
// vision-language model.
#include "app/Runners/xpc_mlx_vlm_runner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/Execution/caption_contract.h"
#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/sealed_task_key.h"
#include "app/Execution/sealed_vision_contracts.h"
#include "app/Execution/vision_ocr_payload.h"
#include "app/Models/mlx_model_cache.h"
#include "app/Models/model_cache_access.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_job_test_support.h"
#include "app/Runners/runner_registry.h"
#include "app/Runners/xpc_mlx_vlm_runner_test_support.h"
#include "app/Security/manifest_server_test_support.h"
#include "app/Security/phase_telemetry.h"
#include "app/Security/quarantine_test_support.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "compute-service/VisionLanguage/tiny_vision_model_test_support.h"
#include "compute-service/spawned_service_test_support.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "platform/xpc/ipc_error.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace xpc_mlx_vlm_runner_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The id that every task and sealed request here asks for, unless a test changes it. The runner
// looks it up in its compiled catalogue, so an id without a row there, such as "some-chat", is
// refused before the manifest is fetched.
constexpr const char* kModelID = testing::kTinyVLMCatalogID;

std::vector<std::uint8_t> pngImage() { return testing::gradientPNG(); }
// One page, so the runner meters this document as one image. The tests that send it next to the
// PNG therefore expect a count of 2.
std::vector<std::uint8_t> pdfPage() { return vlm::testing::pdf(1, 61, 79); }
std::string b64(const std::vector<std::uint8_t>& bytes) { return json::base64Encode(bytes); }

// Sits between the runner and the real service and hands back a sealed
// output file one byte longer than its descriptor says: a service whose
// answer disagrees with itself.
class LengtheningRelay {
 public:
  // Nothing is opened here. `upstream` is called once per connect(), so each relayed connection
  // gets its own connection to the real service, and `directory` must already exist because
  // forward() only creates files in it.
  LengtheningRelay(std::function<std::shared_ptr<xpc::Connection>()> upstream, fs::path directory)
      : upstream_(std::move(upstream)), directory_(std::move(directory)) {}
  // The threads are joined here and not left to the member destructors: files_ is declared after
  // threads_ and would be destroyed first, while a forward() still running may count with it.
  // Joining under the mutex cannot deadlock as long as forward() never takes mutex_.
  ~LengtheningRelay() {
    std::lock_guard lock(mutex_);
    threads_.clear();  // joins
  }

  // An ordinary function, not a coroutine, because it has no co_await or co_return. The socket
  // pair and the service side are set up when it is called, and only the client handshake is left
  // in the returned awaitable. The runner gets sockets[0]; the relay answers on sockets[1], using
  // the same method table hash as the real service.
  asio::awaitable<std::shared_ptr<xpc::Connection>> connect() {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) throw std::runtime_error("socketpair");
    auto upstream = upstream_();
    auto service = xpc::Connection::openService(
        posix::UniqueFd(sockets[1]), computeServiceMethodTableHash(),
        [this, upstream](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
          // Cancellations stop at the relay. They are neither passed to the real service nor
          // answered.
          if (method == "cancel:") return;
          std::lock_guard lock(mutex_);
          // forward() blocks until the real service answers, so each call gets its own thread and
          // the handler can return at once. The captured `upstream` keeps that connection alive
          // for as long as the thread needs it, and the lambda is mutable so that it can move the
          // message and the reply handle out.
          threads_.emplace_back([this, upstream, method, args = std::move(args), reply = std::move(reply)]() mutable {
            forward(*upstream, method, std::move(args), std::move(reply));
          });
        });
    {
      // Both ends are kept until the relay is destroyed. Without this the service side would have
      // no owner here once connect() returns, and the runner would be left talking to a closed
      // peer.
      std::lock_guard lock(mutex_);
      held_.push_back(service);
      held_.push_back(upstream);
    }
    return xpc::Connection::openClientAsync(posix::UniqueFd(sockets[0]), computeServiceMethodTableHash());
  }

 private:
  // Passes one call through and changes only the first file descriptor of the answer. The blobs,
  // which carry the service's own description of its output, go back as they came, so file and
  // description differ by exactly one byte. An answer without a descriptor is relayed unchanged.
  void forward(xpc::Connection& upstream, const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
    try {
      auto pending = upstream.call(method, std::move(args));
      // After 300 s without an answer the call is dropped with no reply sent from here, so that
      // the join in the destructor cannot wait for ever.
      if (pending.wait_for(300s) != std::future_status::ready) return;
      xpc::Message answer = pending.get();
      if (!answer.fds.empty()) {
        std::string bytes;
        char buffer[65536];
        ssize_t n;
        off_t at = 0;
        // pread takes its own offset, so the copy starts at byte 0 wherever the descriptor's file
        // position stands. The loop ends at end of file (0) or on an error (-1).
        while ((n = ::pread(answer.fds[0].get(), buffer, sizeof buffer, at)) > 0) {
          bytes.append(buffer, static_cast<std::size_t>(n));
          at += n;
        }
        // The counter is atomic because several forward() threads may run at once and none of them
        // holds the mutex. The first answer goes to "longer-1", the next to "longer-2".
        const fs::path longer = directory_ / ("longer-" + std::to_string(++files_));
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before the next line opens it for reading.
        std::ofstream(longer, std::ios::binary) << bytes << 'x';
        answer.fds[0] = posix::UniqueFd(::open(longer.c_str(), O_RDONLY | O_CLOEXEC));
      }
      reply.reply(std::move(answer));
    } catch (const xpc::IpcError& error) {
      // A failure of the real service reaches the runner as the same IpcError, so the relay adds
      // no error of its own.
      reply.fail(error);
    }
  }

  std::function<std::shared_ptr<xpc::Connection>()> upstream_;
  fs::path directory_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<xpc::Connection>> held_;
  std::vector<std::jthread> threads_;
  std::atomic<int> files_{0};
};

// Each test gets its own store directory, service activator and manifest client. environment()
// bundles them for a runner, visionTask() or sealedVision() builds the job, and run() drives it to
// a result or an error text. A test alters one field of the task or the environment and compares
// the outcome.
class XPCMLXVLMRunnerServiceTest : public testing::SignedServiceFixture {
 protected:
  void SetUp() override {
    SignedServiceFixture::SetUp();
    const testing::InstalledTinyVLM installed = testing::installTinyVLM(store_);
    entry_ = installed.entry;
    storeSnapshot_ = installed.storeSnapshot;
    // The same snapshot offered for captioning.
    captionEntry_ = entry_;
    captionEntry_["workload_id"] = "coreml_vision";
    // The two rows differ only in workload_id, so the vision-language and the captioning workload
    // are authorised for one and the same snapshot. Tests that need another manifest replace this
    // payload before they run a job.
    routes_.setPayload({{"models", json::Json::array({entry_, captionEntry_})}});
  }

  // Built anew on each call, so a test can change a field without touching another run. It takes
  // the manifest_ of that moment: a test that replaces manifest_ must do so before calling this.
  SignedModelRunnerEnvironment environment() {
    return testing::tinyVLMEnvironment(testing::computeServiceConnector(activator_, COMPUTE_SERVICE_PATH),
                                       manifest_, store_.dir().path());
  }

  // Fills in what the caller left out. The prompt and max_tokens given in `input` win over the
  // defaults, but temperature is overwritten with 0 in every case. The default prompt has white
  // space around it on purpose of the input format: such a prompt is accepted, while one of white
  // space alone is refused.
  TaskAssignment visionTask(const std::string& id, json::Json input) const {
    TaskAssignment t;
    t.id = id;
    t.type = "mlx_vlm";
    t.requirements.modelId = kModelID;
    if (!input.contains("prompt")) input["prompt"] = "  Read the page.\n";
    if (!input.contains("max_tokens")) input["max_tokens"] = 16;
    input["temperature"] = 0;
    t.inlineInputJSON = input.dump();
    return t;
  }

  using Run = testing::RunnerRun;

  // Each run makes a new runner, so only the manifest client, the store and the service carry over
  // from one run to the next. The collector must outlive the job, whose context writes phase
  // timings into its sink; the values are copied out once the job has ended.
  Run run(TaskAssignment task, SignedModelRunnerEnvironment env) {
    PhaseTimingCollector collector;
    Run outcome = testing::runRunnerJob(io_, std::make_shared<XPCMLXVLMRunner>(io_.get_executor(), std::move(env)),
                                        std::move(task), exec::TaskContext(clock_).with(collector.sink()));
    outcome.metrics = collector.values();
    return outcome;
  }

  crypto::P256PublicKey executorKey() { return testing::sealedExecutorKey(activator_, COMPUTE_SERVICE_PATH); }

  // A sealed job the way the coordinator seals it: the multi-document payload
  // with the prompt in its options. `manifestBytes` pads the signed manifest,
  // `inputBytes` replaces the served ciphertext by that many bytes.
  testing::SealedRunnerJob sealedVision(const std::string& id, const testing::TestSealer& sealer,
                                        std::size_t manifestBytes = 0,
                                        std::optional<std::uint64_t> inputBytes = std::nullopt) {
    // These options travel inside the sealed plaintext, so the prompt appears nowhere in the task
    // itself. The two documents encoded with them are why sealed results are metered as 2 images.
    json::Json options = json::Json::object();
    options["model_id"] = kModelID;
    options["prompt"] = "Read the page.";
    options["max_tokens"] = 16;
    const auto payload = XPCVisionOCRPayload::encode(options, {{"photo.png", pngImage()}, {"page.pdf", pdfPage()}});
    testing::SealedRunnerJobSpec spec{
        .id = id,
        .workload = "mlx_vlm",
        .plaintext = std::string(payload.begin(), payload.end()),
        .modelID = kModelID,
        .requiredTransport = "sealed_file",
        .output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 4'194'320, 4'194'304},
        .manifestBytes = manifestBytes};
    if (inputBytes) {
      spec.servedBody = "c";
      spec.servedLength = *inputBytes;
    }
    // Signs and seals the job and makes its input available on the test server. The returned job
    // also holds what openSealedUpload() later needs to open the answer.
    testing::SealedRunnerJob job = testing::sealRunnerJob(sealer, server_, downloads_, spec);
    job.task.requirements.modelId = kModelID;
    return job;
  }

  // An upload that never happened reads as an empty string, so `uploaded(id).empty()` is how tests
  // assert that nothing was sent.
  std::string uploaded(const std::string& id) { return uploads_.body(id).value_or(""); }
  static bool holdsNoFile(const fs::path& root) { return testing::holdsNoFile(root); }
  // The runner reports 0.18 before it calls the connector. A job whose connector throws therefore
  // still counts as having reached the service, which the ten-core case of the hardware test
  // relies on.
  static bool reachedService(const Run& r) { return testing::reportedStep(r, 0.18); }

  // Must stay the first of these members: the activator's socket and the scratch and input
  // directories are derived from its directory, and members are initialised in the order of
  // declaration.
  testing::SpawnedServiceStore store_{"mlx-vlm-runner", "router-test-vlm"};
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", COMPUTE_SERVICE_PATH};
  std::shared_ptr<SignedManifest> manifest_ = makeManifest();
  testing::DownloadRoutes downloads_{server_};
  testing::ResultUploads uploads_{server_};
  // Downloads and sealed files pass through this directory, and inputs_ receives the gathered
  // images of plain jobs. Both must name the directories the environment uses, or the checks that
  // no file is left would look in the wrong place and pass.
  fs::path scratch_ = store_.dir() / "tasks";
  fs::path inputs_ = store_.dir() / "vlm-inputs";
  json::Json entry_, captionEntry_;
  fs::path storeSnapshot_;
};

TEST_F(XPCMLXVLMRunnerServiceTest, APNGAndAOnePagePDFAreAnsweredByTheServiceOnTheStagedModel) {
  struct Case {
    const char* name;
    json::Json input;
    std::int64_t images;
  };
  // The three input shapes the runner accepts inline: a single image, a file with its name, and a
  // list nested under "payload". The last holds one PNG and one single-page PDF, hence 1 + 1 = 2
  // images.
  const std::vector<Case> cases = {
      {"one PNG", {{"image_b64", b64(pngImage())}}, 1},
      {"one-page PDF file", {{"input_b64", b64(pdfPage())}, {"filename", "page.pdf"}}, 1},
      {"both, nested", {{"payload", {{"images_b64", {b64(pngImage()), b64(pdfPage())}}}}}, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskAssignment task = visionTask("vlm-" + std::to_string(++n), c.input);
    // Comes back as the metric worker_resident_idle_s, which shows that the task's idle time got
    // as far as the worker's reported timings.
    task.residentIdleSeconds = 90;
    const Run r = run(task, environment());
    ASSERT_TRUE(r.result) << r.error;
    EXPECT_EQ(r.result->resultURI, "inline://result/" + task.id);
    EXPECT_EQ(r.result->engineUsed, "mlx_vlm:xpc_no_network");
    const auto document = nlohmann::json::parse(*r.result->inlineResultJSON);
    EXPECT_EQ(document["object"], "vlm.result");
    ASSERT_TRUE(r.result->metering);
    EXPECT_EQ(r.result->metering->at("images"), c.images);
    EXPECT_GT(r.result->metering->at("tokens_in"), 0);
    EXPECT_GT(r.result->metering->at("tokens_out"), 0);
    const std::vector<std::pair<double, std::string>> expected = {
        {0.03, "Fetching signed model authorization\u2026"},
        {0.07, "Preparing verified public model files\u2026"},
        {0.12, "Preparing bounded image input\u2026"},
        {0.18, "Starting isolated no-network MLX VLM worker\u2026"},
        {1.0, ""}};
    // Compares the whole list, so a missing, repeated or reordered step fails the test as well as
    // a changed text.
    EXPECT_EQ(r.progress, expected);
    for (const char* key : {"authorization_ms", "stage_ms", "worker_ms", "worker_resident_hit", "worker_resident_idle_s"})
      EXPECT_EQ(r.metrics.count(key), 1u) << key;
    EXPECT_EQ(r.metrics.at("worker_resident_idle_s"), 90);
    EXPECT_TRUE(fs::is_directory(storeSnapshot_)) << "staged into the shared store";
    EXPECT_TRUE(holdsNoFile(inputs_)) << "the bounded input file is removed";
  }
}

// A 2,400 x 1,800 camera photograph: its tokens are counted and the picture
// scaled to what the model's context allows before anything is encoded, so
// it is answered like a small one (it once failed after 14.6 s of encoding).
TEST_F(XPCMLXVLMRunnerServiceTest, ALargePhotographIsAnsweredByTheService) {
  // Each channel stays within a byte: x / 10 reaches at most 2399 / 10 = 239, y / 8 at most 1799 /
  // 8 = 224, and the third is taken modulo 256.
  const auto photo = vlm::testing::jpeg(2400, 1800, [](int x, int y) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x / 10), static_cast<std::uint8_t>(y / 8),
                                       static_cast<std::uint8_t>((x + y) % 256)};
  });
  // A small picture first, so the photograph's time is its own, not the
  // model's staging and load.
  TaskAssignment small = visionTask("vlm-small", {{"image_b64", b64(pngImage())}});
  // Asks for the model to stay loaded for 90 s after this job, so that the photograph's job can
  // find it resident.
  small.residentIdleSeconds = 90;
  ASSERT_TRUE(run(small, environment()).result);
  const auto start = std::chrono::steady_clock::now();
  const Run r = run(visionTask("vlm-photo", {{"image_b64", b64(photo)}}), environment());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("photograph_seconds", std::to_string(seconds));
  ASSERT_TRUE(r.result) << r.error;
  const auto document = nlohmann::json::parse(*r.result->inlineResultJSON);
  EXPECT_EQ(document["object"], "vlm.result");
  ASSERT_TRUE(r.result->metering);
  EXPECT_EQ(r.result->metering->at("images"), 1);
  EXPECT_GT(r.result->metering->at("tokens_out"), 0);
  // A hang check only: a busy machine must not fail this (the time is in
  // the test's report as photograph_seconds).
  EXPECT_LT(seconds, 60.0);
}

TEST_F(XPCMLXVLMRunnerServiceTest, AnImageURLIsFetchedThroughTheTrustedDownloader) {
  const std::vector<std::uint8_t> png = pngImage();
  downloads_.serve("photo-1",
                   testing::DownloadArtifact{200, {{"Content-Type", "image/png"}}, std::string(png.begin(), png.end())});
  // The address points at the local test server, so the picture takes the runner's real download
  // path without leaving the machine.
  const std::string url = server_.baseUrl() + testing::DownloadRoutes::path("photo-1");
  const Run r = run(visionTask("vlm-url", {{"images_url", {url}}}), environment());
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->metering->at("images"), 1);
  EXPECT_TRUE(holdsNoFile(scratch_)) << "the download is removed once read";
}

// An image the artifact bridge will not hand over leaves a quarantine record
// (the download's code, the task, the bridge's host, its description) and
// fails the job with that description before the service is asked.
TEST_F(XPCMLXVLMRunnerServiceTest, ARefusedImageDownloadIsRecordedInTheQuarantine) {
  const std::vector<testing::RefusedDownload> cases = testing::refusedDownloads("image/png", "not an image");
  for (const testing::RefusedDownload& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("refused-") + c.code;
    downloads_.serve(id, c.artifact);
    const std::string url = server_.baseUrl() + testing::DownloadRoutes::path(id);
    // A new quarantine for each case, so the comparison below sees the records of this one
    // download only.
    testing::RecordedQuarantine recorded(server_.baseUrl(), io_.get_executor(), clock_);
    SignedModelRunnerEnvironment env = environment();
    env.quarantine = recorded.quarantine;
    const Run r = run(visionTask("vlm-" + id, {{"image_url", url}}), env);
    EXPECT_EQ(r.error, std::string("Execution failed: ") + c.description);
    EXPECT_FALSE(reachedService(r));
    // Comparing with a vector of one line also proves that the refusal is recorded exactly once.
    // The fields are code, task id, host and description; the description is the text the job's
    // error carries after its "Execution failed: " prefix.
    EXPECT_EQ(recorded.lines(), std::vector<std::string>{std::string(c.code) + "|vlm-" + id + "|127.0.0.1|" + c.description});
  }
}

TEST_F(XPCMLXVLMRunnerServiceTest, RefusalsBeforeTheServiceWithTheirTexts) {
  struct Case {
    const char* name;
    // `change` edits the finished task and `setUp` edits what the manifest server will answer.
    // Either may be empty, and the loop runs `setUp` after its reset and `change` after the task
    // is built.
    std::function<void(TaskAssignment&)> change;
    std::function<void()> setUp;
    std::string error;
  };
  const std::string png = b64(pngImage());
  const std::vector<Case> cases = {
      {"staging benchmark", [](TaskAssignment& t) { t.requirements.stagingMLXBenchmarkDeviceID = "dev"; }, nullptr,
       "Model load failed: invalid staging benchmark assignment"},
      {"staging benchmark, sealed",
       [](TaskAssignment& t) {
         t.requirements.stagingMLXBenchmarkDeviceID = "dev";
         // The sealed part is only a placeholder with an empty manifest object. The expected text
         // is still the one about the benchmark, so that check comes before the sealed assignment
         // is examined.
         t.sealedExecution = SealedExecutionAssignment{"{}", "https://x/in", "https://x/out"};
       },
       nullptr, "Model load failed: invalid staging benchmark assignment"},
      {"blank prompt", [png](TaskAssignment& t) { t.inlineInputJSON = json::Json{{"prompt", "   \n"}, {"image_b64", png}}.dump(); },
       nullptr, "Execution failed: input_rejected: mlx_vlm requires 'prompt' (string) in the payload"},
      {"not a vision-language row", [](TaskAssignment& t) { t.requirements.modelId = "some-chat"; }, nullptr,
       "Model load failed: requested MLX VLM lacks a signed executable snapshot"},
      {"verified cache only, refused by policy",
       [](TaskAssignment& t) { t.requirements.verifiedModelCacheOnly = true; }, nullptr,
       "Execution failed: input_rejected: invalid verified-cache-only assignment"},
      {"manifest unavailable", nullptr, [this] { routes_.setBehaviour({.status = 503}); },
       "Model load failed: signed model manifest is unavailable (http_503)"},
      {"pin differs", nullptr,
       [this] {
         // A correctly signed row for the same model but with another revision. The signature
         // alone is not enough: the row must also match the pin compiled into the catalogue.
         json::Json other = entry_;
         other["supply"]["revision"] = std::string(40, 'c');
         routes_.setPayload({{"models", json::Json::array({other})}});
       },
       "Model load failed: signed MLX VLM inventory does not match the compiled catalog pin"},
      {"no image", [](TaskAssignment& t) { t.inlineInputJSON = R"({"prompt":"Read."})"; }, nullptr,
       "Execution failed: input_rejected: No image data found in input"},
      {"seventeen images",
       [png](TaskAssignment& t) {
         // One image more than the sixteen allowed. Each of them is a valid PNG, so the count is
         // the only reason for the refusal.
         t.inlineInputJSON = json::Json{{"prompt", "Read."}, {"images_b64", std::vector<std::string>(17, png)}}.dump();
       },
       nullptr, "Execution failed: input_rejected: MLX VLM accepts at most 16 images per task"},
      {"invalid base64", [](TaskAssignment& t) { t.inlineInputJSON = R"({"prompt":"Read.","image_b64":"%%%"})"; },
       nullptr, "Execution failed: Inline image is not valid base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier case did to the server. The manifest client is replaced too, because
    // a document it had already fetched could satisfy this case without a request and upset the
    // request count below.
    routes_.setBehaviour({});
    routes_.setPayload({{"models", json::Json::array({entry_})}});
    manifest_ = makeManifest();
    if (c.setUp) c.setUp();
    TaskAssignment task = visionTask(std::string("refused-") + std::to_string(&c - cases.data()),
                                     {{"image_b64", png}});
    if (c.change) c.change(task);
    SignedModelRunnerEnvironment env = environment();
    // The lambda has no co_await or co_return, so it throws as soon as it is called. None of the
    // expected errors is "service reached", so a case that got this far would fail on its text.
    env.connect = []() -> asio::awaitable<std::shared_ptr<xpc::Connection>> { throw std::runtime_error("service reached"); };
    const int fetches = routes_.requestCount();
    const Run r = run(task, env);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.error, c.error);
    // Checks that need no manifest come before its fetch.
    const bool needsManifest = c.error.find("manifest") != std::string::npos ||
                               c.error.find("inventory") != std::string::npos ||
                               c.error.find("input_rejected: No image") != std::string::npos ||
                               c.error.find("images per task") != std::string::npos ||
                               c.error.find("base64") != std::string::npos;
    // Shows the order of the checks. A blank prompt is refused with the request count unchanged,
    // while a missing image is noticed only after authorisation, so that case must have raised the
    // count.
    EXPECT_EQ(routes_.requestCount() > fetches, needsManifest);
    EXPECT_TRUE(holdsNoFile(inputs_));
  }
  // Another workload, or a task cancelled before it was prepared.
  auto runner = std::make_shared<XPCMLXVLMRunner>(io_.get_executor(), environment());
  TaskAssignment chat = visionTask("chat-1", {});
  chat.type = "mlx_llm";
  EXPECT_THROW(await(runner->prepare(chat)), RunnerError);
  // A cancellation is remembered by task id even though the runner has never seen the task.
  // Preparing that id then throws, while another id on the same runner is still accepted.
  await(runner->cancel("vlm-cancelled"));
  EXPECT_THROW(await(runner->prepare(visionTask("vlm-cancelled", {}))), RunnerError);
  await(runner->prepare(visionTask("vlm-other", {})));
  await(runner->teardown());
}

TEST_F(XPCMLXVLMRunnerServiceTest, TheHardwareGateRunsOnlyOnMachinesWithNineCoresOrFewer) {
  struct Case {
    const char* name;
    HostCompute host;
    std::string error;
  };
  // Cores are the logical CPUs here: no GPU core count is reported.
  const Case cases[] = {
      {"too little memory", {4LL << 30, 0, 8},
       "Needs 16 GB memory including KV cache, runtime and the system; this computer has 4 GB."},
      {"too few cores", {64LL << 30, 0, 4}, "Needs 8 GPU cores; this computer has 4."},
      {"ten cores skip the gate", {4LL << 30, 0, 10}, "service reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedModelRunnerEnvironment env = environment();
    // Replaces the real machine's figures. With 4LL << 30 bytes (4 GiB) the eight-core host is
    // refused for memory, yet the ten-core host with the same 4 GiB passes, because more than nine
    // cores skip the check altogether. The four-core host has 64 GiB, so only its cores can be the
    // reason.
    env.host = c.host;
    env.connect = []() -> asio::awaitable<std::shared_ptr<xpc::Connection>> { throw std::runtime_error("service reached"); };
    const Run r = run(visionTask("gate-" + std::to_string(&c - cases), {{"image_b64", b64(pngImage())}}), env);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(reachedService(r), c.error == "service reached");
  }
}

TEST_F(XPCMLXVLMRunnerServiceTest, AFailedWorkerRemovesTheStagedSnapshotOnlyWhenItIsDamaged) {
  struct Case {
    const char* name;
    bool damage;
    bool verifiedCacheOnly;
    bool removed;
  };
  const Case cases[] = {
      {"intact", false, false, false},
      {"one byte changed", true, false, true},
      // The verified cache is never touched from a failed job.
      {"one byte changed, verified cache", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(&c - cases);
    // Removes what the previous case staged or left damaged, so that each case begins with an
    // empty place in the store.
    fs::remove_all(storeSnapshot_);
    // A runner limited to the verified cache never stages a snapshot itself, so an ordinary job
    // has to put one there first.
    if (c.verifiedCacheOnly) { ASSERT_TRUE(run(visionTask("seed-" + n, {{"image_b64", b64(pngImage())}}), environment()).result); }
    SignedModelRunnerEnvironment env = environment();
    env.verifiedCacheOnly = c.verifiedCacheOnly;
    env.cacheGate = ModelCacheAccess::make();
    // The connector is called after staging and before any answer, which makes it the place to
    // damage a snapshot that was good when the runner took it. Throwing then makes the job fail in
    // the same way with or without damage, so the damage alone decides whether the snapshot is
    // removed.
    env.connect = [this, &c]() -> asio::awaitable<std::shared_ptr<xpc::Connection>> {
      if (c.damage) {
        const fs::path config = storeSnapshot_ / "config.json";
        // The staged file may lack write permission for its owner, and the stream below could not
        // open it for writing.
        fs::permissions(config, fs::perms::owner_write, fs::perm_options::add);
        // Opening for both reading and writing does not truncate, so only the first byte changes
        // and the size stays the same. The temporary stream closes here, so the change is on disk
        // before the throw.
        std::fstream(config, std::ios::in | std::ios::out | std::ios::binary).put('#');
      }
      throw std::runtime_error("service unreachable");
    };
    const Run r = run(visionTask("damaged-" + n, {{"image_b64", b64(pngImage())}}), env);
    EXPECT_EQ(r.error, "service unreachable");
    EXPECT_EQ(!fs::exists(storeSnapshot_), c.removed);
  }
}

TEST_F(XPCMLXVLMRunnerServiceTest, ARunnerLimitedToTheVerifiedCacheNeverStagesIntoAnEmptyStore) {
  SignedModelRunnerEnvironment env = environment();
  env.verifiedCacheOnly = true;
  const Run r = run(visionTask("cache-only", {{"image_b64", b64(pngImage())}}), env);
  EXPECT_FALSE(r.result);
  EXPECT_FALSE(r.error.empty());
  // Together with the missing snapshot below, this shows that the job ended before the service
  // step and left the store as it was. The error text itself is not fixed, only that there is one.
  EXPECT_FALSE(reachedService(r)) << r.error;
  EXPECT_FALSE(fs::exists(storeSnapshot_));
}

TEST_F(XPCMLXVLMRunnerServiceTest, SealedJobUploadsCiphertextThatOpensToTheAnswer) {
  const testing::TestSealer sealer(executorKey(), "executor-key-1", routes_.signer());
  const testing::SealedRunnerJob job = sealedVision("sealed-vlm-1", sealer);
  const Run r = run(job.task, environment());
  ASSERT_TRUE(testing::sealedResultAs(r, "bridge://result-sealed-vlm-1", "mlx_vlm:sealed_xpc_file_v1",
                                      "application/json"));
  // The PNG and the one-page PDF that sealedVision() packs into the payload.
  EXPECT_EQ(r.result->metering->at("images"), 2);
  const std::vector<std::pair<double, std::string>> expected = {
      {0.03, "Fetching signed model authorization\u2026"}, {0.07, "Preparing verified public model files\u2026"},
      {0.12, "Fetching sealed vision input\u2026"},         {0.18, "Starting sealed no-network MLX VLM worker\u2026"},
      {0.9, "Uploading sealed result\u2026"},               {1.0, ""}};
  EXPECT_EQ(r.progress, expected);
  const std::string ciphertext = uploaded("sealed-vlm-1");
  // The answer's object name must not be readable in what was uploaded. This would also hold for
  // an empty upload; opening the ciphertext below is what proves that the answer is really in it.
  EXPECT_EQ(ciphertext.find("vlm.result"), std::string::npos);
  const std::string opened = testing::openSealedUpload(sealer, job, *r.result, ciphertext);
  EXPECT_EQ(nlohmann::json::parse(std::string(opened.begin(), opened.end()))["object"], "vlm.result");
  EXPECT_TRUE(holdsNoFile(scratch_));
}

TEST_F(XPCMLXVLMRunnerServiceTest, TheSealedPathHashesACachedSnapshotThatThePlainPathTakesByItsShape) {
  // Stages the snapshot, so the sealed job finds one already in the store and has to decide
  // whether to keep it.
  ASSERT_TRUE(run(visionTask("plain-first", {{"image_b64", b64(pngImage())}}), environment()).result);
  // Same size, one byte changed: only hashing sees it.
  const fs::path config = storeSnapshot_ / "config.json";
  std::ifstream in(config, std::ios::binary);
  // Read before the damage, as the reference for the comparison at the end.
  const std::string original{std::istreambuf_iterator<char>(in), {}};
  fs::permissions(config, fs::perms::owner_write, fs::perm_options::add);
  std::fstream(config, std::ios::in | std::ios::out | std::ios::binary).put('#');

  const testing::TestSealer sealer(executorKey(), "executor-key-1", routes_.signer());
  const Run r = run(sealedVision("sealed-rehash", sealer).task, environment());
  ASSERT_TRUE(r.result) << r.error;
  // Opened again by path, because the first stream would still refer to the old file if staging
  // had replaced it.
  std::ifstream again(config, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), original) << "staged again from the hub copy";
}

TEST_F(XPCMLXVLMRunnerServiceTest, SealedSizesAtTheBoundaryAndOnePast) {
  const testing::TestSealer sealer(executorKey(), "executor-key-1", routes_.signer());
  struct Case {
    const char* name;
    std::size_t manifestBytes;
    std::optional<std::uint64_t> inputBytes;
    std::string outcome;  // "ok", "service" (sent, refused there), "download" or the runner's text
  };
  // The first two rows pad the manifest to 65,536 bytes, which is accepted, and 65,537, which is
  // not. The others replace the input: 15 bytes is refused by the runner, 16 and 104,988,672 pass
  // its size check and fail in the service, since they are no sealed input, and one byte more
  // already fails at the download.
  const std::vector<Case> cases = {
      {"manifest at its cap", 65'536, std::nullopt, "ok"},
      {"manifest one past", 65'537, std::nullopt, "Execution failed: Sealed MLX VLM manifest exceeds its cap"},
      {"input one short of its floor", 0, 15, "Execution failed: Sealed MLX VLM input exceeds its cap"},
      {"input at its floor", 0, 16, "service"},
      {"input at its cap", 0, 104'988'672, "service"},
      {"input one past", 0, 104'988'673, "download"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::SealedRunnerJob job = sealedVision("caps-" + std::to_string(++n), sealer, c.manifestBytes, c.inputBytes);
    const Run r = run(job.task, environment());
    if (c.outcome == "ok") {
      EXPECT_TRUE(r.result) << r.error;
    } else if (c.outcome == "service" || c.outcome == "download") {
      EXPECT_FALSE(r.result);
      // The failure must not be the runner's own size refusal. Whether the service step was
      // reported then tells a refusal in the service from one during the download.
      EXPECT_EQ(r.error.find("exceeds its cap"), std::string::npos) << r.error;
      EXPECT_EQ(reachedService(r), c.outcome == "service") << r.error;
    } else {
      EXPECT_EQ(r.error, c.outcome);
      EXPECT_FALSE(reachedService(r));
    }
    // Only the accepted job may have uploaded anything.
    EXPECT_TRUE(c.outcome == "ok" || uploaded(job.task.id).empty());
    EXPECT_TRUE(holdsNoFile(scratch_));
  }
}

TEST_F(XPCMLXVLMRunnerServiceTest, AnOutputLongerThanItsDescriptorIsRefusedBeforeUpload) {
  const testing::TestSealer sealer(executorKey(), "executor-key-1", routes_.signer());
  // Declared before the environment whose connector refers to it, and alive until the test ends,
  // when its destructor waits for the forwarding threads.
  LengtheningRelay relay([this] { return testing::openComputeService(activator_, COMPUTE_SERVICE_PATH); },
                         store_.dir().path());
  SignedModelRunnerEnvironment env = environment();
  env.connect = [&relay] { return relay.connect(); };
  const testing::SealedRunnerJob job = sealedVision("longer-1", sealer);
  const Run r = run(job.task, env);
  EXPECT_EQ(r.error, "isolated MLX VLM worker returned an invalid response");
  EXPECT_TRUE(reachedService(r));
  EXPECT_TRUE(uploaded("longer-1").empty());
  // The 0.9 step announces the upload. Its absence shows that the length was checked before
  // uploading began, not after a failed attempt.
  EXPECT_TRUE(std::none_of(r.progress.begin(), r.progress.end(), [](const auto& p) { return p.first == 0.9; }));
  EXPECT_TRUE(holdsNoFile(scratch_));
}

TEST_F(XPCMLXVLMRunnerServiceTest, MalformedSealedAssignmentsFailBeforeAnyRequest) {
  const testing::TestSealer sealer(executorKey(), "executor-key-1", routes_.signer());
  // Taken before any job runs. The comparison at the end proves that these refusals need nothing
  // from the manifest server.
  const int before = routes_.requestCount();
  // Each change spoils one thing in an otherwise valid sealed assignment, which is built afresh
  // for each case. The last one shows that model ids are compared with regard to letter case.
  const std::vector<testing::AssignmentChange> cases = {
      {"inline input too", [](TaskAssignment& t) { t.inlineInputJSON = "{}"; },
       "Execution failed: Malformed sealed MLX VLM assignment"},
      {"plain result URL too", [](TaskAssignment& t) { t.resultPutURL = "https://x/result"; },
       "Execution failed: Malformed sealed MLX VLM assignment"},
      {"empty output target", [](TaskAssignment& t) { t.sealedExecution->outputPutURL.clear(); },
       "Execution failed: Malformed sealed MLX VLM assignment"},
      {"model in other letter case", [](TaskAssignment& t) { t.requirements.modelId = "GLM-OCR"; },
       "Model load failed: requested sealed MLX VLM lacks a signed executable snapshot"},
  };
  testing::expectChangesRefused(
      cases, [&](const std::string& id) { return sealedVision(id, sealer).task; },
      [&](const TaskAssignment& task) { return run(task, environment()).error; });
  EXPECT_EQ(routes_.requestCount(), before);
}

// A captioning job on the snapshot the vision-language job staged: the
// caption method of the same service answers from the signed manifest.
TEST_F(XPCMLXVLMRunnerServiceTest, ACaptioningJobRunsOnTheSnapshotAVisionLanguageJobStaged) {
  ASSERT_TRUE(run(visionTask("vlm-first", {{"image_b64", b64(pngImage())}}), environment()).result);
  // This test speaks to the service directly and not through a runner, so it has to fetch the
  // signed envelope itself and put it into the request.
  SignedManifest::Document document = await(manifest_->verifiedDocument(exec::TaskContext(clock_), std::chrono::seconds(120),
                                                                         std::chrono::seconds(10), false));
  ASSERT_TRUE(document);
  XPCCoreMLVisionRequest request = vlm::testing::captionRequest("caption-1", "Describe.", 16);
  request.modelID = kModelID;
  request.signedManifestJSON = document->signedEnvelopeJSON;
  const auto payload = XPCVisionOCRPayload::encode(json::Json::object(), {{"photo.png", pngImage()}});
  const fs::path file = inputs_ / "caption-input";
  // The temporary stream is closed at the end of this statement, so the whole payload is on disk
  // before the file is opened for the service. A stream creates no directories: inputs_ must exist
  // by now.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()),
                                              static_cast<std::streamsize>(payload.size()));
  auto connection = testing::openComputeService(activator_, COMPUTE_SERVICE_PATH);
  xpc::Message args = testing::requestMessage(request.encode());
  // The request travels as a blob and the images as an open descriptor, so the service reads the
  // input without being given a path.
  args.fds.emplace_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto pending = connection->call("executeCoreMLVision:input:reply:", std::move(args));
  ASSERT_EQ(pending.wait_for(300s), std::future_status::ready);
  // Taken before the connection is invalidated, because the answer has to be complete by then.
  const xpc::Message answer = pending.get();
  connection->invalidate();
  ASSERT_FALSE(answer.blobs.empty());
  const auto response = XPCCoreMLVisionResponse::fromJson(
      json::parse(std::string(answer.blobs[0].begin(), answer.blobs[0].end())));
  EXPECT_EQ(response.taskID, "caption-1");
  EXPECT_EQ(response.imageCount, 1);
  EXPECT_EQ(nlohmann::json::parse(response.inlineResultJSON)["object"], "image.caption.result");
}

TEST(XPCMLXVLMRunnerRegistryTest, RegisteredWithTheChatRunnerWhenTheAppHasAModelManifest) {
  const ComputeServiceConnector connect = []() -> asio::awaitable<std::shared_ptr<xpc::Connection>> { co_return nullptr; };
  // Collects the ids into a set, so the checks below ask whether the workload is registered, not
  // how often.
  const auto ids = [](const std::vector<RunnerEntry>& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(e.workloadId);
    return out;
  };
  asio::io_context io;
  // Enough to construct a manifest client, but nothing is fetched: the io_context is never run, so
  // no coroutine on it can start, and the address is never contacted.
  SignedManifest::Config config;
  config.clock = exec::systemClock();
  config.executor = io.get_executor();
  config.apiBase = "https://127.0.0.1:1";
  const auto manifest = std::make_shared<SignedManifest>(std::move(config));
  EXPECT_EQ(ids(RunnerRegistry::builtInRunners(connect, manifest)).count("mlx_vlm"), 1u);
  // Without a manifest the runner could not authorise any model, so the workload must not be
  // offered at all.
  EXPECT_EQ(ids(RunnerRegistry::builtInRunners(connect)).count("mlx_vlm"), 0u);
}

}  // namespace xpc_mlx_vlm_runner_test
}  // namespace tolvane
