// The language runners against a scripted service on a real socket pair (the
// service's side of the link written here), with sealed inputs and uploads on
// the local test server: what each sends, the replies each refuses and the
// sealed size rules.
#include <sys/socket.h>

#include <cmath>
#include <mutex>

#include <gtest/gtest.h>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/sealed_language_contracts.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/bge_rerank_runner.h"
#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_job_test_support.h"
#include "app/Runners/xpc_natural_language_runner.h"
#include "app/Runners/xpc_translation_runner.h"
#include "app/Security/manifest_server_test_support.h"
#include "platform/crypto/random.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/scoped_env.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace language_runners_service_test {

// Run::error is compared whole with these texts, so a runner that rewords its refusal or puts
// "Execution failed: " before it fails the cases below.
constexpr char kNLInvalid[] = "language-detection worker returned an invalid response";
constexpr char kTranslationInvalid[] = "translation worker returned an invalid response";
constexpr char kRerankInvalid[] = "rerank worker returned an invalid response";

// Each test scripts the service's next reply with service_.answer, runs a runner on one
// assignment, then reads the result or error and what the service recorded. A calls() count that
// has not moved shows that the refusal came before the service was reached.
class LanguageRunnersServiceTest : public testing::ScriptedServiceRunnerTest {
 protected:
  LanguageRunnersServiceTest() : ScriptedServiceRunnerTest("language-runners") {}

  // The helper wants the type, the input text and then the id, which is another order than this
  // function's own.
  static TaskAssignment plain(const std::string& id, const std::string& type, const json::Json& input) {
    return testing::inlineTask(type, json::dump(input), id);
  }
  // The default manifest is a small JSON object, enough where its size is not the point; the cap
  // cases pass their own.
  TaskAssignment sealed(const std::string& id, const std::string& type, const std::string& input,
                        std::string manifest = "{\"signed\":true}") {
    return testing::sealedAssignment(server_, downloads_, id, type, std::move(manifest), testing::sealedInput(input));
  }
  // A real encrypted output and its descriptor, for sealed replies.
  std::pair<std::string, SealedArtifactDescriptor> output(const std::string& taskID) {
    // encryptChunked fills the descriptor through its last argument, so the pair is only complete
    // after that call.
    SealedArtifactDescriptor descriptor;
    // The random key is not kept. The tests compare the ciphertext byte for byte and have no way
    // to open it again.
    const crypto::Bytes bytes =
        testing::encryptChunked(crypto::asBytes(std::string("{\"result\":1}")), crypto::randomBytes(32), taskID,
                                SealedArtifactCryptography::Role::output, 1, 2'097'152, descriptor);
    return {std::string(bytes.begin(), bytes.end()), descriptor};
  }
  std::string lastMethod() { return service_.last().method; }
  std::string lastRequest() { return service_.last().request; }

  // The result document and the duration are fixed, so cases can differ only in task id, text
  // count, engine and metering.
  static std::string nlReply(const std::string& taskID, std::int64_t texts, const std::string& engine,
                             std::map<std::string, double> metering) {
    return XPCNaturalLanguageResponse{taskID, "{\"object\":\"nl.langdetect.result\"}", 0.1, engine, texts, metering}
        .encode();
  }
};

