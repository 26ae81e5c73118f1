/*
 * Exercises the strict and standard JSON decoders, the encoder and the shared field checks, using
 * a made-up contract with its own error enum and key lists. A text that cannot be decoded raises
 * the case handed to the decoder, here malformedRequest, while validate raises cases of its own,
 * so the error code tells which stage refused the input. strictCode reduces that outcome to a
 * number or nullopt, which lets a decode test be a table of texts and codes. The later tests call
 * the field checks directly, often on both sides of a limit.
 */
#include "app/Execution/contract_conventions.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolvane::contracts {
namespace contract_conventions_test {

// The order matters: an error's code is the position of its enumerator, so these are 0, 1 and 2,
// and the tests below write those numbers out.
enum class SampleContractError { malformedRequest, invalidTaskID, invalidCount };

// This and errorDescription sit in the enum's own namespace so that generic code can find them by
// argument-dependent lookup.
std::string_view errorDomain(SampleContractError) { return "SampleContractError"; }
std::string_view errorDescription(SampleContractError e) {
  switch (e) {
    case SampleContractError::malformedRequest: return "malformed sample request";
    case SampleContractError::invalidTaskID: return "invalid task_id";
    case SampleContractError::invalidCount: return "input_rejected: count out of range";
  }
  // Reached only for a value that is none of the enumerators.
  return "";
}

struct SampleRequest {
  std::string taskID;
  std::int64_t count = 0;
  std::optional<bool> flag;
  // Raw bytes in memory but base64 text in JSON: "aGk=" is read as the two bytes of "hi".
  std::string blob;

  // Braced initialisers run left to right, so they must follow the member order, and a text with
  // several faults is refused at the first one.
  static SampleRequest fromJson(const Json& o) {
    return {json::requireString(o, "task_id"), json::requireInt<std::int64_t>(o, "count"), json::optionalBool(o, "flag"),
            requireBytes(o, "blob")};
  }
  Json toJson() const {
    Json o{{"task_id", taskID}, {"count", count}};
    // An absent flag adds no key at all, which the exact text in the round-trip test depends on.
    putOptional(o, "flag", flag);
    putBytes(o, "blob", blob);
    return o;
  }
  // The task ID comes first, so a request with both fields wrong reports code 1. Both ends of 0 to
  // 10 are allowed; 11 gives code 2.
  void validate() const {
    if (!isTaskID(taskID)) raise(SampleContractError::invalidTaskID);
    if (count < 0 || count > 10) raise(SampleContractError::invalidCount);
  }
};

constexpr std::string_view kRequired[] = {"task_id", "count", "blob"};
constexpr std::string_view kOptional[] = {"flag"};
// A key in neither list, such as "x", makes strict decoding fail with code 0, as does a missing
// required key.
const StrictKeys kKeys{kRequired, kOptional};

// Nullopt means the text was accepted; the decoded value is dropped. Only contract errors are
// caught, so an exception of an unrelated type fails the calling test.
std::optional<int> strictCode(std::string_view data, std::optional<std::size_t> cap = std::nullopt) {
  try {
    decodeStrict<SampleRequest>(data, cap, kKeys, SampleContractError::malformedRequest);
    return std::nullopt;
  } catch (const ContractError& e) {
    return e.code();
  }
}

TEST(ContractErrorTest, CarriesCaseNumberDomainAndMessage) {
  try {
    raise(SampleContractError::invalidCount);
    // Reached only if raise returns; without it the test would then pass with nothing checked.
    FAIL();
  } catch (const KindContractError<SampleContractError>& e) {
    EXPECT_EQ(e.errorCase(), SampleContractError::invalidCount);
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.domain(), "SampleContractError");
    EXPECT_EQ(e.errorDescription(), "input_rejected: count out of range");
    EXPECT_EQ(e.toDomainError(), DomainError("SampleContractError", 2, "input_rejected: count out of range"));
  }
}

