/*
 * Checks the WAV bytes for a handful of samples, then the limits on sample count and magnitude.
 * The first test compares the whole output with bytes written out by hand. The second runs a table
 * of inputs through wav and expects either a file of the right size or the outputTooLarge error.
 */
#include "compute-service/SpeechSynthesis/speech_pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "app/Execution/mlx_speech_contract.h"

namespace tolvane {
namespace {

std::string bytesOf(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(SpeechPCMTest, WritesTheHeaderAndClampedSamplesLittleEndian) {
  const std::vector<float> samples = {0.0f, 1.05f, -1.0f, 0.5f, -1.05f};
  const std::string wav = SpeechPCM::wav(samples);
  // Five samples make 10 data bytes, so the RIFF size is 36 + 10 = 46. The bytes C0 5D are 24000
  // and 80 BB are 48000, the bytes per second.
  const std::string header = std::string("RIFF") + bytesOf({46, 0, 0, 0}) + "WAVEfmt " + bytesOf({16, 0, 0, 0}) +
                             bytesOf({1, 0, 1, 0}) + bytesOf({0xC0, 0x5D, 0, 0}) + bytesOf({0x80, 0xBB, 0, 0}) +
                             bytesOf({2, 0, 16, 0}) + "data" + bytesOf({10, 0, 0, 0});
  ASSERT_EQ(header.size(), 44u);
  // 0, 1.05 -> 32767, -1 -> -32767, 0.5 -> 16384 (rounded), -1.05 -> -32767.
  const std::string data = bytesOf({0, 0, 0xFF, 0x7F, 0x01, 0x80, 0x00, 0x40, 0x01, 0x80});
  EXPECT_EQ(wav, header + data);
}

TEST(SpeechPCMTest, RefusesWhatTheFileCannotHoldAsOutputTooLarge) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The next float above the limit, so the cases pin down that exactly 1.05 passes and the
  // smallest step beyond it does not.
  const float justOver = std::nextafter(1.05f, 2.0f);
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"no samples", {}, false},
      {"one sample", {0.25f}, true},
      {"120 seconds", std::vector<float>(2'880'000, 0.1f), true},
      {"one sample past 120 seconds", std::vector<float>(2'880'001, 0.1f), false},
      {"exactly +-1.05", {1.05f, -1.05f}, true},
      {"just over 1.05", {0.0f, justOver}, false},
      {"just under -1.05", {-justOver}, false},
      {"NaN", {0.0f, nan}, false},
      {"infinity", {-inf}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_EQ(SpeechPCM::wav(c.samples).size(), 44 + 2 * c.samples.size());
      continue;
    }
    try {
      SpeechPCM::wav(c.samples);
      // Reached only when wav returns instead of throwing.
      ADD_FAILURE() << "accepted";
    } catch (const contracts::ContractError& error) {
      EXPECT_EQ(error.code(), static_cast<int>(XPCMLXSpeechContractError::outputTooLarge));
      EXPECT_STREQ(error.what(), "MLX speech output exceeds the 120-second worker limit");
    }
  }
}

}  // namespace
}  // namespace tolvane
