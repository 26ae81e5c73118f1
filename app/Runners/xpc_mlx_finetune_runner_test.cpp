// What the fine-tune runner reads of a payload: the training and validation
// texts and the four training controls, at their edges; and where it takes
// the model it stages from.
#include "app/Runners/xpc_mlx_finetune_runner.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/Models/mlx_model_cache.h"
#include "app/Runners/runner_error.h"
#include "app/Security/manifest_server_test_support.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/spawned_service_test_support.h"

namespace tolvane {
namespace xpc_mlx_finetune_runner_test {

namespace fs = std::filesystem;
using Runner = XPCMLXFinetuneRunner;

// Gives the detail of the refusal, or an empty string when the payload is accepted. Exceptions of
// other types pass through and fail the test.
std::string refusal(const json::Json& payload) {
  try {
    Runner::examples(payload);
  } catch (const RunnerError& error) {
    return error.detail();
  }
  return "";
}

// The texts are numbered from zero, so a test can tell which end of the list was held out.
json::Json numbered(int count) {
  json::Json texts = json::Json::array();
  for (int i = 0; i < count; ++i) texts.push_back("text " + std::to_string(i));
  return texts;
}

TEST(XPCMLXFinetuneRunnerTest, ExamplesAreCheckedAndAValidationSetIsHeldOutWhenNoneIsGiven) {
  EXPECT_EQ(refusal(json::Json::object()), "mlx_finetune requires 'examples' \u2014 an array of training text strings");
  EXPECT_EQ(refusal({{"examples", "one text"}}),
            "mlx_finetune requires 'examples' \u2014 an array of training text strings");
  // Five items are given, but the empty string and the number 7 do not count, which leaves the 3
  // named in the message.
  EXPECT_EQ(refusal({{"examples", {"a", "b", "c", "", 7}}}), "mlx_finetune requires at least 4 non-empty 'examples' (got 3)");
  // Four training texts satisfy the minimum, so the refusal can only come from the validation
  // array, whose single text is empty.
  EXPECT_EQ(refusal({{"examples", numbered(4)}, {"validation_examples", {""}}}),
            "mlx_finetune requires at least one validation example");

  struct Split {
    int given;
    std::size_t training, validation;
  };
  // The sizes follow min(n / 5 + 1, n / 2): 100 gives 20 + 1 = 21 held out and 79 left, and 5119
  // gives 1023 + 1 = 1024 and 4095.
  for (const Split s : {Split{4, 3, 1}, Split{10, 7, 3}, Split{100, 79, 21}, Split{5119, 4095, 1024}}) {
    const Runner::Examples e = Runner::examples({{"examples", numbered(s.given)}});
    EXPECT_EQ(e.training.size(), s.training) << s.given;
    EXPECT_EQ(e.validation.size(), s.validation) << s.given;
    EXPECT_EQ(e.validation.back(), "text " + std::to_string(s.given - 1)) << "the held-out texts are the last ones";
  }
  // Spaces count as text; a "validation_examples" text (not an array) falls back to the hold-out.
  const Runner::Examples spaced = Runner::examples({{"examples", {" ", "b", "c", "d"}}, {"validation_examples", "x"}});
  EXPECT_EQ(spaced.training, (std::vector<std::string>{" ", "b", "c"}));
  // With a validation set given, nothing is held out: the four texts stay in training, and the
  // empty validation text is dropped.
  const Runner::Examples given = Runner::examples({{"examples", numbered(4)}, {"validation_examples", {"", "v"}}});
  EXPECT_EQ(given.training.size(), 4u);
  EXPECT_EQ(given.validation, std::vector<std::string>{"v"});
}

TEST(XPCMLXFinetuneRunnerTest, ControlsAreReadDefaultedAndClamped) {
  struct Case {
    json::Json payload;
    Runner::Controls expected;
  };
  // Expected values are in field order: iterations, learning rate, batch size, layers. A value
  // that cannot be read gives the default, as " 25" gives 60, while a readable one outside its
  // bounds gives the nearest bound, as 64 layers give 32. A row names at most one control, so the
  // other fields also show that their defaults are untouched.
  const Case cases[] = {
      {json::Json::object(), {60, 0.00001, 2, 4}},
      {{{"iterations", "5000"}}, {2000, 0.00001, 2, 4}},
      {{{"iterations", 3.9}}, {10, 0.00001, 2, 4}},
      {{{"iterations", "+25"}}, {25, 0.00001, 2, 4}},
      {{{"iterations", " 25"}}, {60, 0.00001, 2, 4}},
      {{{"iterations", "99999999999999999999"}}, {60, 0.00001, 2, 4}},
      {{{"iterations", 1e300}}, {60, 0.00001, 2, 4}},
      {{{"batch_size", 0}}, {60, 0.00001, 1, 4}},
      {{{"lora_layers", 64}}, {60, 0.00001, 2, 32}},
      {{{"learning_rate", 1}}, {60, 0.001, 2, 4}},
      {{{"learning_rate", "fast"}}, {60, 0.00001, 2, 4}},
      {{{"learning_rate", "nan"}}, {60, 0.001, 2, 4}},
      {{{"learning_rate", "-inf"}}, {60, 0.000001, 2, 4}},
      {{{"learning_rate", "0.0002"}}, {60, 0.0002, 2, 4}},
      {{{"batch_size", true}}, {60, 0.00001, 2, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(Runner::controls(c.payload), c.expected) << c.payload.dump();
}

// The signed manifest from the test coordinator, which serves no model
// files: a model can only come from the hub client's cache.
class XPCMLXFinetuneRunnerStagingTest : public testing::ManifestServerFixture {
 protected:
  // The id must exist in the built-in catalogue, since the lookup is dereferenced unchecked. The
  // static is filled on first use.
  static const MLXCatalogEntry& pinned() {
    static const MLXCatalogEntry entry = *MLXModelCatalog::entry("phi-4-mini");
    return entry;
  }

  // Builds one small model folder and uses it twice: copied to where the hub cache keeps the
  // pinned revision, and described in the manifest entry. Both come from the same bytes, so the
  // cached copy can match the signed description.
  void SetUp() override {
    ManifestServerFixture::SetUp();
    ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(server_.port()));
    const fs::path model = store_.dir() / "model";
    fs::create_directories(model);
    std::ofstream(model / "config.json") << R"({"model_type":"phi3"})";
    std::ofstream(model / "tokenizer.json") << R"({"model":{}})";
    std::ofstream(model / "model.safetensors") << std::string(4096, 'w');
    hubSnapshot_ = *MLXWeightsCache::snapshotDirectory(store_.dir() / "hub", pinned().repo, pinned().revision);
    // Only the parent is created, so that the recursive copy makes the snapshot directory itself
    // and puts the files directly in it.
    fs::create_directories(hubSnapshot_.parent_path());
    fs::copy(model, hubSnapshot_, fs::copy_options::recursive);
    json::Json entry = store_.addSnapshot(model, "MLXLLM", pinned().id, Runner::kWorkloadID);
    // The entry is pointed at the pinned repository and revision before it goes into the signed
    // payload; the catalogue entry and the cache path use the same pair.
    entry["supply"]["repo"] = pinned().repo;
    entry["supply"]["revision"] = pinned().revision;
    storeSnapshot_ = VerifiedModelStore::hostSnapshotDestination("MLXLLM", entry["supply"]["tree_sha256"].get<std::string>());
    // Clears the destination, so that the file found there at the end must have been put there by
    // the run and not by an earlier one.
    fs::remove_all(storeSnapshot_);
    routes_.signer().trustAsRouterKey();
    routes_.setPayload({{"models", json::Json::array({entry})}});
  }
  void TearDown() override {
    // The override is set on the class and not on this fixture, so it has to be undone or later
    // tests would inherit it.
    ModelArtifactHosts::setTestingOverride(std::nullopt);
    ManifestServerFixture::TearDown();
  }

  SignedModelRunnerEnvironment environment() {
    SignedModelRunnerEnvironment env;
    // The worker is out of reach: the job ends right after its staging.
    env.connect = []() -> asio::awaitable<std::shared_ptr<xpc::Connection>> {
      // The co_return after the throw makes the lambda a coroutine, so the error appears when the
      // connection is awaited and not when connect is called.
      throw std::runtime_error("no compute service here");
      co_return nullptr;
    };
    env.manifest = manifest_;
    env.availableEntries = [] { return std::vector<MLXCatalogEntry>{pinned()}; };
    // Ignores the requested model and names the pinned one whatever is asked, keeping only the
    // prompt.
    env.configuration = [](const std::optional<std::string>&, const std::optional<std::string>&,
                           const std::string& prompt) {
      return MLXModelConfiguration{pinned().repo, pinned().revision, prompt};
    };
    env.servedIDs = [] { return std::set<std::string>{pinned().id}; };
    env.hubCacheRoot = store_.dir() / "hub";
    return env;
  }

  TaskAssignment task() const {
    TaskAssignment t;
    t.id = "finetune-staging-1";
    t.type = Runner::kWorkloadID;
    t.requirements.modelId = pinned().id;
    // Six texts pass the minimum of four: min(2, 3) = 2 are held out and 4 remain for training.
    t.inlineInputJSON = json::dump({{"examples", numbered(6)}});
    return t;
  }

  testing::SpawnedServiceStore store_{"mlx-finetune-runner", "router-test-finetune"};
  std::shared_ptr<SignedManifest> manifest_ = makeManifest();
  fs::path hubSnapshot_;
  fs::path storeSnapshot_;
};

TEST_F(XPCMLXFinetuneRunnerStagingTest, ThePinnedHubCacheCopyIsStagedWithoutADownload) {
  auto runner = std::make_shared<Runner>(io_.get_executor(), environment());
  std::mutex lock;
  std::vector<std::string> messages;
  // The lock lets progress be reported from another thread. A missing message is recorded as an
  // empty string, so an extra report would still show up in the comparison below.
  const auto progress = [&](double, const std::optional<std::string>& message) {
    const std::lock_guard hold(lock);
    messages.push_back(message.value_or(""));
  };
  std::string error;
  try {
    await(runner->prepare(task()));
    await(runner->execute(progress, exec::TaskContext(clock_)));
  } catch (const std::exception& e) {
    // The error is kept and not rethrown, so that teardown runs after the expected failure too.
    error = e.what();
  }
  await(runner->teardown());
  // Shows that the job got as far as connecting; a failure in authorisation or staging would carry
  // another text.
  EXPECT_NE(error.find("no compute service here"), std::string::npos) << error;
  EXPECT_TRUE(fs::exists(storeSnapshot_ / "model.safetensors")) << "the model was not staged: " << error;
  const std::vector<std::string> expected = {"Fetching signed model authorization\u2026",
                                             "Preparing verified public model files\u2026",
                                             "Starting isolated no-network MLX fine-tune worker\u2026"};
  // The exact list also fixes the order: authorise, stage, then start the worker.
  EXPECT_EQ(messages, expected);
  // The staged file alone does not show where it came from, so the requests the server received
  // are searched for a model file download.
  for (const auto& request : server_.requests())
    EXPECT_EQ(request.target.find("/resolve/"), std::string::npos) << "downloaded " << request.target;
}

}  // namespace xpc_mlx_finetune_runner_test
}  // namespace tolvane
