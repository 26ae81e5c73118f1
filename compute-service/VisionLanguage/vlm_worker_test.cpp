/*
 * Runs the worker's two entry points, execute and executeCaption, against a scripted model and
 * checks the result documents, the contract errors, the resident model store and the choice
 * between engine and host. WorkerHarness owns the shared state: its environment() hands the worker
 * callbacks that return canned values and count or record each call. A virtual clock advances 10
 * ms per scripted event, which makes durations exact. EngineRouteHarness builds on it with a pin
 * that matches its own snapshot and a ready engine answer, so the route tests start from a
 * qualifying job and spoil one condition at a time. Scripts, pins and host values must be set
 * before run(), because each run builds its environment from them.
 */
#include "compute-service/VisionLanguage/vlm_worker.h"

#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "app/Execution/contract_conventions.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "compute-service/VisionLanguage/tiny_vision_model_test_support.h"
#include "compute-service/resident_model_store.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::vlm {
namespace {

using Kind = lm::GenerationEvent::Kind;
using testing::Bytes;

lm::GenerationEvent textEvent(std::string t) { return {Kind::text, std::move(t), {}, 0, 0, {}}; }
// The fixed 9 equals ScriptedPrompt's token count, so a check for 9 prompt tokens passes whichever
// of the two the worker reports.
lm::GenerationEvent doneEvent(std::int64_t tokens, std::string reason = "stop") {
  return {Kind::completion, {}, {}, 9, tokens, std::move(reason)};
}

struct ScriptedPrompt final : VLMPreparedPrompt {
  std::int64_t tokenCount() const override { return 9; }
};

class ScriptedGeneration final : public lm::ChatGeneration {
 public:
  // Copies the script into its own queue. Taking events off it leaves the harness's script whole,
  // so the next job plays from the beginning again.
  ScriptedGeneration(std::vector<lm::GenerationEvent> events, exec::VirtualClock& clock)
      : events_(events.begin(), events.end()), clock_(clock) {}
  // Time moves only when an event is handed out; the closing nullopt costs nothing. The default
  // script has three events, so a full read takes 30 ms.
  std::optional<lm::GenerationEvent> next() override {
    if (events_.empty()) return std::nullopt;
    clock_.advance(std::chrono::milliseconds(10));
    lm::GenerationEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::deque<lm::GenerationEvent> events_;
  exec::VirtualClock& clock_;
};

// Plays back the test's script and records what it was given.
class ScriptedVLM final : public VLMModelContainer {
 public:
  // Holds references to the harness's members, not copies. A container that stays resident across
  // jobs therefore reads the script as it stands at each generate call and appends to the same
  // records.
  ScriptedVLM(std::vector<lm::GenerationEvent>& script, exec::VirtualClock& clock, std::vector<VLMChatInput>& seen,
              std::vector<lm::GenerationParameters>& parameters)
      : script_(script), clock_(clock), seen_(seen), parameters_(parameters) {}
  std::unique_ptr<VLMPreparedPrompt> prepare(const VLMChatInput& input) override {
    seen_.push_back(input);
    return std::make_unique<ScriptedPrompt>();
  }
  std::unique_ptr<lm::ChatGeneration> generate(const VLMPreparedPrompt&, const lm::GenerationParameters& p) override {
    // One entry is added per generation, so the length of this list also tells a test how many
    // times the host model was asked to generate.
    parameters_.push_back(p);
    return std::make_unique<ScriptedGeneration>(script_, clock_);
  }
  // One token per byte: easy to check.
  std::int64_t tokenCount(const std::string& t) const override { return static_cast<std::int64_t>(t.size()); }