TEST(DecodeStrictTest, OutcomesByInput) {
  const std::string good = R"({"task_id":"t-1","count":3,"blob":"aGk="})";
  struct Case {
    std::string name;
    std::string data;
    std::optional<int> code;
  };
  // Null counts as absent for the optional flag but is malformed for task_id. The row with "t.1"
  // decodes well and fails in validate, so its code 1 shows that the decoder passes such an error
  // on instead of replacing it with malformedRequest.
  const Case cases[] = {
      {"minimal", good, std::nullopt},
      {"optional present", R"({"task_id":"t-1","count":3,"blob":"aGk=","flag":true})", std::nullopt},
      {"optional null", R"({"task_id":"t-1","count":3,"blob":"aGk=","flag":null})", std::nullopt},
      {"extra key", R"({"task_id":"t-1","count":3,"blob":"aGk=","x":1})", 0},
      {"missing key", R"({"task_id":"t-1","blob":"aGk="})", 0},
      {"array top level", R"([1])", 0},
      {"not json", "{", 0},
      {"duplicate key", R"({"task_id":"t-1","task_id":"t-2","count":3,"blob":"aGk="})", 0},
      {"integer given 2.5", R"({"task_id":"t-1","count":2.5,"blob":"aGk="})", 0},
      {"boolean given 1", R"({"task_id":"t-1","count":3,"blob":"aGk=","flag":1})", 0},
      {"bad base64", R"({"task_id":"t-1","count":3,"blob":"a*k="})", 0},
      {"required null", R"({"task_id":null,"count":3,"blob":"aGk="})", 0},
      {"validate case passes through", R"({"task_id":"t.1","count":3,"blob":"aGk="})", 1},
      {"validate range", R"({"task_id":"t-1","count":11,"blob":"aGk="})", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(strictCode(c.data), c.code) << c.name;
}

TEST(DecodeStrictTest, ByteCapAtExactBoundary) {
  const std::string good = R"({"task_id":"t-1","count":3,"blob":"aGk="})";
  // The cap is inclusive: a text of exactly that many bytes passes, and a cap one byte smaller
  // refuses the same text.
  EXPECT_EQ(strictCode(good, good.size()), std::nullopt);
  EXPECT_EQ(strictCode(good, good.size() - 1), 0);
}

TEST(DecodeStandardTest, IgnoresUnknownKeysAndMapsFailures) {
  auto r = decodeStandard<SampleRequest>(R"({"task_id":"a","count":1,"blob":"","other":[1]})",
                                         SampleContractError::malformedRequest);
  EXPECT_EQ(r.taskID, "a");
  EXPECT_THROW(decodeStandard<SampleRequest>("[]", SampleContractError::malformedRequest), ContractError);
  // This text is well formed and is refused for its length alone. The cap comes after the error
  // case here, whereas decodeStrict takes it before the keys.
  EXPECT_THROW(decodeStandard<SampleRequest>(R"({"task_id":"a","count":1,"blob":""})",
                                             SampleContractError::malformedRequest, 10),
               ContractError);
}

TEST(EncodeJsonTest, RoundTripsAndLeavesAbsentOptionalsOut) {
  // The length 2 is given because the first byte is NUL, at which a plain C string would end and
  // leave the blob empty.
  SampleRequest r{"id", 4, std::nullopt, std::string("\x00\xff", 2)};
  std::string text = encodeJson(r.toJson());
  // Comparing the whole text also fixes the key order, which is the order in which toJson adds
  // them.
  EXPECT_EQ(text, R"({"task_id":"id","count":4,"blob":"AP8="})");
  auto back = decodeStrict<SampleRequest>(text, std::nullopt, kKeys, SampleContractError::malformedRequest);
  EXPECT_EQ(back.blob, r.blob);
  EXPECT_FALSE(back.flag.has_value());
}

TEST(EncodeJsonTest, RefusesNonFiniteNumbers) {
  // JSON has no notation for these values, so the encoder must throw and not write a substitute.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    EXPECT_THROW(encodeJson(Json{{"x", v}}), json::JsonError);
}

TEST(IdentifierPatternTest, WholeTextMatches) {
  const std::string max128(128, 'a'), over128(129, 'a'), max160(160, 'b'), over160(161, 'b');
  struct Case {
    std::string text;
    bool task;
    bool modelScoped;
  };
  // A task ID ends at 128 characters and takes no dot; a model-scoped ID goes up to 160 and takes
  // one, so "a.b" passes only the second check. The newline rows catch a pattern whose end anchor
  // also matches before a final newline, and the NUL row catches a check that stops at the end of
  // a C string.
  const Case cases[] = {
      {max128, true, true},
      {over128, false, true},
      {max160, false, true},
      {over160, false, false},
      {"", false, false},
      {"a.b", false, true},
      {"A_z-9", true, true},
      {"abc\n", false, false},
      {"abc\n\n", false, false},
      {"ab c", false, false},
      {"\xc3\xa9", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isTaskID(c.text), c.task) << c.text;
    EXPECT_EQ(isModelScopedID(c.text), c.modelScoped) << c.text;
  }
}

TEST(IsLanguageTagTest, PrimaryAndSubtags) {
  struct Case {
    std::string tag;
    bool twoSubtags, threeSubtags;
  };
  // The number passed is the most subtags allowed after the primary one: "sr-Latn-RS-x1" has
  // three, so it fails with 2 and passes with 3. A subtag of one character ("x") or nine
  // ("abcdefghi") is refused under both limits.
  const Case cases[] = {
      {"en", true, true},          {"EN", true, true},          {"pt-BR", true, true},
      {"es-419", true, true},      {"zh-Hans-CN", true, true},  {"sr-Latn-RS-x1", false, true},
      {"a-b1-c2-d3-e4", false, false}, {"en-US-POSIX-ab-cd", false, false}, {"", false, false},
      {"e", false, false},         {"english", false, false},   {"en_US", false, false},
      {"en-", false, false},       {"en-US-POSIX-x", false, false}, {"en-abcdefghi", false, false},
      {"en\n", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLanguageTag(c.tag, 2), c.twoSubtags) << c.tag;
    EXPECT_EQ(isLanguageTag(c.tag, 3), c.threeSubtags) << c.tag;
  }
}

TEST(NumberCheckTest, FiniteNonNegativeAndPositive) {
  // The smallest double above zero; it must count as positive, so the check cannot use a
  // tolerance.
  const double sub = std::numeric_limits<double>::denorm_min();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    bool finite, nonNegative, positive;
  };
  // Negative zero compares equal to zero, so it is non-negative but not positive.
  const Case cases[] = {
      {0.0, true, true, false},   {-0.0, true, true, false},    {sub, true, true, true},
      {-sub, true, false, false}, {1.5, true, true, true},      {-1.0, true, false, false},
      {inf, false, false, false}, {-inf, false, false, false},  {std::nan(""), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isFinite(c.v), c.finite) << c.v;
    EXPECT_EQ(isFiniteNonNegative(c.v), c.nonNegative) << c.v;
    EXPECT_EQ(isFinitePositive(c.v), c.positive) << c.v;
  }
  EXPECT_TRUE(isInClosedRange(0, 0, 2));
  EXPECT_TRUE(isInClosedRange(2, 0, 2));
  // The next double above 2.0 is already outside, so the upper bound is exact.
  EXPECT_FALSE(isInClosedRange(std::nextafter(2.0, 3.0), 0, 2));
  // Comparisons with NaN are false, so a range check written as "not below and not above" would
  // wrongly accept it.
  EXPECT_FALSE(isInClosedRange(std::nan(""), 0, 2));
}

TEST(TrimmedTest, RemovesSeparatorsAndControlsAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  // Separators are matched as whole UTF-8 sequences. The space inside "a b" stays, and the byte
  // FF, which is not valid UTF-8, is kept as text while the space after it goes.
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xc2\x85\xc2\xa0x\xe3\x80\x80", "x"},        // U+0085, U+00A0, U+3000
      {"\xe2\x80\xa8x\xe2\x80\x8a", "x"},            // U+2028, U+200A
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},            // U+200B is not a separator
      {"\x0b\x0c\r", ""},
      {"\xff ", "\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimmed(c.in), c.out) << c.in;
  EXPECT_TRUE(isBlank(" \xe3\x80\x80 "));
  EXPECT_FALSE(isBlank(" a "));
}

TEST(RecurringFieldTest, LimitsAtBoundaries) {
  EXPECT_FALSE(isValidSignedManifest(""));
  EXPECT_TRUE(isValidSignedManifest(std::string(kSignedManifestMaxBytes, 'x')));
  EXPECT_FALSE(isValidSignedManifest(std::string(kSignedManifestMaxBytes + 1, 'x')));
  // Absence is valid and so is zero; the range ends at 86'400 inclusive.
  EXPECT_TRUE(isValidResidentIdleSeconds(std::nullopt));
  EXPECT_TRUE(isValidResidentIdleSeconds(0));
  EXPECT_TRUE(isValidResidentIdleSeconds(86'400));
  EXPECT_FALSE(isValidResidentIdleSeconds(86'401));
  EXPECT_FALSE(isValidResidentIdleSeconds(-1));
  // The second argument is the byte limit: "{}" fits in 2, a trailing space makes it 3, and empty
  // text is refused although it fits.
  EXPECT_TRUE(isValidInlineResult("{}", 2));
  EXPECT_FALSE(isValidInlineResult("{} ", 2));
  EXPECT_FALSE(isValidInlineResult("", 2));
  constexpr std::string_view kExtensions[] = {"wav", "mp3"};
  // Letter case is ignored, but surrounding space is not trimmed away.
  EXPECT_TRUE(isSupportedExtension("WAV", kExtensions));
  EXPECT_FALSE(isSupportedExtension("wav ", kExtensions));
  EXPECT_TRUE(isJsonObjectText(R"({"a":1})"));
  EXPECT_FALSE(isJsonObjectText("[1]"));
}

}  // namespace contract_conventions_test
}  // namespace tolvane::contracts
