// The diffusion runners' own rules: preset resolution, the request read from
// the payload, the reply checked against the request, the sealed road's shape
// checks (before any manifest is fetched), and the placeholder runners. The
// whole job runs in DiffusionJobEndToEnd.
#include "app/Runners/xpc_image_generation_broker.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_image_generation_contract.h"
#include "app/Runners/placeholder_runners.h"
#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace xpc_image_generation_broker_test {

using namespace ImageGenerationCore;
using ImageError = XPCImageGenerationContractError;

std::string failure(const std::function<void()>& call) { return testing::failureText(call); }

// One EXPECT_EQ covers both outcomes: `got` holds the catalogue id when configuration() returns,
// and the error's text when it throws a RunnerError. An exception of another type isn't caught
// here and fails the test.
TEST(ImageGenerationCoreTest, PresetResolution) {
  struct Case {
    std::optional<std::string> requested, hint;
    std::string expected;  // a catalogue id, or the error's text
  };
  // The text lists the available ids in a fixed order, so a preset added, dropped or moved in that
  // list needs the same edit here.
  const std::string unknown =
      "Execution failed: Unknown image model 'dall-e' \u2014 available: sd-turbo, segmind-vega, "
      "ssd-1b, sdxl-turbo";
  // The message quotes the hint as given and then both resolved ids, so the caller can see which
  // two selections collided.
  const std::string conflict =
      "Execution failed: Conflicting model selection: model_id resolved to 'sd-turbo' but payload.model ('ssd-1b') "
      "resolved to 'ssd-1b'. The job was quoted against model_id; refusing to substitute. Send one or the other.";
  // The cases fix the order of precedence. A requested id of only spaces counts as none, so "  "
  // with the hint "segmind-vega" takes the hint. An unknown hint is harmless beside a valid id but
  // fails when it stands alone. Matching ignores case and outer spaces, while the retired-name
  // error trims the name and keeps its case.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "sd-turbo"},
      {"SD-TURBO ", std::nullopt, "sd-turbo"},
      {"stabilityai/sdxl-turbo", std::nullopt, "sdxl-turbo"},
      {"base", std::nullopt, "Execution failed: Model 'base' is no longer available. Use 'sd-turbo'."},
      {" Stable-Diffusion-2-1-Base", std::nullopt,
       "Execution failed: Model 'Stable-Diffusion-2-1-Base' is no longer available. Use 'sd-turbo'."},
      {"dall-e", std::nullopt, unknown},
      {"sd-turbo", "stabilityai/sd-turbo", "sd-turbo"},
      {"sd-turbo", "ssd-1b", conflict},
      {"sd-turbo", "dall-e", "sd-turbo"},
      {std::nullopt, "dall-e", unknown},
      {"  ", "segmind-vega", "segmind-vega"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = configuration(c.requested, c.hint).catalogId;
    } catch (const RunnerError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected) << c.requested.value_or("(none)") << " / " << c.hint.value_or("(none)");
  }
}