TEST_F(LanguageRunnersServiceTest, TheAnalysisFollowsTheTaskAndItsReplyIsChecked) {
  const json::Json input = {{"texts", {"one", "two"}}};
  // The text count of 2 matches the two texts of the input, and 6 characters are "one" and "two"
  // at three each.
  service_.answer({nlReply("nl-1", 2, "nl_sentiment:isolated_v1", {{"characters", 6}})});
  // The instance an "nl_langdetect" registration made still runs the task's own analysis.
  Run r = run<XPCNaturalLanguageRunner>(plain("nl-1", "nl_sentiment", input));
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(lastMethod(), "executeSentiment:reply:");
  // The whole request is compared, so the task id and both texts in their order must reach the
  // service unchanged.
  EXPECT_EQ(XPCNaturalLanguageRequest::fromJson(json::parse(lastRequest())),
            (XPCNaturalLanguageRequest{"nl-1", {"one", "two"}}));
  // A plain result is not uploaded: its URI is built from the task id and the document travels in
  // inlineResultJSON.
  EXPECT_EQ(r.result->resultURI, "inline://result/nl-1");
  EXPECT_EQ(r.result->inlineResultJSON, "{\"object\":\"nl.langdetect.result\"}");
  EXPECT_EQ(r.result->metering, (std::map<std::string, double>{{"characters", 6}}));

  // -0.0 is not less than zero, so a check by comparison lets it through where one on the sign bit
  // would not. It also passes for an input of two texts, so the metered value is not held to the
  // text count.
  service_.answer({nlReply("nl-2", 2, "nl_langdetect:isolated_v1", {{"texts", -0.0}})});
  EXPECT_TRUE(run<XPCNaturalLanguageRunner>(plain("nl-2", "nl_langdetect", input)).result) << "negative zero passes";

  // An accepted reply here has id nl-3, two texts, the isolated engine tag and one "texts" entry
  // that is not negative. Each row but the last changes one of these. "characters" is refused
  // although the sentiment reply above was accepted with it, because the key goes with the
  // analysis.
  const struct {
    const char* why;
    std::string reply;
  } refused[] = {
      {"two metering entries", nlReply("nl-3", 2, "nl_langdetect:isolated_v1", {{"texts", 2}, {"tokens_in", 2}})},
      {"another key", nlReply("nl-3", 2, "nl_langdetect:isolated_v1", {{"characters", 2}})},
      {"a negative count", nlReply("nl-3", 2, "nl_langdetect:isolated_v1", {{"texts", -1}})},
      {"no metering", nlReply("nl-3", 2, "nl_langdetect:isolated_v1", {})},
      {"another text count", nlReply("nl-3", 3, "nl_langdetect:isolated_v1", {{"texts", 2}})},
      {"another engine", nlReply("nl-3", 2, "nl_langdetect:sealed_xpc_v1", {{"texts", 2}})},
      {"another task", nlReply("nl-other", 2, "nl_langdetect:isolated_v1", {{"texts", 2}})},
      {"not a response", "{\"task_id\":\"nl-3\"}"},
  };
  for (const auto& c : refused) {
    service_.answer({c.reply});
    EXPECT_EQ(run<XPCNaturalLanguageRunner>(plain("nl-3", "nl_langdetect", input)).error, kNLInvalid) << c.why;
  }

  // Both routes refuse a workload that is no language analysis before calling the service, each
  // with its own text: the plain one names the runtime, the sealed one the assignment.
  const std::size_t before = calls();
  EXPECT_EQ(run<XPCNaturalLanguageRunner>(plain("nl-4", "nl_translate", input)).error,
            "Execution failed: Unsupported isolated NaturalLanguage runtime");
  EXPECT_EQ(run<XPCNaturalLanguageRunner>(sealed("nl-5", "nl_translate", "x")).error,
            "Execution failed: Malformed sealed language assignment");
  EXPECT_EQ(calls(), before);
}

