/*
 * Tests the sealed chat, benchmark, embedding and rerank contracts from single input rules up to
 * the whole sealed path. Table tests feed plaintext to the mapping functions and compare the error
 * domain and number with what is expected. The round trips use a shared fixture to seal an input
 * and sign a manifest, then follow the order real use needs: decode, verify, check the manifest,
 * decrypt, map. A last test ties the largest accepted inputs to the download limits. Most limits
 * are written out as literals, so a change to a contract's number shows up here as a failure.
 */
#include "app/Execution/sealed_text_contracts.h"

#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/sealed_contract_test_support.h"
#include "app/Runners/sealed_download_purposes.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"

namespace tolvane {
namespace sealed_text_contracts_test {

using Role = SealedArtifactCryptography::Role;
using testing::Failure;
using testing::kPassed;
using testing::failureOf;


// ---- Requests of the group, one table: key sets and byte caps at the boundary and one past it.
TEST(SealedTextRequestTest, KeySetsAndCapsOfEveryKind) {
  // Each row gives the error domain, the decoder, whether a model manifest belongs to the request,
  // and the smallest and largest ciphertext. Chat alone carries a model manifest, and the
  // benchmark alone starts at 16 bytes instead of 1.
  const testing::SealedRequestKind kinds[] = {
      {"SealedXPCMLXLLMContractError", [](auto d) { SealedXPCMLXLLMRequest::decode(d); }, true, 1, 1'179'664},
      {"SealedXPCCPUBenchContractError", [](auto d) { SealedXPCCPUBenchRequest::decode(d); }, false, 16, 65'552},
      {"SealedXPCEmbeddingContractError", [](auto d) { SealedXPCEmbeddingRequest::decode(d); }, false, 1, 1'048'592},
      {"SealedXPCRerankContractError", [](auto d) { SealedXPCRerankRequest::decode(d); }, false, 1, 2'097'168},
  };
  for (const auto& kind : kinds) testing::expectRequestKeySetsAndCaps(kind);
}

// ---- Decrypted inputs.
TEST(SealedTextInputTest, ChatPayloadRules) {
  // The number is the enumerator's position: malformedRequest is 0, invalidInput 1,
  // manifestMismatch 2. Reordering the enum would break these expectations.
  const Failure invalid{"SealedXPCMLXLLMContractError", 1};
  auto outcome = [&](const std::string& text) { return failureOf([&] { SealedMLXLLMInput::payloadJSON(text, "Model-1"); }); };
  EXPECT_EQ(outcome(R"({"model_id":"Model-1","payload":{"b":1,"a":[2]}})"), kPassed);
  // Key order differs both at the top level and inside "a", so the results are equal only if the
  // sorting also reaches nested objects.
  EXPECT_EQ(SealedMLXLLMInput::payloadJSON(R"({"model_id":"Model-1","payload":{"b":1,"a":{"d":1,"c":2}}})", "Model-1"),
            SealedMLXLLMInput::payloadJSON(R"({"payload":{"a":{"c":2,"d":1},"b":1},"model_id":"Model-1"})", "Model-1"));
  EXPECT_EQ(SealedMLXLLMInput::payloadJSON(R"({"model_id":"Model-1","payload":{"b":1,"a":2}})", "Model-1"),
            R"({"a":2,"b":1})");
  EXPECT_EQ(outcome(R"({"model_id":"model-1","payload":{}})"), invalid) << "case differs";
  EXPECT_EQ(outcome(R"({"model_id":"Model-1","payload":{},"x":1})"), invalid);
  EXPECT_EQ(outcome(R"({"model_id":"Model-1","payload":[]})"), invalid);
  EXPECT_EQ(outcome(R"({"model_id":"Model-1","payload":"{}"})"), invalid);
  EXPECT_EQ(outcome(R"({"payload":{}})"), invalid);
  EXPECT_EQ(outcome("[1]"), invalid);
  // Cap of the plaintext (1,179,648) and of the rewritten payload (1,048,576).
  auto padded = [](std::size_t total) {
    // The three characters subtracted are the closing quote and two braces, which makes the whole
    // text exactly `total` bytes long.
    const std::string head = R"({"model_id":"Model-1","payload":{"p":")";
    return head + std::string(total - head.size() - 3, 'x') + "\"}}";
  };
  EXPECT_EQ(outcome(padded(1'179'649)), invalid);
  auto payloadOf = [](std::size_t bytes) {  // {"p":"x..."} of `bytes` bytes
    // The eight bytes are the six of {"p":" and the two that close it. The payload is already
    // compact and has one key, so rewriting keeps its length and the limit can be hit exactly.
    return R"({"model_id":"Model-1","payload":{"p":")" + std::string(bytes - 8, 'x') + "\"}}";
  };
  EXPECT_EQ(outcome(payloadOf(1'048'576)), kPassed);
  EXPECT_EQ(outcome(payloadOf(1'048'577)), invalid);
}

TEST(SealedTextInputTest, CPUBenchInputRules) {
  const Failure invalid{"SealedXPCCPUBenchContractError", 1};
  // The accepted rows show that both keys may be absent, null or, for the payload, an empty
  // object. The refused ones each break one rule: a filled payload, a model id, an unknown key, a
  // non-object, no JSON at all.
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},
      {R"({"payload":{}})", true},
      {R"({"model_id":null,"payload":null})", true},
      {R"({"payload":{"a":1}})", false},
      {R"({"model_id":"m"})", false},
      {R"({"other":null})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failureOf([&] { SealedCPUBenchInput::validate(text); }), ok ? kPassed : invalid);
  }
  // Two braces and 65,534 spaces make 65,536 bytes, exactly the cap. One more space is refused
  // although the JSON stays valid.
  EXPECT_EQ(failureOf([&] { SealedCPUBenchInput::validate("{" + std::string(65'534, ' ') + "}"); }), kPassed);
  EXPECT_EQ(failureOf([&] { SealedCPUBenchInput::validate("{" + std::string(65'535, ' ') + "}"); }), invalid);
}

TEST(SealedTextInputTest, EmbeddingShapesInOrder) {
  using Texts = std::vector<std::string>;
  // Several rows hold more than one candidate, so they fix the order of the lookups: payload.input
  // beats input, and input is used when payload.input is a number. The last row reaches the
  // payload string because its input is unusable.
  const std::pair<const char*, Texts> cases[] = {
      {R"(["a","b"])", {"a", "b"}},
      {R"("one")", {"one"}},
      {R"({"payload":{"input":["p"]},"input":["o"]})", {"p"}},
      {R"({"payload":{"input":"p"},"input":["o"]})", {"p"}},
      {R"({"payload":{"input":3},"input":["o"]})", {"o"}},
      {R"({"input":"o","other":[1,2]})", {"o"}},
      {R"({"payload":"s","input":5,"z":{}})", {"s"}},
  };
  for (const auto& [text, texts] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SealedEmbeddingInput::values(text), texts);
  }
  const Failure invalid{"SealedXPCEmbeddingContractError", 1};
  // A number, an object without a known key, a mixed array, an empty list, an empty text and
  // broken JSON all end in the same error.
  for (std::string text : {"3", R"({"x":["a"]})", R"(["a",1])", R"({"input":[]})", R"({"input":[""]})", "nul"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failureOf([&] { SealedEmbeddingInput::values(text); }), invalid);
  }
  // Builds a list of n one-letter texts. Even 2,049 of them take only about 8 KB, far below the
  // byte cap, so that refusal comes from the limit on the number of texts.
  auto many = [](std::size_t n) {
    json::Json list = json::Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back("t");
    return json::dump(list);
  };
  EXPECT_EQ(SealedEmbeddingInput::values(many(2'048)).size(), 2'048u);
  EXPECT_EQ(failureOf([&] { SealedEmbeddingInput::values(many(2'049)); }), invalid);
  // The two quotes bring the text to 1,048,577 bytes, one over the cap.
  EXPECT_EQ(failureOf([&] { SealedEmbeddingInput::values("\"" + std::string(1'048'575, 'x') + "\""); }), invalid)
      << "over the cap before parsing";
}

TEST(SealedTextInputTest, RerankLookupsAndTopK) {
  // The extra text is placed before the closing brace, so it has to start with a comma. There are
  // three documents, so 3 in the results below means all of them.
  auto topK = [](const std::string& extra) {
    return SealedRerankInput::request(R"({"query":"q","documents":["a","b","c"])" + extra + "}", "task-1").topK;
  };
  EXPECT_EQ(topK(""), 3);
  EXPECT_EQ(topK(R"(,"top_n":100)"), 3);
  EXPECT_EQ(topK(R"(,"top_n":0)"), 1);
  EXPECT_EQ(topK(R"(,"top_n":-4)"), 1);
  EXPECT_EQ(topK(R"(,"top_n":2,"top_k":1)"), 2);
  // A top_n of the wrong type does not fail the request. It is skipped in favour of top_k, and
  // without top_k the default of all documents stands.
  EXPECT_EQ(topK(R"(,"top_n":"2","top_k":1)"), 1);
  EXPECT_EQ(topK(R"(,"top_n":"2")"), 3);
  EXPECT_EQ(topK(R"(,"top_n":1.5)"), 3);
  // The largest unsigned 64-bit value must clamp to 3. Read as a signed number it would be -1 and
  // give 1.
  EXPECT_EQ(topK(R"(,"top_n":18446744073709551615)"), 3);

  const XPCRerankRequest inner = SealedRerankInput::request(
      R"({"payload":{"query":"inner","texts":["x"]},"query":"outer","documents":["a","b"]})", "task-1");
  // The payload object hides the query and documents beside it. Its single text also sets topK to
  // 1, where the two outer documents would have given 2.
  EXPECT_EQ(inner, (XPCRerankRequest{"task-1", "inner", {"x"}, 1}));
  EXPECT_EQ(SealedRerankInput::request(R"({"query":"q","documents":[1],"texts":["t"]})", "t").documents,
            std::vector<std::string>{"t"});

  const Failure invalid{"SealedXPCRerankContractError", 1};
  // The last text has a query, but outside the payload object, where it is not looked up.
  for (std::string text : {R"({"query":"q","documents":[1]})", R"({"query":"","documents":["a"]})",
                           R"({"documents":["a"]})", R"({"query":"q","documents":[]})", R"(["q"])",
                           R"({"payload":{"documents":["a"]},"query":"q"})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failureOf([&] { SealedRerankInput::request(text, "task-1"); }), invalid);
  }
  // The input itself is good. The plain request refuses the "." in the task id, and that is
  // reported as invalidInput too.
  EXPECT_EQ(failureOf([&] { SealedRerankInput::request(R"({"query":"q","documents":["a"]})", "task.1"); }), invalid);
}

// ---- The whole sealed path of each kind through the test sealer: seal the
// input, sign the manifest, decode the request, verify, check the manifest,
// unwrap, decrypt, map to the plain request, seal the output and open it.
class SealedTextRoundTripTest : public testing::SealedJobFixture {
 protected:
  // Fills in the manifest fields that the three in-memory kinds share. Maximum and chunk have the
  // same type, so swapping them compiles; the maximum, the larger by 16, comes first.
  static void memoryMessages(SealedExecutionManifest& m, std::int64_t maximum, std::int64_t chunk) {
    m.requiredTransport = "memory_messages";
    m.output.maximumCiphertextBytes = maximum;
    m.output.chunkBytes = chunk;
  }
};

TEST_F(SealedTextRoundTripTest, Chat) {
  // Sets what the chat rules ask for beyond the fixture's manifest: a model id, the model store
  // transport and chat's output limits.
  auto chatManifest = [](SealedExecutionManifest& m) {
    m.modelID = "Model-1";
    m.requiredTransport = "verified_model_store";
    m.output = {SealedArtifactDescriptor::kAlgorithm, 4'194'320, 4'194'304};
  };
  const Sealed sealed = seal("task-1", "mlx_llm", R"({"model_id":"Model-1","payload":{"messages":[{"role":"user","content":"hi"}]}})", 4'194'304,
                             chatManifest);
  SealedXPCMLXLLMRequest wire{sealed.signedManifest, "signed-model-manifest", sealed.ciphertext};
  const auto request = SealedXPCMLXLLMRequest::decode(wire.encode());
  // The manifest is read from the decoded request, not taken from the sealer, so what is checked
  // is what travelled on the wire.
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  // Comes before decrypt, so that a manifest which does not fit the job is refused before its key
  // is unwrapped.
  sealed::requireManifest<SealedXPCMLXLLMContractError>(m, SealedMLXLLMInput::kManifest, request.inputCiphertext.size());
  const XPCMLXLLMRequest plain = SealedMLXLLMInput::request(decrypt(m, request.inputCiphertext), m, request);
  EXPECT_EQ(plain.taskID, "task-1");
  EXPECT_EQ(plain.modelID, "Model-1");
  EXPECT_EQ(plain.signedManifestJSON, "signed-model-manifest");
  // The message was sealed with role before content. Its keys come back sorted, which shows that
  // objects inside arrays are sorted as well.
  EXPECT_EQ(plain.payloadJSON, R"({"messages":[{"content":"hi","role":"user"}]})");
  // The sealed path does not set these optional fields of the plain request, so they must stay
  // empty.
  EXPECT_FALSE(plain.residentIdleSeconds || plain.batchGroup || plain.batchMaxRows);
  EXPECT_EQ(sealAndOpen(m, R"({"text":"hi"})", 4'194'320), R"({"text":"hi"})");

  SealedXPCMLXLLMResponse response;
  response.taskID = m.taskID;
  response.outputCiphertext = "ct";
  // The input's descriptor is borrowed as a ready, valid one. This part tests encoding, so it need
  // not describe the "ct" above.
  response.outputDescriptor = m.input;
  response.engineUsed = sealed::engineID("mlx_llm", false);
  response.promptTokens = 5;
  response.completionTokens = 7;
  EXPECT_EQ(response.engineUsed, "mlx_llm:sealed_xpc_v1");
  EXPECT_EQ(SealedXPCMLXLLMResponse::fromJson(json::parse(json::dump(response.toJson()))), response);
  std::string keys;
  // The JSON needs a name here: items() refers to the object it is called on, and a temporary
  // could be gone before the loop runs.
  const json::Json encoded = response.toJson();
  for (const auto& [key, value] : encoded.items()) keys += key + " ";
  // Pins the order of the keys as well as their names. The shared head comes first, and backend is
  // missing because it has not been set yet.
  EXPECT_EQ(keys,
            "task_id output_ciphertext output_descriptor duration_seconds engine_used prompt_tokens completion_tokens ");
  // Where it ran travels beside the sealed answer, the last key, when known.
  response.backend = "cpu";
  EXPECT_EQ(SealedXPCMLXLLMResponse::fromJson(json::parse(json::dump(response.toJson()))), response);
  EXPECT_EQ(response.toJson()["backend"], "cpu");
}

TEST_F(SealedTextRoundTripTest, ManifestRulesOfTheGroup) {
  const Failure chatMismatch{"SealedXPCMLXLLMContractError", 2};
  // Builds a manifest that fits chat, applies one edit and reports the outcome of the manifest
  // check. The edit runs last so that it can override the valid values.
  auto chat = [&](const std::function<void(SealedExecutionManifest&)>& edit, std::int64_t lengthDelta = 0) {
    const Sealed s = seal("task-1", "mlx_llm", "{}", 4'194'304, [&](SealedExecutionManifest& m) {
      m.modelID = "Model-1";
      m.requiredTransport = "verified_model_store";
      m.output = {SealedArtifactDescriptor::kAlgorithm, 4'194'320, 4'194'304};
      edit(m);
    });
    return failureOf([&] {
      // Adding -1 to the unsigned size wraps round to one byte less, so the length no longer
      // matches the one in the descriptor.
      sealed::requireManifest<SealedXPCMLXLLMContractError>(s.manifest, SealedMLXLLMInput::kManifest,
                                                            s.ciphertext.size() + lengthDelta);
    });
  };
  EXPECT_EQ(chat([](auto&) {}), kPassed);
  EXPECT_EQ(chat([](auto&) {}, -1), chatMismatch) << "descriptor declares one byte more";
  EXPECT_EQ(chat([](auto& m) { m.requiredTransport = "memory_messages"; }), chatMismatch);
  // One byte above the allowed output maximum of 4,194,320.
  EXPECT_EQ(chat([](auto& m) { m.output.maximumCiphertextBytes = 4'194'321; }), chatMismatch);
  EXPECT_EQ(chat([](auto& m) { m.executorProfileID = "other"; }), chatMismatch);
  // A task id the manifest allows but the plain chat request refuses: refused before any unwrap.
  const Sealed colon = seal("task:1", "mlx_llm", "{}", 4'194'304, [](SealedExecutionManifest& m) {
    m.modelID = "Model-1";
    m.requiredTransport = "verified_model_store";
    m.output = {SealedArtifactDescriptor::kAlgorithm, 4'194'320, 4'194'304};
  });
  // verify runs inside the checked call, so a manifest that failed there would report a different
  // failure. The expected mismatch shows that "task:1" passes verification and is stopped by the
  // chat rules.
  EXPECT_EQ(failureOf([&] {
              sealed::requireManifest<SealedXPCMLXLLMContractError>(verify(colon.signedManifest),
                                                                    SealedMLXLLMInput::kManifest, colon.ciphertext.size());
            }),
            chatMismatch);

  // Uses manifestFits, which answers with a bool, where the chat helper goes through
  // requireManifest, which raises. The trailing underscore is there because inline is a keyword.
  auto inline_ = [&](const char* workload, const std::string& taskID, const sealed::ManifestRules& rules,
                     std::int64_t maximum, std::int64_t chunk, const std::function<void(SealedExecutionManifest&)>& edit) {
    const Sealed s = seal(taskID, workload, "{}", 4'096, [&](SealedExecutionManifest& m) {
      memoryMessages(m, maximum, chunk);
      edit(m);
    });
    return sealed::manifestFits(s.manifest, rules, s.ciphertext.size());
  };
  auto none = [](SealedExecutionManifest&) {};
  EXPECT_TRUE(inline_("cpu_bench", "t", SealedCPUBenchInput::kManifest, 4'112, 4'096, none));
  // One byte over the benchmark's 4,112, with all else as in the accepted case above.
  EXPECT_FALSE(inline_("cpu_bench", "t", SealedCPUBenchInput::kManifest, 4'113, 4'096, none));
  EXPECT_FALSE(inline_("cpu_bench", "t", SealedCPUBenchInput::kManifest, 4'112, 4'096,
                       [](auto& m) { m.requiredTransport = "sealed_file"; }));
  // These rules have no model, so a manifest that names one does not fit.
  EXPECT_FALSE(inline_("cpu_bench", "t", SealedCPUBenchInput::kManifest, 4'112, 4'096, [](auto& m) { m.modelID = "m"; }));
  EXPECT_FALSE(inline_("bge_rerank", "t", SealedCPUBenchInput::kManifest, 4'112, 4'096, none)) << "other workload";
  EXPECT_TRUE(inline_("coreml_embed", "t", SealedEmbeddingInput::kManifest, 16'777'232, 16'777'216, none));
  // The embedding and rerank cases try each other's chunk size. A smaller chunk is refused as well
  // as a larger one, so the size must match exactly and is not an upper limit.
  EXPECT_FALSE(inline_("coreml_embed", "t", SealedEmbeddingInput::kManifest, 16'777'232, 2'097'152, none));
  EXPECT_TRUE(inline_("bge_rerank", "t", SealedRerankInput::kManifest, 2'097'168, 2'097'152, none));
  EXPECT_FALSE(inline_("bge_rerank", "t", SealedRerankInput::kManifest, 2'097'168, 16'777'216, none));
  EXPECT_FALSE(inline_("bge_rerank", "t.1", SealedRerankInput::kManifest, 2'097'168, 2'097'152, none))
      << "the plain rerank request refuses '.'";
}

TEST_F(SealedTextRoundTripTest, CPUBenchEmbeddingAndRerank) {
  {
    const Sealed s = seal("bench-1", "cpu_bench", "{}", 4'096, [](auto& m) { memoryMessages(m, 4'112, 4'096); });
    const auto request = SealedXPCCPUBenchRequest::decode(SealedXPCCPUBenchRequest{s.signedManifest, "", s.ciphertext}.encode());
    const SealedExecutionManifest m = verify(request.signedManifestJSON);
    sealed::requireManifest<SealedXPCCPUBenchContractError>(m, SealedCPUBenchInput::kManifest, request.inputCiphertext.size());
    // The task id is all that is compared, since the benchmark request takes nothing from the
    // decrypted input.
    EXPECT_EQ(SealedCPUBenchInput::request(decrypt(m, request.inputCiphertext), m).taskID, "bench-1");
    EXPECT_EQ(sealAndOpen(m, R"({"score":1})", SealedCPUBenchInput::kOutputMaximumBytes), R"({"score":1})");
  }
  {
    const Sealed s = seal("embed-1", "coreml_embed", R"({"input":["a","b"]})", 4'096,
                          [](auto& m) { memoryMessages(m, 16'777'232, 16'777'216); });
    const auto request =
        SealedXPCEmbeddingRequest::decode(SealedXPCEmbeddingRequest{s.signedManifest, "", s.ciphertext}.encode());
    const SealedExecutionManifest m = verify(request.signedManifestJSON);
    sealed::requireManifest<SealedXPCEmbeddingContractError>(m, SealedEmbeddingInput::kManifest,
                                                             request.inputCiphertext.size());
    // The expected id is the one in the manifest, which shows that the placeholder used while
    // checking the texts does not leak into the request.
    EXPECT_EQ(SealedEmbeddingInput::request(decrypt(m, request.inputCiphertext), m),
              (XPCEmbeddingRequest{"embed-1", {"a", "b"}}));
    EXPECT_EQ(sealAndOpen(m, "[[0.5]]", SealedEmbeddingInput::kOutputMaximumBytes), "[[0.5]]");
  }
  {
    const Sealed s = seal("rerank-1", "bge_rerank", R"({"query":"q","documents":["a","b"],"top_k":1})", 4'096,
                          [](auto& m) { memoryMessages(m, 2'097'168, 2'097'152); });
    const auto request = SealedXPCRerankRequest::decode(SealedXPCRerankRequest{s.signedManifest, "", s.ciphertext}.encode());
    const SealedExecutionManifest m = verify(request.signedManifestJSON);
    sealed::requireManifest<SealedXPCRerankContractError>(m, SealedRerankInput::kManifest, request.inputCiphertext.size());
    // This mapping takes the task id itself, not the manifest. top_k 1 lies within the two
    // documents, so it passes through unchanged.
    EXPECT_EQ(SealedRerankInput::request(decrypt(m, request.inputCiphertext), m.taskID),
              (XPCRerankRequest{"rerank-1", "q", {"a", "b"}, 1}));
    // The fields not set here keep their defaults, and the response must still come back equal.
    SealedXPCRerankResponse response;
    response.taskID = m.taskID;
    response.engineUsed = "bge_rerank:sealed_xpc_v1";
    response.queryCount = 1;
    EXPECT_EQ(SealedXPCRerankResponse::fromJson(response.toJson()), response);
  }
}

}  // namespace sealed_text_contracts_test
}  // namespace tolvane

namespace tolvane {
namespace sealed_text_contracts_test {

// The largest input each inline kind accepts is one its download purpose lets through.
TEST(SealedDownloadPurposeTest, EachInlineKindsLargestInputDownloads) {
  using P = TrustedDownloadPurpose;
  // The purpose is chosen by request type, so a chat input gets a larger allowance than the
  // general one.
  EXPECT_EQ(sealed::kDownloadPurpose<SealedXPCMLXLLMRequest>, P::sealedChatCiphertext);
  // The two numbers must be equal, not just large enough: a smaller cap would block valid inputs,
  // and a larger one would download bytes that the request then refuses.
  EXPECT_EQ(trustedDownloadRules(P::sealedChatCiphertext).byteCap,
            static_cast<std::int64_t>(SealedXPCMLXLLMRequest::kRules.ciphertextMax));
  EXPECT_GT(static_cast<std::int64_t>(SealedXPCMLXLLMRequest::kRules.ciphertextMax),
            trustedDownloadRules(P::sealedCiphertext).byteCap)
      << "the general purpose would refuse the largest chat input";
  EXPECT_EQ(trustedDownloadRules(sealed::kDownloadPurpose<SealedXPCEmbeddingRequest>).byteCap,
            static_cast<std::int64_t>(SealedXPCEmbeddingRequest::kRules.ciphertextMax));
  EXPECT_EQ(trustedDownloadRules(sealed::kDownloadPurpose<SealedXPCRerankRequest>).byteCap,
            static_cast<std::int64_t>(SealedXPCRerankRequest::kRules.ciphertextMax));
  // The benchmark's input is small, so it is enough that its download purpose lets it through; its
  // cap is not compared for equality.
  EXPECT_TRUE(sealed::downloadFits<SealedXPCCPUBenchRequest>());
}

}  // namespace sealed_text_contracts_test
}  // namespace tolvane