TEST(ImageGenerationCoreTest, RequestFromThePayload) {
  const auto& turbo = sabledraw::StableDiffusionConfiguration::presetSDTurbo();
  exec::VirtualClock clock;
  // The clock is read at each call and not captured once, so advancing it between two calls moves
  // the seed of the second request.
  const auto read = [&](json::Json payload) {
    return request(payload, turbo, "task-1", "sd_mlx", "{}", clock.wallNow());
  };
  const XPCImageGenerationRequest plain = read({{"prompt", "  a fox "}});
  EXPECT_EQ(plain.prompt, "  a fox ") << "sent as received";
  EXPECT_EQ(plain.negativePrompt, "");
  EXPECT_EQ(plain.modelID, "sd-turbo");
  EXPECT_EQ(plain.runtimeID, "sd_mlx");
  EXPECT_EQ(plain.steps, 2);
  EXPECT_EQ(plain.width, 512);
  EXPECT_EQ(plain.height, 512);
  EXPECT_EQ(plain.seed, sabledraw::clockSeed(clock.wallNow())) << "the preset's clock seed";
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(read({{"prompt", "x"}}).seed, plain.seed + 1000) << "milliseconds of the task's clock";
  EXPECT_EQ(read({{"prompt", "x"}, {"seed", 7}}).seed, 7u);

  struct Case {
    json::Json options;
    std::int64_t steps, width, height;
  };
  // Rows with one edge option leave the other edge at the native 512. Steps: 7.9 is cut to 7, the
  // string "12" is read as a number, but the string "7.9" and the huge 1e300 fall back to the
  // preset's 2 and are not clamped to 50. Edges: 700 holds ten whole 64s, giving 640; 100 is
  // raised to 256. With size 768 and width 1000, width wins for its own edge (15 × 64 = 960) and
  // height keeps 768.
  const Case cases[] = {
      {{{"steps", 0}}, 1, 512, 512},      {{{"steps", 80}}, 50, 512, 512},
      {{{"steps", "12"}}, 12, 512, 512},  {{{"steps", 7.9}}, 7, 512, 512},
      {{{"steps", "7.9"}}, 2, 512, 512},  {{{"steps", 1e300}}, 2, 512, 512},
      {{{"size", 700}}, 2, 640, 640},     {{{"size", 100}}, 2, 256, 256},
      {{{"size", 5000}}, 2, 1024, 1024},  {{{"size", 768}, {"width", 1000}}, 2, 960, 768},
      {{{"height", "300"}}, 2, 512, 256},
  };
  for (const Case& c : cases) {
    json::Json payload = c.options;
    // The prompt is added to a copy, so `c.options` still prints only the options under test when
    // an expectation fails.
    payload["prompt"] = "x";
    const XPCImageGenerationRequest r = read(payload);
    EXPECT_EQ(r.steps, c.steps) << c.options.dump();
    EXPECT_EQ(r.width, c.width) << c.options.dump();
    EXPECT_EQ(r.height, c.height) << c.options.dump();
  }
  EXPECT_EQ(read({{"prompt", "x"}, {"seed", 42}}).seed, 42u);
  // Cast to unsigned, -5 would be 18446744073709551611, a seed that looks valid. The check makes
  // sure that a negative seed is replaced and not wrapped around.
  EXPECT_NE(read({{"prompt", "x"}, {"seed", -5}}).seed, static_cast<std::uint64_t>(-5));
  EXPECT_GT(read({{"prompt", "x"}, {"seed", "abc"}}).seed, 0u);
  EXPECT_EQ(read({{"prompt", "x"}, {"negative_prompt", "blurry"}}).negativePrompt, "blurry");

  // A blank prompt, one of the wrong type and an absent one share this text. The number 5 is not
  // turned into "5", although steps and edges do accept numeric strings.
  const std::string missing = "Execution failed: Missing required 'prompt' string in payload";
  for (const json::Json& payload : {json::Json{{"prompt", "   "}}, json::Json{{"prompt", 5}}, json::Json::object()})
    EXPECT_EQ(failure([&] { read(payload); }), missing) << payload.dump();
}