TEST_F(LanguageRunnersServiceTest, SealedAnalysisCapsAndReplyChecks) {
  const auto [ciphertext, descriptor] = output("s-1");
  // The text count stays at 1 and the encrypted output is the same in each reply, so a case picks
  // only the id, the engine and the metering.
  const auto sealedReply = [&](const std::string& id, const std::string& engine,
                               std::map<std::string, double> metering) {
    SealedXPCNaturalLanguageResponse response;
    response.taskID = id;
    response.outputCiphertext = ciphertext;
    response.outputDescriptor = descriptor;
    response.durationSeconds = 0.2;
    response.engineUsed = engine;
    response.textCount = 1;
    response.metering = std::move(metering);
    return contracts::encodeJson(response.toJson());
  };
  // The key "anything" is accepted here, while a plain reply with a foreign key is refused. The
  // sealed check looks at how many entries there are, not at their names.
  service_.answer({sealedReply("s-1", "nl_ner:sealed_xpc_v1", {{"anything", 1}})});
  // 65,536 bytes is the largest manifest accepted. The run below replaces the first two spaces
  // with "{}", which gives 2 + 65,534 bytes, still at the cap and valid JSON because trailing
  // spaces are allowed.
  const std::string manifest(65'536, ' ');
  Run r =
      run<XPCNaturalLanguageRunner>(sealed("s-1", "nl_ner", std::string(1'048'592, 'c'), "{}" + manifest.substr(2)));
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(lastMethod(), "executeSealedNaturalLanguage:reply:");
  EXPECT_EQ(SealedXPCNaturalLanguageRequest::decode(lastRequest()).inputCiphertext, std::string(1'048'592, 'c'));
  // A sealed result is uploaded, so its URI comes from the upload, and the stored body must be the
  // service's ciphertext unaltered.
  EXPECT_EQ(r.result->resultURI, "bridge://result-s-1");
  EXPECT_EQ(r.result->sealedOutput->contentType, "application/json");
  EXPECT_EQ(uploads_.body("s-1").value_or(""), ciphertext);

  const std::size_t before = calls();
  // One space more makes 65,537 bytes. The text is no JSON either, yet the error names the cap, so
  // the size decides this refusal.
  EXPECT_EQ(run<XPCNaturalLanguageRunner>(sealed("s-2", "nl_ner", "c", manifest + " ")).error,
            "Execution failed: Sealed language manifest exceeds its cap");
  // The download's own cap for the purpose is the runner's: it refuses first.
  EXPECT_EQ(run<XPCNaturalLanguageRunner>(sealed("s-3", "nl_ner", std::string(1'048'593, 'c'))).error,
            "Payload exceeded 1048592 bytes");
  // An empty sealed input must fail, but the wording is left open; the count below shows that it
  // also never reached the service.
  EXPECT_FALSE(run<XPCNaturalLanguageRunner>(sealed("s-3", "nl_ner", "")).error.empty());
  EXPECT_EQ(calls(), before);

  service_.answer({sealedReply("s-4", "nl_ner:isolated_v1", {{"texts", 1}})});
  EXPECT_EQ(run<XPCNaturalLanguageRunner>(sealed("s-4", "nl_ner", "c")).error, kNLInvalid) << "the plain engine tag";
  // One entry with an unknown name passed above, so the second entry is what this case adds.
  service_.answer({sealedReply("s-5", "nl_ner:sealed_xpc_v1", {{"texts", 1}, {"more", 1}})});
  EXPECT_EQ(run<XPCNaturalLanguageRunner>(sealed("s-5", "nl_ner", "c")).error, kNLInvalid) << "two entries";
}

TEST_F(LanguageRunnersServiceTest, TranslationPrepareExecuteAndItsChecks) {
  // Only its own workload is held; nothing held is a cancellation.
  auto runner = make<XPCTranslationRunner>();
  // The type starts with the runner's own workload id and has one letter more, so a comparison by
  // prefix would wrongly accept it.
  EXPECT_THROW(await(runner->prepare(plain("t-0", "apple_translatex", {{"text", "a"}}))), RunnerError);
  std::string missing;
  try {
    // The refused prepare left no task behind, and that is why this execute has nothing to run.
    await(runner->execute([](double, const std::optional<std::string>&) {}));
  } catch (const exec::CancellationError&) {
    // Other exceptions leave their own text in `missing`, so a failure of the comparison below
    // shows what was thrown instead.
    missing = "cancelled";
  } catch (const std::exception& e) {
    missing = e.what();
  }
  EXPECT_EQ(missing, "cancelled");

  // "e" + combining acute accent is one character: 5 + 2 characters.
  const json::Json input = {{"texts", {"cafe\u0301s", "\u65e5\u672c"}}, {"target", "es"}};
  // The last field is the service's character count. Counted by code points the texts would come
  // to 6 + 2 = 8, so accepting 7 pins the count to whole characters.
  service_.answer({XPCTranslationResponse{"t-1", "{\"object\":\"translation.result\"}", 0.5, 7}.encode()});
  Run r = run<XPCTranslationRunner>(plain("t-1", "apple_translate", input));
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(lastMethod(), "executeTranslation:reply:");
  EXPECT_EQ(r.result->engineUsed, "apple_translate");
  EXPECT_EQ(r.result->metering, (std::map<std::string, double>{{"characters", 7}}));
  service_.answer({XPCTranslationResponse{"t-2", "{}", 0.5, 11}.encode()});  // bytes, not characters
  EXPECT_EQ(run<XPCTranslationRunner>(plain("t-2", "apple_translate", input)).error, kTranslationInvalid);

  const auto [ciphertext, descriptor] = output("ts-1");
  // The duration and the count are parameters because the refused cases below vary both.
  const auto sealedReply = [&](const std::string& id, double duration, std::int64_t characters,
                               const std::string& engine) {
    SealedXPCTranslationResponse response;
    response.taskID = id;
    response.outputCiphertext = ciphertext;
    response.outputDescriptor = descriptor;
    response.durationSeconds = duration;
    response.engineUsed = engine;
    response.characterCount = characters;
    return contracts::encodeJson(response.toJson());
  };
  // 100,000 characters is the largest count accepted; 100,001 is refused below. The input is at
  // its own limit too, 2,097,168 bytes, and one byte more is refused.
  service_.answer({sealedReply("ts-1", 0.1, 100'000, "apple_translate:sealed_xpc_v1")});
  r = run<XPCTranslationRunner>(sealed("ts-1", "apple_translate", std::string(2'097'168, 'c')));
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->engineUsed, "apple_translate:sealed_xpc_v1");
  // For a sealed task the metering is the count the service reported, once it has passed the range
  // check.
  EXPECT_EQ(r.result->metering, (std::map<std::string, double>{{"characters", 100'000}}));
  const std::size_t before = calls();
  EXPECT_EQ(run<XPCTranslationRunner>(sealed("ts-2", "apple_translate", std::string(2'097'169, 'c'))).error,
            "Payload exceeded 2097168 bytes");
  EXPECT_FALSE(run<XPCTranslationRunner>(sealed("ts-2", "apple_translate", "")).error.empty());
  EXPECT_EQ(calls(), before);
  // Counts of 0 and 100,001 lie just outside the accepted range of 1 to 100,000. The other rows
  // have a negative duration and the engine tag of the plain route.
  const struct {
    double duration;
    std::int64_t characters;
    const char* engine;
  } refused[] = {{0.1, 0, "apple_translate:sealed_xpc_v1"},
                 {0.1, 100'001, "apple_translate:sealed_xpc_v1"},
                 {-0.5, 5, "apple_translate:sealed_xpc_v1"},
                 {0.1, 5, "apple_translate"}};
  for (const auto& c : refused) {
    service_.answer({sealedReply("ts-3", c.duration, c.characters, c.engine)});
    EXPECT_EQ(run<XPCTranslationRunner>(sealed("ts-3", "apple_translate", "c")).error, kTranslationInvalid)
        << c.characters << " " << c.engine;
  }
}

TEST_F(LanguageRunnersServiceTest, RerankRequestAndReplies) {
  // The final 1 is the number of queries, not of documents: three documents are sent and one query
  // is metered.
  service_.answer(
      {XPCRerankResponse{"r-1", "{\"object\":\"rerank.result\"}", 0.2, "bge_rerank:isolated_v1", 1}.encode()});
  Run r =
      run<BgeRerankRunner>(plain("r-1", "bge_rerank", {{"query", "q"}, {"documents", {"a", "b", "c"}}, {"top_n", 2}}));
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(lastMethod(), "executeRerank:reply:");
  // The input's "top_n" of 2 arrives as the request's last field, next to the unchanged list of
  // three documents.
  EXPECT_EQ(XPCRerankRequest::fromJson(json::parse(lastRequest())), (XPCRerankRequest{"r-1", "q", {"a", "b", "c"}, 2}));
  EXPECT_EQ(r.result->engineUsed, "bge_rerank:isolated_v1");
  EXPECT_EQ(r.result->metering, (std::map<std::string, double>{{"queries", 1}}));
  // The replies in turn report two queries for a task that has one, carry the sealed route's
  // engine tag, and answer for another task.
  for (const std::string& bad : {XPCRerankResponse{"r-2", "{}", 0.2, "bge_rerank:isolated_v1", 2}.encode(),
                                 XPCRerankResponse{"r-2", "{}", 0.2, "bge_rerank:sealed_xpc_v1", 1}.encode(),
                                 XPCRerankResponse{"r-other", "{}", 0.2, "bge_rerank:isolated_v1", 1}.encode()}) {
    service_.answer({bad});
    EXPECT_EQ(run<BgeRerankRunner>(plain("r-2", "bge_rerank", {{"query", "q"}, {"documents", {"a"}}})).error,
              kRerankInvalid)
        << bad;
  }

  const auto [ciphertext, descriptor] = output("rs-1");
  // answer receives the encoded text, so changing this object later affects only the next reply;
  // the second sealed case reuses it with another id and engine.
  SealedXPCRerankResponse response;
  response.taskID = "rs-1";
  response.outputCiphertext = ciphertext;
  response.outputDescriptor = descriptor;
  response.durationSeconds = 0.1;
  response.engineUsed = "bge_rerank:sealed_xpc_v1";
  response.queryCount = 1;
  service_.answer({contracts::encodeJson(response.toJson())});
  r = run<BgeRerankRunner>(sealed("rs-1", "bge_rerank", "c"));
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(lastMethod(), "executeSealedRerank:reply:");
  EXPECT_EQ(r.result->engineUsed, "bge_rerank:sealed_xpc_v1");
  response.taskID = "rs-2";
  response.engineUsed = "bge_rerank:isolated_v1";
  service_.answer({contracts::encodeJson(response.toJson())});
  EXPECT_EQ(run<BgeRerankRunner>(sealed("rs-2", "bge_rerank", "c")).error, kRerankInvalid);
  // No reply is scripted for the last two cases. The first is refused for its workload id, the
  // second by the download at one byte over the cap of 2,097,168.
  EXPECT_EQ(run<BgeRerankRunner>(sealed("rs-3", "mlx_rerank", "c")).error,
            "Execution failed: Malformed sealed rerank assignment");
  EXPECT_EQ(run<BgeRerankRunner>(sealed("rs-4", "bge_rerank", std::string(2'097'169, 'c'))).error,
            "Payload exceeded 2097168 bytes");
}

}  // namespace language_runners_service_test
}  // namespace tolvane
