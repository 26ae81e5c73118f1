/*
 * Checks how decrypted JSON becomes a plain natural-language or translation request, and how such
 * jobs travel sealed. Most tests hand text straight to the input parsers and compare either the
 * parsed value or the failure, given as an error domain and a case number. The last test needs the
 * fixture: it seals a job, decodes and verifies the request, tries the manifest rules on edited
 * copies, then decrypts the input and seals a result.
 */
#include "app/Execution/sealed_language_contracts.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_contract_test_support.h"

namespace tolvane {
namespace sealed_language_contracts_test {

using testing::Failure;
using testing::kPassed;
using testing::failureOf;

// Only the round-trip test uses this fixture, for its seal, verify and decrypt helpers; the parser
// tests need no sealed job and are plain TESTs.
class SealedLanguageTest : public testing::SealedJobFixture {};

TEST(SealedLanguageRequestTest, KeySetsAndCaps) {
  // Each row gives the smallest and largest ciphertext the request accepts. The upper limits are
  // the matching kPlaintextMaxBytes plus 16: 1,048,576 + 16 = 1,048,592 and 2,097,152 + 16 =
  // 2,097,168.
  const testing::SealedRequestKind kinds[] = {
      {"SealedXPCNaturalLanguageContractError", [](auto d) { SealedXPCNaturalLanguageRequest::decode(d); }, false, 1,
       1'048'592},
      {"SealedXPCTranslationContractError", [](auto d) { SealedXPCTranslationRequest::decode(d); }, false, 1,
       2'097'168},
  };
  for (const auto& kind : kinds) testing::expectRequestKeySetsAndCaps(kind);
}

TEST(SealedNaturalLanguageInputTest, TextKeysInOrder) {
  // The number is the position in the error enum counted from 0, so 1 is invalidInput.
  const Failure invalid{"SealedXPCNaturalLanguageContractError", 1};
  using Texts = std::vector<std::string>;
  // A key whose value has the wrong type is passed over rather than refused: "texts":3 falls
  // through to "inputs". "input" takes one string only, so an array there leaves no usable key. An
  // object under "payload" hides the outer keys, while a string there is ignored. Empty lists, a
  // lone empty text and duplicate keys are all refused.
  const std::pair<std::string, std::variant<Texts, Failure>> cases[] = {
      {R"({"texts":["a","b"],"text":"c"})", Texts{"a", "b"}},
      {R"({"texts":3,"inputs":["x"]})", Texts{"x"}},
      {R"({"text":"one","input":"two"})", Texts{"one"}},
      {R"({"input":"two"})", Texts{"two"}},
      {R"({"payload":{"text":"inner"},"text":"outer"})", Texts{"inner"}},
      {R"({"payload":"p","text":"outer"})", Texts{"outer"}},
      {R"({"input":["a"]})", invalid},
      {R"(["a"])", invalid},
      {R"("a")", invalid},
      {R"({"texts":[]})", invalid},
      {R"({"texts":[""]})", invalid},
      {R"({"text":"a","text":"b"})", invalid},
      {"{", invalid},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    if (const Texts* texts = std::get_if<Texts>(&expected)) {
      EXPECT_EQ(SealedNaturalLanguageInput::texts(text), *texts);
    } else {
      EXPECT_EQ(failureOf([&] { SealedNaturalLanguageInput::texts(text); }), std::get<Failure>(expected));
    }
  }
  // The plain limits: 1,024 texts and 65,536 bytes a text.
  auto many = [](std::size_t n) {
    json::Json texts = json::Json::array();
    for (std::size_t i = 0; i < n; ++i) texts.push_back("t");
    return json::dump(json::Json{{"texts", texts}});
  };
  // The count limit is inclusive. Each text is one byte long, so neither of the other two limits
  // can cause the refusal at 1,025.
  EXPECT_EQ(failureOf([&] { SealedNaturalLanguageInput::texts(many(1'024)); }), kPassed);
  EXPECT_EQ(failureOf([&] { SealedNaturalLanguageInput::texts(many(1'025)); }), invalid);
  auto one = [](std::size_t bytes) { return R"({"text":")" + std::string(bytes, 'x') + "\"}"; };
  EXPECT_EQ(failureOf([&] { SealedNaturalLanguageInput::texts(one(65'536)); }), kPassed);
  EXPECT_EQ(failureOf([&] { SealedNaturalLanguageInput::texts(one(65'537)); }), invalid);
  // The plaintext cap: 1,048,576 bytes.
  auto padded = [](std::size_t total) { return std::string(total - 12, ' ') + R"({"text":"a"})"; };
  // {"text":"a"} is 12 bytes, so padding with total - 12 spaces gives exactly the wanted size.
  // Leading spaces are valid JSON, which leaves the length as the only difference between the two
  // calls.
  EXPECT_EQ(failureOf([&] { SealedNaturalLanguageInput::texts(padded(1'048'576)); }), kPassed);
  EXPECT_EQ(failureOf([&] { SealedNaturalLanguageInput::texts(padded(1'048'577)); }), invalid);
  // Validated with the placeholder task id: a manifest task id with "." still parses.
  SealedExecutionManifest m;
  m.taskID = "task.1";
  EXPECT_EQ(failureOf([&] { SealedNaturalLanguageInput::request(R"({"text":"a"})", m); }), invalid);
}

TEST(SealedTranslationInputTest, TextsLanguagesAndLimits) {
  const Failure invalid{"SealedXPCTranslationContractError", 1};
  auto request = [](const std::string& text) { return SealedTranslationInput::request(text, "task-1"); };
  // With no language keys the source stays empty and the target becomes "en".
  EXPECT_EQ(request(R"({"text":"hallo"})"), (XPCTranslationRequest{"task-1", {"hallo"}, "", "en"}));
  // The number under "source_lang" is skipped and "source" supplies "de". The two empty texts are
  // dropped, and the order of the others is kept.
  EXPECT_EQ(request(R"({"payload":{"texts":["a","","b",""],"source_lang":1,"source":"de","target_language":"fr-CA"}})"),
            (XPCTranslationRequest{"task-1", {"a", "b"}, "de", "fr-CA"}));
  EXPECT_EQ(request(R"({"input":"x","target":"zh-Hant-TW"})").targetLanguage, "zh-Hant-TW");
  EXPECT_EQ(request(R"({"texts":["","x",""]})").characterCount(), 1);
  // A bare string under "texts" is not wrapped into a list. Languages must look like codes, so
  // "French" and the single letter "f" both fail, while "fr-CA" and "zh-Hant-TW" above pass.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"texts":["",""]})", "every text empty"},
      {R"({"source":"de"})", "no text key"},
      {R"({"texts":"a"})", "texts must be an array"},
      {R"({"text":"a","target":"French"})", "a language name"},
      {R"({"text":"a","target":"f"})", "a one-letter code"},
      {R"({"text":"a","source":"english"})", "a source name"},
      {R"(["a"])", "not an object"},
  };
  for (const auto& [text, why] : refused) EXPECT_EQ(failureOf([&] { request(text); }), invalid) << why;
  // 100,000 characters pass, 100,001 do not; a joined emoji counts once.
  auto chars = [](std::size_t n) { return R"({"text":")" + std::string(n, 'a') + "\"}"; };
  // The limit counts characters, not bytes; with plain ASCII the two are equal, which makes the
  // boundary exact.
  EXPECT_EQ(failureOf([&] { request(chars(100'000)); }), kPassed);
  EXPECT_EQ(failureOf([&] { request(chars(100'001)); }), invalid);
  // The escapes spell three emoji held together by two zero-width joiners: eight UTF-16 units and
  // five code points, yet one visible character.
  EXPECT_EQ(request(R"({"text":"\ud83d\udc68\u200d\ud83d\udc69\u200d\ud83d\udc67"})").characterCount(), 1);
  // The plain task-id pattern refuses "." and ":": the manifest check refuses it first.
  EXPECT_EQ(failureOf([&] { SealedTranslationInput::request(R"({"text":"a"})", "task.1"); }), invalid);
  SealedExecutionManifest m;
  m.taskID = "task:1";
  EXPECT_FALSE(SealedTranslationInput::kManifest.taskIDFits(m.taskID));
}

TEST_F(SealedLanguageTest, ManifestRulesAndRoundTrip) {
  const std::string plaintext = R"({"texts":["Paris is in France."]})";
  // The output maximum equals kOutputMaximumBytes, so the unedited manifest sits right on the
  // limit and one byte more must fail below.
  const Sealed s = seal("task-1", "nl_ner", plaintext, 2'097'152, [](SealedExecutionManifest& m) {
    m.requiredTransport = "memory_messages";
    m.output = {SealedArtifactDescriptor::kAlgorithm, 2'097'168, 2'097'152};
  });
  // Everything after this works on the decoded request instead of the sealed job, so a field lost
  // in encoding or decoding would break the later steps.
  const auto request = SealedXPCNaturalLanguageRequest::decode(
      SealedXPCNaturalLanguageRequest{s.signedManifest, "", s.ciphertext}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  // Edits go to a copy, so each check starts from the same verified manifest. The size of the real
  // ciphertext is passed along, which is why a declared size one byte too large is refused.
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit, const sealed::ManifestRules& rules) {
    SealedExecutionManifest copy = m;
    edit(copy);
    return sealed::manifestFits(copy, rules, request.inputCiphertext.size());
  };
  EXPECT_TRUE(fits([](auto&) {}, SealedNaturalLanguageInput::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.workloadID = "nl_summary"; }, SealedNaturalLanguageInput::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.output.maximumCiphertextBytes = 2'097'169; }, SealedNaturalLanguageInput::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.output.chunkBytes = 1'048'576; }, SealedNaturalLanguageInput::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.input.ciphertextBytes += 1; }, SealedNaturalLanguageInput::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.requiredTransport = "sealed_file"; }, SealedNaturalLanguageInput::kManifest));
  // Two fields change here. The next check changes the workload alone and fits, so it is the dot
  // in the task id that is refused.
  EXPECT_FALSE(fits([](auto& c) { c.workloadID = "apple_translate"; c.taskID = "task.1"; },
                    SealedTranslationInput::kManifest));
  EXPECT_TRUE(fits([](auto& c) { c.workloadID = "apple_translate"; }, SealedTranslationInput::kManifest));

  const XPCNaturalLanguageRequest plain = SealedNaturalLanguageInput::request(decrypt(m, request.inputCiphertext), m);
  EXPECT_EQ(plain, (XPCNaturalLanguageRequest{"task-1", {"Paris is in France."}}));
  const std::string result = R"({"entities":[]})";
  // The result is sealed under the same manifest that carried the input, and must come back
  // unchanged.
  EXPECT_EQ(sealAndOpen(m, result, SealedNaturalLanguageInput::kOutputMaximumBytes), result);
  SealedXPCNaturalLanguageResponse response;
  // The cast assigns only the shared head, leaving the fields of this response type to be set one
  // by one.
  static_cast<sealed::InlineResponseHead&>(response) = {m.taskID, "c", m.input, 0.5, sealed::engineID(m.workloadID, false)};
  response.textCount = 1;
  response.metering = {{"texts", 1.0}};
  EXPECT_EQ(response.engineUsed, "nl_ner:sealed_xpc_v1");
  const json::Json encoded = response.toJson();
  // Five head values plus the text count and the metering make seven keys.
  EXPECT_EQ(encoded.size(), 7u);
  EXPECT_EQ(SealedXPCNaturalLanguageResponse::fromJson(encoded), response);
  SealedXPCTranslationResponse translation;
  // The head keeps its default values, so this also shows that an otherwise unset response
  // survives the trip through JSON.
  translation.characterCount = 5;
  EXPECT_EQ(SealedXPCTranslationResponse::fromJson(translation.toJson()), translation);
  EXPECT_TRUE(translation.toJson().contains("character_count"));
}

}  // namespace sealed_language_contracts_test
}  // namespace tolvane
