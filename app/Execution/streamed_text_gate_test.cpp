/*
 * Checks the hold-back length, the pieces released as the text grows and the remainder after the
 * end. The gate is always given the whole text so far, and the pieces it returns must join up
 * without loss or repetition, even where a combining mark changes a character already released.
 */
#include "app/Execution/streamed_text_gate.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace streamed_text_gate_test {

TEST(StreamedTextGateTest, HoldBackFromLongestStopSequence) {
  struct Case {
    std::vector<std::string> stops;
    std::size_t holdBack;
  };
  const Case cases[] = {
      {{}, 0},
      {{"a", "b"}, 0},
      {{"abc", "abcde"}, 4},
      {{"e\xcc\x81x"}, 1},  // "é" as e + combining acute is one character
  };
  for (const Case& c : cases) EXPECT_EQ(StreamedTextGate(c.stops).holdBack(), c.holdBack);
}

TEST(StreamedTextGateTest, ReleasesAllBeforeHeldTail) {
  StreamedTextGate gate({"abc", "abcde"});
  EXPECT_EQ(gate.release("0123"), std::nullopt);
  // Ten characters less the four held back leave six; the four characters before were all held.
  EXPECT_EQ(gate.release("0123456789"), "012345");
  EXPECT_EQ(gate.releasedCharacters(), 6u);
  EXPECT_EQ(gate.release("0123456789"), std::nullopt);
  EXPECT_EQ(gate.remainder("0123456789"), "6789");
}

TEST(StreamedTextGateTest, NoStopSequencesReleasesEveryNewCharacter) {
  StreamedTextGate gate({});
  EXPECT_EQ(gate.release("ab"), "ab");
  EXPECT_EQ(gate.release("abc"), "c");
  EXPECT_EQ(gate.remainder("abc"), "");
}

TEST(StreamedTextGateTest, CombiningMarkJoiningReleasedCharacterIsNotDropped) {
  StreamedTextGate gate({});
  EXPECT_EQ(gate.release("ae"), "ae");
  // The acute joins the released "e": the character count stays 2.
  EXPECT_EQ(gate.release("ae\xcc\x81"), std::nullopt);
  // The third character raises the limit to 3. The piece starts at byte 2, so the late accent
  // comes out ahead of the z.
  EXPECT_EQ(gate.release("ae\xcc\x81z"), "\xcc\x81z");
  StreamedTextGate held({"xy"});
  // A two-character stop sequence holds back one character, so the accent still finds its "e"
  // unreleased.
  EXPECT_EQ(held.release("ae"), "a");
  EXPECT_EQ(held.release("ae\xcc\x81"), std::nullopt);
  EXPECT_EQ(held.remainder("ae\xcc\x81"), "e\xcc\x81");
}

TEST(StreamedTextGateTest, PiecesJoinToFinalTextCutAtStopSequence) {
  const std::vector<std::string> stops{"</s>", "END"};
  const std::string generated = "Hello wor\xc3\xa9ld</s> trailing";
  StreamedTextGate gate(stops);
  std::string streamed, whole;
  std::size_t cut = std::string::npos;
  // Feeding single bytes splits the two-byte é, so the gate also sees text that ends in half a
  // character.
  for (char c : generated) {
    whole += c;
    // npos is the largest value, so min keeps it until a stop sequence is found and then keeps the
    // earliest position.
    for (const std::string& s : stops) cut = std::min(cut, whole.find(s));
    if (cut != std::string::npos) break;
    if (auto piece = gate.release(whole)) streamed += *piece;
  }
  ASSERT_NE(cut, std::string::npos);
  const std::string finalText = whole.substr(0, cut);
  streamed += gate.remainder(finalText);
  EXPECT_EQ(streamed, "Hello wor\xc3\xa9ld");
}

}  // namespace streamed_text_gate_test
}  // namespace tolvane