 private:
  std::vector<lm::GenerationEvent>& script_;
  exec::VirtualClock& clock_;
  std::vector<VLMChatInput>& seen_;
  std::vector<lm::GenerationParameters>& parameters_;
};

// The tree digest is computed from the file list alone unless one is passed in. Two snapshots with
// different frameworks or revisions therefore share the same digest, which lets a route case
// change the framework without also changing the tree.
ModelSnapshotDescriptor snapshot(std::string framework = "MLXVLM", std::string revision = std::string(40, '0'),
                                 std::optional<std::string> tree = std::nullopt) {
  std::vector<ModelSnapshotDescriptor::File> files{{"config.json", std::string(64, 'a'), 10, {}, {}, {}, {}}};
  return ModelSnapshotDescriptor(std::move(framework), "tolvane/tiny-vlm", std::move(revision), files,
                                 tree.value_or(ModelSnapshotDescriptor::canonicalTreeSHA256(files)));
}

testing::Pixel grey() {
  return [](int, int) { return std::array<std::uint8_t, 3>{90, 90, 90}; };
}

std::vector<std::uint8_t> payload(const std::vector<XPCVisionOCRPayload::Document>& documents) {
  return XPCVisionOCRPayload::encode(json::Json::object(), documents);
}

std::vector<std::uint8_t> onePng() { return payload({{"photo.png", testing::png(8, 6, grey())}}); }

XPCMLXVLMRequest vlmRequest(std::string modelID = testing::kTinyModelID) {
  return testing::visionLanguageRequest("5f0c7a2e-91b4-4d6e-8a3f-0b1c2d3e4f50", "What is shown?", 64, std::move(modelID));
}

XPCCoreMLVisionRequest captionRequest() {
  return testing::captionRequest("5f0c7a2e-91b4-4d6e-8a3f-0b1c2d3e4f51", "Describe the picture.", 64);
}

// The contract error a call raised, as (domain, code); ("", -1) when none.
std::pair<std::string, int> errorOf(const std::function<void()>& run) {
  // Catches contract errors and nothing else. An exception of another type leaves the helper and
  // fails the test, so it can't be mistaken for the "none" pair.
  try {
    run();
  } catch (const contracts::ContractError& e) {
    return {e.domain(), e.code()};
  }
  return {"", -1};
}

// Builds the expected pair from the enum value in the form errorOf returns. Comparing the domain
// as well as the number keeps the two contracts' errors apart even where their codes coincide.
template <class Error>
std::pair<std::string, int> contractError(Error e) {
  return {std::string(errorDomain(e)), static_cast<int>(e)};
}

// The worker's environment over a scripted model, with what it was asked.
struct WorkerHarness {
  // One clock serves the worker and the scripted generations, so the time the script uses up is
  // the time the worker measures.
  exec::VirtualClock clock;
  tolvane::testing::TempDir scratch{"vlm-worker"};
  ResidentModelStore resident;
  // Has an entry for each model ID the tests request. It is declared before admission because
  // members are initialised in declaration order and admission's initialiser uses it.
  lm::ModelResourceProfileTable table{{"tiny-vlm", {"", 0, 0, 1'000'000, 1'000, true}},
                                      {"glm-ocr", {"", 0, 0, 1'000'000, 1'000, true}},
                                      {"glm-ocr-8bit", {"", 0, 0, 1'000'000, 1'000, true}}};
  // The memory figure is a constant 64 GiB, so admission does not depend on the machine running
  // the tests. It is separate from host below, whose 16 GiB feeds the engine route; changing one
  // leaves the other alone.
  lm::MemoryAdmission admission{table, [] { return std::int64_t{64} << 30; }};
  // The two pieces join to "A grey square.", the answer that both the vision-language and the
  // caption test look for, with 3 as the completion token count.
  std::vector<lm::GenerationEvent> script{textEvent("A grey "), textEvent("square."), doneEvent(3)};
  std::vector<VLMChatInput> seen;
  std::vector<lm::GenerationParameters> parameters;
  std::vector<std::string> verified;  // "workload model"
  ModelSnapshotDescriptor descriptor = snapshot();
  // Counts runs of the load callback. Tests read zero as proof that the host model was not
  // touched, and an unchanged count as proof that the resident one was reused.
  int loads = 0;
  int copies = 0;
  std::vector<std::filesystem::path> madeCopies;
  EngineRouteHost host{std::int64_t{16} << 30, true, true};
  int engineCalls = 0;
  // While this is empty, the engine callback returns no answer and the worker must do the job on
  // the host.
  std::optional<EngineRouteAnswer> engineAnswer;
  EngineRoutePin pin = EngineRoutePin::qualified();

  // The callbacks capture this harness, so counts and records add up over all jobs of one test
  // even though each run gets a new environment.
  VLMWorkerEnvironment environment() {
    // The members are given by position, so the order here must follow VLMWorkerEnvironment's own.
    VLMWorkerEnvironment env{
        [this](const NormalizedRequest& r, const std::string& workload) {
          verified.push_back(workload + " " + r.modelID);
          return descriptor;
        },
        [this](const ModelSnapshotDescriptor&) {
          // The running number gives each materialised copy its own folder: copy0, then copy1. A
          // test can then check each path separately for removal after the job.
          const std::filesystem::path copy = scratch.path() / ("copy" + std::to_string(copies++));
          std::filesystem::create_directories(copy);
          madeCopies.push_back(copy);
          return copy;
        },
        [this](const std::string&, const std::filesystem::path&) -> std::shared_ptr<VLMModelContainer> {
          ++loads;
          return std::make_shared<ScriptedVLM>(script, clock, seen, parameters);
        },
        resident,
        admission,
        clock,
        {},
        host,
        [this](const EngineRouteCall& call, std::stop_token) {
          // The checks sit inside the callback, so an engine call with the wrong revision, model
          // or prompt fails whichever test caused it, not just the one about routing.
          ++engineCalls;
          EXPECT_EQ(call.pin.revision, pin.revision);
          EXPECT_EQ(call.modelID, "glm-ocr");
          EXPECT_EQ(call.prompt, "Text Recognition:");
          return engineAnswer;
        },
        pin};
    return env;
  }

  // Passing false for retains gives the sealed path: the job loads its own model and leaves none
  // resident. The default asks to keep the model.
  XPCMLXVLMResponse run(const XPCMLXVLMRequest& request, const std::vector<std::uint8_t>& bytes,
                        bool retains = true) {
    return execute(request, bytes, retains, environment());
  }
};

// GoogleTest builds a new fixture object for each test, so scripts, counters and the resident
// store start afresh every time.
struct VlmWorkerTest : ::testing::Test, WorkerHarness {};

TEST_F(VlmWorkerTest, AnAnswerBecomesTheResultDocumentWithDiagnostics) {
  const std::vector<std::uint8_t> bytes = onePng();
  const XPCMLXVLMResponse response = run(vlmRequest(), bytes);
  EXPECT_EQ(response.taskID, vlmRequest().taskID);
  EXPECT_EQ(response.modelID, "tiny-vlm");
  EXPECT_EQ(response.imageCount, 1);
  EXPECT_EQ(response.promptTokens, 9);
  EXPECT_EQ(response.completionTokens, 3);
  EXPECT_EQ(response.residentHit, false);
  EXPECT_DOUBLE_EQ(response.durationSeconds, 0.03);  // three events of 10 ms
  EXPECT_EQ(verified, (std::vector<std::string>{"mlx_vlm tiny-vlm"}));

  // The ordered type keeps the keys as written in the text, so the comparison below also fixes
  // their order. Plain nlohmann::json would sort them and hide a change.
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(response.inlineResultJSON);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"object", "model", "answer", "engine", "diagnostics", "usage"}));
  EXPECT_EQ(document["object"], "vlm.result");
  EXPECT_EQ(document["answer"], "A grey square.");
  EXPECT_EQ(document["engine"], "mlx:xpc_no_network");
  EXPECT_EQ(document["usage"].dump(), R"({"images":1,"tokens_in":9,"tokens_out":3})");
  const auto& diagnostics = document["diagnostics"];
  EXPECT_EQ(diagnostics.size(), 9u);
  EXPECT_EQ(diagnostics["stop_reason"], "stop");
  EXPECT_EQ(diagnostics["model_tree_sha256"], descriptor.treeSHA256);
  EXPECT_EQ(diagnostics["max_tokens"], 64);
  // An unset pixel limit is written as an explicit null instead of being left out, and it counts
  // towards the nine entries checked above.
  EXPECT_TRUE(diagnostics["requested_max_pixels"].is_null());
  EXPECT_EQ(diagnostics["document_sha256"].size(), 1u);

  // The model saw the prompt and the upright picture; sampling carries the request's values.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].prompt, "What is shown?");
  ASSERT_EQ(seen[0].images.size(), 1u);
  EXPECT_EQ(seen[0].images[0].width, 8);
  ASSERT_EQ(parameters.size(), 1u);
  EXPECT_EQ(parameters[0].maxTokens, 64);
  EXPECT_EQ(parameters[0].temperature, 0.0f);
  // The private copy is gone; the model stays resident.
  ASSERT_EQ(madeCopies.size(), 1u);
  // Removal of the copy is checked together with the model still being held: a resident model has
  // to work without its folder once the job is over.
  EXPECT_FALSE(std::filesystem::exists(madeCopies[0]));
  EXPECT_TRUE(resident.holdsModel());
}

TEST_F(VlmWorkerTest, StopReasonsAndTokenCounts) {
  struct Case {
    const char* name;
    std::vector<lm::GenerationEvent> events;
    std::vector<std::string> stops;
    std::string answer;
    std::string stopReason;
    std::int64_t tokensOut;
  };
  // In the third case the pieces join to "abc##xyzEND". The "##" straddles both pieces and starts
  // at offset 3, ahead of "END", so the earlier match wins although "END" is listed first. The
  // text is cut to "abc" and 3 tokens are reported, not the 9 of the completion record. The last
  // case joins to "abcEND" and has no completion record at all, which is accepted because a stop
  // sequence ended the answer.
  const Case cases[] = {
      {"normal end", {textEvent("abc"), doneEvent(3)}, {}, "abc", "stop", 3},
      {"token limit", {textEvent("abc"), doneEvent(64, "length")}, {}, "abc", "length", 64},
      // The tokens out are those of the cut text: one per byte here.
      {"stop sequences", {textEvent("abc#"), textEvent("#xyzEND"), doneEvent(9)}, {"END", "##"}, "abc", "stop_sequence", 3},
      {"stop across chunks", {textEvent("ab"), textEvent("cE"), textEvent("ND")}, {"END"}, "abc", "stop_sequence", 3},
  };
  for (const Case& c : cases) {
    script = c.events;
    XPCMLXVLMRequest request = vlmRequest();
    request.stopSequences = c.stops;
    // With retention off, each case finishes with no resident model, so the next one loads its
    // own.
    const XPCMLXVLMResponse response = run(request, onePng(), false);
    const auto document = nlohmann::json::parse(response.inlineResultJSON);
    EXPECT_EQ(document["answer"], c.answer) << c.name;
    EXPECT_EQ(document["diagnostics"]["stop_reason"], c.stopReason) << c.name;
    EXPECT_EQ(response.completionTokens, c.tokensOut) << c.name;
    EXPECT_EQ(document["usage"]["tokens_out"], c.tokensOut) << c.name;
  }
}

TEST_F(VlmWorkerTest, BrokenStreamsAreErrors) {
  struct Case {
    const char* name;
    std::vector<lm::GenerationEvent> events;
    lm::InvalidCompletion::Kind kind;
  };
  // To notice the second case the worker has to read on after a completion record. In the third
  // the record itself is well formed, but its "cancelled" reason must surface as an error and not
  // as a stop reason in a document.
  const Case cases[] = {
      {"no completion record", {textEvent("abc")}, lm::InvalidCompletion::Kind::missingInfo},
      {"event after the record", {doneEvent(1), textEvent("x")}, lm::InvalidCompletion::Kind::eventAfterCompletion},
      {"producer cancelled", {textEvent("a"), doneEvent(1, "cancelled")}, lm::InvalidCompletion::Kind::producerCancelled},
  };
  for (const Case& c : cases) {
    script = c.events;
    try {
      run(vlmRequest(), onePng());
      // Reached only if run returns normally. An exception other than InvalidCompletion is not
      // caught here and fails the test by itself.
      ADD_FAILURE() << c.name;
    } catch (const lm::InvalidCompletion& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
    }
    EXPECT_FALSE(resident.holdsModel()) << c.name << ": a failed job keeps nothing";
  }
}

// The limit counts pictures after PDFs are split into pages, not documents: 10 images and 7 pages
// make 17, one more than the 16 accepted in the next test. Each payload goes through both entry
// points, and each must answer with its own contract's error domain.
TEST_F(VlmWorkerTest, UnusableInputIsTheContractsInputError) {
  const auto image = [] { return XPCVisionOCRPayload::Document{std::nullopt, testing::png(4, 4, grey())}; };
  std::vector<XPCVisionOCRPayload::Document> seventeen(17, image());
  std::vector<XPCVisionOCRPayload::Document> tenAndSevenPages(10, image());
  tenAndSevenPages.push_back({"pages.pdf", testing::pdf(7, 100, 100)});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"not a payload", {'n', 'o', 'p', 'e'}},
      {"17 images", payload(seventeen)},
      {"10 images and a 7-page PDF", payload(tenAndSevenPages)},
      {"a 17-page PDF", payload({{"long.pdf", testing::pdf(17, 100, 100)}})},
      {"unreadable image", payload({{"x.png", Bytes{1, 2, 3, 4}}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { run(vlmRequest(), c.bytes); }), contractError(XPCMLXVLMContractError::invalidInput))
        << c.name;
    EXPECT_EQ(errorOf([&] { executeCaption(captionRequest(), c.bytes, true, environment()); }),
              contractError(XPCCoreMLVisionContractError::invalidInput))
        << c.name;
  }
  EXPECT_EQ(loads, 0) << "the model is never touched for bad input";
}

// Sits exactly on the limit: 9 images and 7 PDF pages give 16 pictures. The 10 digests come from 9
// image files plus one PDF.
TEST_F(VlmWorkerTest, SixteenImagesInAllAreAccepted) {
  std::vector<XPCVisionOCRPayload::Document> documents(9, {std::nullopt, testing::png(4, 4, grey())});
  documents.push_back({"pages.pdf", testing::pdf(7, 100, 100)});
  const XPCMLXVLMResponse response = run(vlmRequest(), payload(documents));
  EXPECT_EQ(response.imageCount, 16);
  const auto document = nlohmann::json::parse(response.inlineResultJSON);
  EXPECT_EQ(document["usage"]["images"], 16);
  EXPECT_EQ(document["diagnostics"]["document_sha256"].size(), 10u) << "one digest per document, not per page";
}

TEST_F(VlmWorkerTest, APlaintextOverOneHundredMiBIsRefusedBeforeAnythingRuns) {
  // One byte above the limit, the smallest size that has to be refused.
  const std::vector<std::uint8_t> large(kMaxPlaintextBytes + 1, 0);
  EXPECT_EQ(errorOf([&] { run(vlmRequest(), large); }), contractError(XPCMLXVLMContractError::inputTooLarge));
  EXPECT_EQ(errorOf([&] { executeCaption(captionRequest(), large, true, environment()); }),
            contractError(XPCCoreMLVisionContractError::inputTooLarge));
  // An empty list shows that both entry points judge the size before they ask for the model to be
  // verified.
  EXPECT_TRUE(verified.empty());
}

TEST_F(VlmWorkerTest, ResultDocumentSizeBoundary) {
  GenerationOutcome outcome;
  outcome.imageCount = 1;
  outcome.stopReason = "stop";
  outcome.engine = kHostEngineLabel;
  outcome.diagnostics = VLMGenerationDiagnostics::make("p", {}, std::string(64, 'a'), std::string(40, '0'), "stop", 1,
                                                       std::nullopt);
  // Measures everything but the answer text. Each 'x' needs no JSON escape and adds exactly one
  // byte, so filling up the difference lands on the limit, which is still allowed; one more byte
  // is refused.
  const std::size_t empty = visionLanguageResultDocument(outcome, "m").size();
  outcome.text = std::string(kMaxResultBytes - empty, 'x');
  EXPECT_EQ(visionLanguageResultDocument(outcome, "m").size(), kMaxResultBytes);
  outcome.text += 'x';
  EXPECT_EQ(errorOf([&] { visionLanguageResultDocument(outcome, "m"); }),
            contractError(XPCMLXVLMContractError::resultTooLarge));
  // A single byte, far below the size limit, that can't be written as JSON text. Callers get the
  // same code as for an oversized result, so resultTooLarge doesn't prove that the text was long.
  outcome.text = "\xff";
  EXPECT_EQ(errorOf([&] { visionLanguageResultDocument(outcome, "m"); }),
            contractError(XPCMLXVLMContractError::resultTooLarge))
      << "text that is not UTF-8";

  // The overhead is taken from a default outcome. The sum hits the limit exactly only while the
  // fields other than the text are as wide there as in the outcome filled above; a field of
  // variable width added to the caption document would upset this.
  const std::size_t emptyCaption = captionResultDocument(GenerationOutcome{}, "m").size();
  outcome.text = std::string(kMaxResultBytes - emptyCaption, 'x');
  EXPECT_EQ(captionResultDocument(outcome, "m").size(), kMaxResultBytes);
  outcome.text += 'x';
  EXPECT_EQ(errorOf([&] { captionResultDocument(outcome, "m"); }),
            contractError(XPCCoreMLVisionContractError::resultTooLarge));

  // Diagnostics are optional in the outcome type, but the vision-language document can't be built
  // without them, so whoever fills an outcome must set them first.
  outcome.diagnostics.reset();
  EXPECT_THROW(visionLanguageResultDocument(outcome, "m"), MissingDiagnosticsError);
}

TEST_F(VlmWorkerTest, ACaptionHasNoDiagnosticsAndAlwaysTheHostsLabel) {
  XPCCoreMLVisionRequest request = captionRequest();
  // Sets a pixel limit so that the exact comparison below also shows the caption document doesn't
  // echo it.
  request.maxPixels = 50'176;
  const XPCCoreMLVisionResponse response = executeCaption(request, onePng(), true, environment());
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(response.inlineResultJSON);
  EXPECT_EQ(document.dump(),
            R"({"object":"image.caption.result","model":"tiny-vlm","caption":"A grey square.","engine":"mlx:xpc_no_network","usage":{"images":1,"tokens_in":9,"tokens_out":3}})");
  EXPECT_EQ(verified, (std::vector<std::string>{"coreml_vision tiny-vlm"}));
  // Only the caption's own controls reach the sampling.
  ASSERT_EQ(parameters.size(), 1u);
  EXPECT_FALSE(parameters[0].seed);
  EXPECT_FALSE(parameters[0].presencePenalty);
}

// The first job loads the model; the second and the caption job both hit it, which leaves one load
// and one copy for three jobs. The store is thus shared between workloads, not kept per workload.
TEST_F(VlmWorkerTest, PlainJobsShareTheResidentModelAcrossBothWorkloads) {
  const std::vector<std::uint8_t> bytes = onePng();
  EXPECT_EQ(run(vlmRequest(), bytes).residentHit, false);
  EXPECT_EQ(run(vlmRequest(), bytes).residentHit, true);
  EXPECT_EQ(executeCaption(captionRequest(), bytes, true, environment()).residentHit, true);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(copies, 1);

  // A sealed job evicts it, loads its own and leaves nothing resident.
  EXPECT_EQ(run(vlmRequest(), bytes, false).residentHit, false);
  // The sealed job names the same model that was resident and still loads again, so the count goes
  // from 1 to 2.
  EXPECT_EQ(loads, 2);
  EXPECT_FALSE(resident.holdsModel());
  for (const auto& copy : madeCopies) EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST_F(VlmWorkerTest, ACancelledJobEndsWithTheCancellationError) {
  std::stop_source stop;
  // The stop comes before the call, so the test covers a job that is cancelled on entry and not
  // one interrupted while generating.
  stop.request_stop();
  EXPECT_THROW(execute(vlmRequest(), onePng(), true, environment(), stop.get_token()), exec::CancellationError);
  EXPECT_EQ(loads, 0);
}

// ---- The in-house engine route.

struct RouteCase {
  // Each case receives both the request and the harness, since a condition may lie in either: the
  // prompt in one, the machine or the pin in the other.
  const char* name;
  std::function<void(XPCMLXVLMRequest&, WorkerHarness&)> change;
};

// The values sit on the edge of what the engine accepts: the exact prompt, and 4096 tokens where
// 4097 already falls back to the host. Changing one here would turn the fallback cases into tests
// of two conditions at once.
XPCMLXVLMRequest routeRequest() {
  XPCMLXVLMRequest r = vlmRequest("glm-ocr");
  r.prompt = "Text Recognition:";
  r.maxTokens = 4096;
  r.topP = 1;
  r.presencePenalty = 0;
  return r;
}

// The qualified snapshot, machine and engine answer.
struct EngineRouteHarness : WorkerHarness {
  EngineRouteHarness() {
    // The qualified snapshot is a deployment value: here the test's own.
    descriptor = snapshot("MLXVLM", std::string(40, '7'));
    // Taken from the descriptor, so snapshot and pin agree by construction. A test that replaces
    // either one afterwards breaks the match on purpose.
    pin = {descriptor.revision, descriptor.treeSHA256};
    // The 30 and 4 come back as prompt and completion tokens. They differ from the script's 9 and
    // 3, so the counts alone tell which path answered.
    engineAnswer = EngineRouteAnswer{"Invoice 42", 30, 4, false};
  }
};

struct VlmEngineRouteTest : ::testing::Test, EngineRouteHarness {};

TEST_F(VlmEngineRouteTest, TheQualifiedCaseIsAnsweredByTheEngine) {
  XPCMLXVLMRequest request = routeRequest();
  // A one-page PDF counts as a single image and qualifies; the second run below shows that a plain
  // PNG does too.
  const XPCMLXVLMResponse response = run(request, payload({{"page.pdf", testing::pdf(1, 100, 100)}}));
  EXPECT_EQ(engineCalls, 1);
  EXPECT_EQ(loads, 0) << "nothing of the host path runs";
  EXPECT_FALSE(resident.holdsModel());
  EXPECT_EQ(response.residentHit, false);
  EXPECT_EQ(response.imageCount, 1);
  EXPECT_EQ(response.promptTokens, 30);
  EXPECT_EQ(response.completionTokens, 4);
  const auto document = nlohmann::json::parse(response.inlineResultJSON);
  EXPECT_EQ(document["engine"], "nerrin:xpc_no_network");
  EXPECT_EQ(document["answer"], "Invoice 42");
  EXPECT_EQ(document["diagnostics"]["stop_reason"], "stop");
  EXPECT_EQ(document["diagnostics"].size(), 9u);

  // The callback reads this member when it is called, so the change reaches the next run without
  // any further setup.
  engineAnswer->stoppedAtLength = true;
  EXPECT_EQ(nlohmann::json::parse(run(request, onePng()).inlineResultJSON)["diagnostics"]["stop_reason"], "length");
}

TEST_F(VlmEngineRouteTest, EveryUnmetConditionFallsBackToTheHost) {
  // Every entry breaks one condition. With 16 GiB as the starting point, both 8 and 24 GiB fall
  // back, so memory has to fit a range and not just reach a minimum. The framework case keeps the
  // pinned revision and, through the unchanged file list, the pinned tree. The revision and tree
  // cases alter the pin instead of the descriptor, which breaks the match just as well.
  const RouteCase cases[] = {
      {"prompt with one extra space", [](auto& r, auto&) { r.prompt = "Text Recognition: "; }},
      {"temperature 0.1", [](auto& r, auto&) { r.temperature = 0.1; }},
      {"top p 0.9", [](auto& r, auto&) { r.topP = 0.9; }},
      {"presence penalty", [](auto& r, auto&) { r.presencePenalty = 0.5; }},
      {"frequency penalty", [](auto& r, auto&) { r.frequencyPenalty = 0.5; }},
      {"a stop sequence", [](auto& r, auto&) { r.stopSequences = {"END"}; }},
      {"max tokens 4097", [](auto& r, auto&) { r.maxTokens = 4097; }},
      {"another model", [](auto& r, auto&) { r.modelID = "glm-ocr-8bit"; }},
      {"8 GiB machine", [](auto&, auto& t) { t.host.physicalMemoryBytes = std::int64_t{8} << 30; }},
      {"24 GiB machine", [](auto&, auto& t) { t.host.physicalMemoryBytes = std::int64_t{24} << 30; }},
      {"another processor", [](auto&, auto& t) { t.host.processorGate = false; }},
      {"no engine library", [](auto&, auto& t) { t.host.engineLibraryPresent = false; }},
      {"another framework", [](auto&, auto& t) { t.descriptor = snapshot("MLX", t.pin.revision); }},
      {"another revision", [](auto&, auto& t) { t.pin.revision = std::string(40, '1'); }},
      {"another tree", [](auto&, auto& t) { t.pin.treeSHA256 = std::string(64, '1'); }},
  };
  for (const RouteCase& c : cases) {
    // A new harness per case keeps one change from carrying over into the next and starts the call
    // counter at zero.
    EngineRouteHarness t;
    XPCMLXVLMRequest request = routeRequest();
    c.change(request, t);
    const XPCMLXVLMResponse response = t.run(request, onePng());
    EXPECT_EQ(t.engineCalls, 0) << c.name;
    EXPECT_EQ(nlohmann::json::parse(response.inlineResultJSON)["engine"], "mlx:xpc_no_network") << c.name;
  }

  // Two images, the sealed path and a caption never reach the engine either.
  const auto twoImages = payload({{std::nullopt, testing::png(4, 4, grey())}, {std::nullopt, testing::png(4, 4, grey())}});
  run(routeRequest(), twoImages);
  run(routeRequest(), onePng(), false);
  XPCCoreMLVisionRequest caption = captionRequest();
  caption.modelID = "glm-ocr";
  caption.prompt = "Text Recognition:";
  executeCaption(caption, onePng(), true, environment());
  // Counts just the three jobs above, which ran on the fixture itself; the loop's jobs used
  // harnesses of their own.
  EXPECT_EQ(engineCalls, 0);
}

// The engine is asked once and declines, then the host loads its model and finishes the same job.
// The caller sees an ordinary host result and no error.
TEST_F(VlmEngineRouteTest, AnEngineWithoutAnAnswerLeavesTheJobToTheHost) {
  engineAnswer.reset();
  const XPCMLXVLMResponse response = run(routeRequest(), onePng());
  EXPECT_EQ(engineCalls, 1);
  EXPECT_EQ(nlohmann::json::parse(response.inlineResultJSON)["engine"], "mlx:xpc_no_network");
  EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace tolvane::vlm
