/*
 * Checks the translation contract by tables: each row changes one valid record or supplies one
 * JSON text, and names the error code expected, or none. Limits are tried at the last accepted
 * value and at the first refused one. Encoded text is compared literally, so key order and number
 * format are part of what is fixed here.
 */
#include "app/Execution/translation_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/contract_test_support.h"

namespace tolvane {
namespace translation_contract_test {

using contracts::testing::raisedCode;

// The smallest valid request. Its empty source language is deliberate input, and the validation
// cases below start from copies of it.
const XPCTranslationRequest kMinimal{"tr_1", {"Hallo"}, "", "en"};

TEST(XPCTranslationRequestTest, DecodeCases) {
  struct Case {
    std::string name;
    std::string data;
    std::optional<int> code;
  };
  // The keys stand in the mapping's order without spaces, so the same text serves as input and as
  // the expected output of encode().
  const std::string good = R"({"task_id":"tr_1","texts":["Hallo"],"source_language":"","target_language":"en"})";
  // Fills a single text so that the whole JSON is exactly `size` bytes. The fixed parts take 77
  // bytes, so 2,097,152 leaves 2,097,075 letters; a size below 77 would wrap the unsigned
  // subtraction.
  auto padded = [](std::size_t size) {
    std::string head = R"({"task_id":"tr_1","texts":[")";
    std::string tail = R"("],"source_language":"de","target_language":"en"})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  // Code 0 is a structural failure, 1 a bad task id and 2 invalid input. At the byte cap the text
  // still parses and fails on its character count with 2; one byte more is refused with 0.
  const Case cases[] = {
      {"minimal", good, std::nullopt},
      {"missing source_language", R"({"task_id":"tr_1","texts":["a"],"target_language":"en"})", 0},
      {"extra key", R"({"task_id":"tr_1","texts":["a"],"source_language":"","target_language":"en","x":1})", 0},
      {"source null", R"({"task_id":"tr_1","texts":["a"],"source_language":null,"target_language":"en"})", 0},
      {"not json", "nope", 0},
      {"list", "[]", 0},
      {"text not string", R"({"task_id":"tr_1","texts":[1],"source_language":"","target_language":"en"})", 0},
      {"validate case", R"({"task_id":"tr.1","texts":["a"],"source_language":"","target_language":"en"})", 1},
      {"at byte cap", padded(2'097'152), 2},  // decodes; 2,097,0xx characters fail validation
      {"over byte cap", padded(2'097'153), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(raisedCode([&] { XPCTranslationRequest::decode(c.data); }), c.code) << c.name;
  EXPECT_EQ(XPCTranslationRequest::decode(good), kMinimal);
  EXPECT_EQ(kMinimal.encode(), good);
}

TEST(XPCTranslationRequestTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCTranslationRequest&)> edit;
    std::optional<int> code;
  };
  // 200,000 bytes but 100,000 characters, which shows that the limit does not count bytes.
  std::string twoByte;
  for (int i = 0; i < 100'000; ++i) twoByte += "\xc3\xa9";
  // In the combining-mark case the accent joins its "e", giving 99,999 + 1 = 100,000; counting
  // code points would give 100,001 and refuse it. A text of one space passes, as only empty texts
  // are refused.
  const Case cases[] = {
      {"full", [](auto& r) { r.sourceLanguage = "zh-Hans-CN"; r.targetLanguage = "pt-BR"; }, std::nullopt},
      {"task id 128", [](auto& r) { r.taskID.assign(128, 't'); }, std::nullopt},
      {"task id 129 wins over texts", [](auto& r) { r.taskID.assign(129, 't'); r.texts.clear(); }, 1},
      {"task id dot", [](auto& r) { r.taskID = "a.b"; }, 1},
      {"128 texts", [](auto& r) { r.texts.assign(128, "a"); }, std::nullopt},
      {"129 texts", [](auto& r) { r.texts.assign(129, "a"); }, 2},
      {"no texts", [](auto& r) { r.texts.clear(); }, 2},
      {"empty text", [](auto& r) { r.texts = {"a", ""}; }, 2},
      {"blank text", [](auto& r) { r.texts = {" "}; }, std::nullopt},
      {"100000 characters", [](auto& r) { r.texts = {std::string(50'000, 'a'), std::string(50'000, 'b')}; }, std::nullopt},
      {"100001 characters", [](auto& r) { r.texts = {std::string(50'000, 'a'), std::string(50'001, 'b')}; }, 2},
      {"100000 two-byte characters", [&](auto& r) { r.texts = {twoByte}; }, std::nullopt},
      {"combining marks count once", [&](auto& r) { r.texts = {std::string(99'999, 'a'), "e\xcc\x81"}; }, std::nullopt},
      {"empty target", [](auto& r) { r.targetLanguage = ""; }, 2},
      {"source ends in dash", [](auto& r) { r.sourceLanguage = "de-"; }, 2},
      {"source underscore", [](auto& r) { r.sourceLanguage = "de_DE"; }, 2},
      {"target three subtags", [](auto& r) { r.targetLanguage = "zh-Hans-CN-xx"; }, 2},
      {"target spelled out", [](auto& r) { r.targetLanguage = "english"; }, 2},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one edit from leaking into the next.
    XPCTranslationRequest r = kMinimal;
    c.edit(r);
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.code) << c.name;
  }
  EXPECT_EQ((XPCTranslationRequest{"t", {"e\xcc\x81", "ab"}, "", "en"}).characterCount(), 3);
}

TEST(XPCTranslationResponseTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCTranslationResponse&)> edit;
    bool passes;
  };
  // The result at the cap is a run of "x", which is not JSON, yet it passes: the checks here cover
  // emptiness and length, not whether the result parses.
  const Case cases[] = {
      {"minimal", [](auto&) {}, true},
      {"count 100000", [](auto& r) { r.characterCount = 100'000; }, true},
      {"count 0", [](auto& r) { r.characterCount = 0; }, false},
      {"count 100001", [](auto& r) { r.characterCount = 100'001; }, false},
      {"result at cap", [](auto& r) { r.inlineResultJSON.assign(2'097'152, 'x'); }, true},
      {"result over cap", [](auto& r) { r.inlineResultJSON.assign(2'097'153, 'x'); }, false},
      {"result empty", [](auto& r) { r.inlineResultJSON.clear(); }, false},
      {"duration NaN", [](auto& r) { r.durationSeconds = std::nan(""); }, false},
      {"bad task id", [](auto& r) { r.taskID = "a.b"; }, false},
  };
  for (const Case& c : cases) {
    XPCTranslationResponse r{"tr_1", R"({"t":["Hello"]})", 0.2, 5};
    c.edit(r);
    // A passing row must raise nothing; any other must give 4, the code of malformedResponse,
    // whichever field is wrong.
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.passes ? std::nullopt : std::optional<int>(4)) << c.name;
  }
  // 0.25 has an exact binary form, so the encoded digits and the value read back can be compared
  // for equality.
  const XPCTranslationResponse r{"tr_1", "{}", 0.25, 5};
  EXPECT_EQ(r.encode(), R"({"task_id":"tr_1","inline_result_json":"{}","duration_seconds":0.25,"character_count":5})");
  EXPECT_EQ(contracts::decodeStandard<XPCTranslationResponse>(r.encode(), XPCTranslationContractError::malformedResponse), r);
}

TEST(XPCTranslationContractErrorTest, Messages) {
  using E = XPCTranslationContractError;
  // Neither validate() raises unavailableLanguagePack, so this table is where its sentence is
  // checked.
  const std::pair<E, std::string_view> cases[] = {
      {E::malformedRequest, "translation XPC request is malformed"},
      {E::invalidTaskID, "translation XPC request has an invalid task id"},
      {E::invalidInput, "translation XPC request has invalid text or language tags"},
      {E::unavailableLanguagePack, "translation requires an installed on-device language pack"},
      {E::malformedResponse, "translation worker returned an invalid response"},
  };
  for (auto [e, message] : cases) EXPECT_EQ(errorDescription(e), message);
}

}  // namespace translation_contract_test
}  // namespace tolvane