// Starts from a reply that passes and then changes one identity field at a time, so a refusal can
// be traced to that field.
TEST(ImageGenerationBrokerTest, TheReplyMustAnswerTheRequest) {
  const auto& turbo = sabledraw::StableDiffusionConfiguration::presetSDTurbo();
  // The empty time argument has no effect on the seed because the payload gives one. Steps and
  // edges are left to the preset, which is why the reply below carries 2 steps and 512 × 512.
  const XPCImageGenerationRequest request =
      ImageGenerationCore::request({{"prompt", "x"}, {"seed", 7}}, turbo, "task-1", "mlx_image", "{}", {});
  XPCImageGenerationResponse base;
  base.taskID = "task-1";
  base.runtimeID = "mlx_image";
  base.modelID = "sd-turbo";
  base.modelRepo = turbo.id;
  base.modelRevision = turbo.revision;
  base.width = base.height = 512;
  base.steps = 2;
  base.seed = 7;
  base.outputBytes = 1000;
  base.durationSeconds = 1.5;
  // Comparing the whole record also proves that encoding and decoding the reply loses no field.
  EXPECT_EQ(XPCImageGenerationBroker::checkedReply(base.encode(), request), base);

  // Domain and code are compared together, since a code is a bare integer that has a meaning only
  // within its domain. A contract error of another kind gives false, as does a reply that is
  // accepted.
  const auto malformed = [&](const std::string& reply) {
    try {
      XPCImageGenerationBroker::checkedReply(reply, request);
    } catch (const contracts::ContractError& error) {
      return error.domain() == errorDomain(ImageError{}) &&
             error.code() == static_cast<int>(ImageError::malformedResponse);
    }
    return false;
  };
  XPCImageGenerationResponse other = base;
  other.taskID = "task-2";
  EXPECT_TRUE(malformed(other.encode()));
  // Going back to `base` undoes the previous change; otherwise the wrong task id would still be
  // there and would explain this refusal too.
  other = base;
  other.runtimeID = "sd_mlx";
  EXPECT_TRUE(malformed(other.encode()));
  other = base;
  other.modelID = "sdxl-turbo";
  EXPECT_TRUE(malformed(other.encode()));
  EXPECT_TRUE(malformed(""));
  EXPECT_TRUE(malformed("{"));
  // One byte more than kReplyMaxBytes, which is 16,384.
  EXPECT_TRUE(malformed(std::string(16'385, ' ')));
}

// ---- The runners on an executor, without a service: the sealed road's shape
// checks come before any manifest or connection is touched.

class DiffusionRunnerTest : public ::testing::Test {
 protected:
  // Prepares and executes one task on a fresh runner and returns the text of the error that
  // execute threw, or "(no error)" when it returned normally. The environment is
  // default-constructed, so the expected errors have to arise before the runner needs anything
  // from it.
  template <class Runner>
  std::string executed(TaskAssignment task) {
    auto runner = std::make_shared<Runner>(io_.get_executor(), XPCRunnerEnvironment{});
    std::string what = "(no error)";
    // The coroutine reaches its captures through this lambda object, so the lambda has to be a
    // named local that outlives it. That holds because io_.run() returns only once no work is
    // left.
    auto body = [&]() -> asio::awaitable<void> {
      co_await runner->prepare(task);
      try {
        co_await runner->execute([](double, const std::optional<std::string>&) {});
      } catch (const std::exception& error) {
        what = error.what();
      }
    };
    asio::co_spawn(io_, body(), asio::detached);
    io_.run();
    // A context that ran out of work stays stopped, and a second run() would return at once
    // without running anything. The restart lets one test call this helper several times.
    io_.restart();
    return what;
  }

  // A sealed task of the right shape, provided `type` equals the id of the runner it is given to.
  // The tests below spoil one property each.
  static TaskAssignment sealedTask(std::string type, std::optional<std::string> model = "sd-turbo") {
    TaskAssignment task;
    task.id = "sealed-1";
    task.type = std::move(type);
    task.requirements.modelId = std::move(model);
    task.sealedExecution = SealedExecutionAssignment{"{}", "https://127.0.0.1/in", "https://127.0.0.1/out"};
    return task;
  }

  asio::io_context io_;
};

TEST_F(DiffusionRunnerTest, SealedTasksOfTheWrongShapeAreRefusedFirst) {
  const std::string malformed(errorDescription(SealedXPCImageGenerationContractError::malformedRequest));
  EXPECT_EQ(executed<StableDiffusionRunner>(sealedTask("mlx_image")), malformed) << "type differs from the runtime";
  EXPECT_EQ(executed<MLXImageRunner>(sealedTask("mlx_image", std::nullopt)), malformed) << "no model id";
  // A sealed task may not carry a plain result address or a plain input as well. Either one is
  // refused even though the sealed part is complete.
  TaskAssignment withPlainResult = sealedTask("sd_mlx");
  withPlainResult.resultPutURL = "https://127.0.0.1/result";
  EXPECT_EQ(executed<StableDiffusionRunner>(withPlainResult), malformed);
  TaskAssignment withPlainInput = sealedTask("sd_mlx");
  withPlainInput.inlineInputJSON = "{}";
  EXPECT_EQ(executed<StableDiffusionRunner>(withPlainInput), malformed);

  // The sealed road wants the exact catalogue id. These three spellings all resolve to a preset,
  // and the plain road would take them, but here the resolved id is compared with the text as
  // sent.
  const std::string mismatch = "Model load failed: sealed image model does not match the catalog selection";
  for (const char* model : {"SD-TURBO", "stabilityai/sd-turbo", "sd-turbo "})
    EXPECT_EQ(executed<MLXImageRunner>(sealedTask("mlx_image", model)), mismatch) << model;
  // A retired name gets its own text and not the mismatch above, which shows that the name is
  // resolved before it is compared.
  EXPECT_EQ(executed<MLXImageRunner>(sealedTask("mlx_image", "base")),
            "Execution failed: Model 'base' is no longer available. Use 'sd-turbo'.");
}

TEST_F(DiffusionRunnerTest, PlainTasksWithoutAPromptFailBeforeAnyManifest) {
  TaskAssignment task;
  task.id = "plain-1";
  task.type = "mlx_image";
  task.inlineInputJSON = R"({"prompt":"   "})";
  EXPECT_EQ(executed<StableDiffusionRunner>(task), "Execution failed: Missing required 'prompt' string in payload")
      << "the runtime id is not compared with the task's type";
}

TEST_F(DiffusionRunnerTest, PlaceholderRunnersRefuseWithTheirOwnText) {
  struct Expected {
    const char* workload;
    EngineClass engine;
    const char* unprepared;
    const char* prepared;
  };
  // Rows are matched to PlaceholderRunner::all() by index, so their order counts. Only
  // "xctest_runner" answers differently before it is prepared; the others give the same refusal in
  // both states.
  const Expected table[] = {
      {"blender_metal", EngineClass::gpu,
       "Execution failed: Blender rendering workloads aren't enabled on this build yet.",
       "Execution failed: Blender rendering workloads aren't enabled on this build yet."},
      {"xcode_build", EngineClass::cpu, "Execution failed: Xcode build workloads aren't enabled on this build yet.",
       "Execution failed: Xcode build workloads aren't enabled on this build yet."},
      {"webkit_test", EngineClass::cpu, "Execution failed: Safari / WebKit testing isn't enabled on this build yet.",
       "Execution failed: Safari / WebKit testing isn't enabled on this build yet."},
      {"notarize", EngineClass::cpu, "Execution failed: Notarization / code-signing isn't enabled on this build yet.",
       "Execution failed: Notarization / code-signing isn't enabled on this build yet."},
      {"coreml_convert", EngineClass::cpu,
       "Execution failed: Core ML model conversion isn't enabled on this build yet.",
       "Execution failed: Core ML model conversion isn't enabled on this build yet."},
      {"xctest_runner", EngineClass::cpu, "Runner not prepared",
       "Execution failed: The iOS test farm isn't enabled on this build yet."},
  };
  // This has to stop the test on failure, because the loop uses the table's index to read from
  // all().
  ASSERT_EQ(PlaceholderRunner::all().size(), std::size(table));
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const Expected& e = table[i];
    ASSERT_STREQ(PlaceholderRunner::all()[i].workloadID, e.workload);
    auto runner = std::make_shared<PlaceholderRunner>(io_.get_executor(), PlaceholderRunner::all()[i]);
    // Progress calls and error texts go into the same list, so comparing it with exactly two texts
    // also proves that no progress was reported.
    std::vector<std::string> seen;
    EngineClass engine{};
    // Starts as true, the value the test rejects, so a coroutine that ends before the assignment
    // below can't pass unnoticed.
    bool preparedAfterCancel = true;
    auto body = [&]() -> asio::awaitable<void> {
      const auto attempt = [&]() -> asio::awaitable<void> {
        try {
          co_await runner->execute([&](double, const std::optional<std::string>&) { seen.push_back("progress"); });
        } catch (const std::exception& error) {
          seen.push_back(error.what());
        }
      };
      co_await attempt();
      TaskAssignment task;
      task.id = "t-1";
      task.type = "anything";  // never checked
      co_await runner->prepare(task);
      co_await attempt();
      // A cancel of another id clears the held task too; preparing again works.
      co_await runner->cancel("other");
      preparedAfterCancel = runner->prepared();
      co_await runner->prepare(task);
      engine = co_await runner->engineClass();
    };
    asio::co_spawn(io_, body(), asio::detached);
    io_.run();
    io_.restart();
    EXPECT_EQ(seen, (std::vector<std::string>{e.unprepared, e.prepared})) << e.workload;
    EXPECT_EQ(engine, e.engine) << e.workload;
    EXPECT_FALSE(preparedAfterCancel) << e.workload;
    EXPECT_TRUE(runner->prepared()) << e.workload;
  }
}

}  // namespace xpc_image_generation_broker_test
}  // namespace tolvane
