/*
 * These tests fix how inline speech input is read, defaulted, clamped and refused, and what limits
 * apply to requests, manifests and result files. Value tables feed plaintext straight to the two
 * readers, with no sealing involved. The fixture test at the end seals a neural job, decodes and
 * verifies it, varies its manifest and then decrypts the input and seals an output file. Failure
 * codes are enumerator positions, so invalidInput is 2 for neural speech and 1 for the system
 * voices.
 */
#include "app/Execution/sealed_speech_synthesis_contract.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/Execution/sealed_contract_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_speech_synthesis_contract_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
using testing::failureOf;

TEST(SealedSpeechSynthesisRequestTest, KeySetsAndCaps) {
  // Each row gives the error domain, the decoder, whether a model manifest key is expected, the
  // smallest and largest ciphertext and the cap on the whole request. The system voices set no
  // such cap, so their row ends early.
  const testing::SealedRequestKind kinds[] = {
      {"SealedXPCNeuralTTSError", [](auto d) { SealedXPCNeuralTTSRequest::decode(d); }, true, 1, 524'304, 4'194'304},
      {"SealedXPCSpeechSynthesisContractError", [](auto d) { SealedXPCSpeechSynthesisRequest::decode(d); }, false, 1,
       131'088},
  };
  for (const auto& kind : kinds) testing::expectRequestKeySetsAndCaps(kind);
}

TEST(SealedNeuralTTSInputTest, ValueTable) {
  struct Row {
    std::string plaintext;
    std::string text, voice;
    double speed;
  };
  // The rows cover a bare string, a payload that hides its sibling "text", trimming with the speed
  // clamped down from 5 to 2, clamping up from 0.1 to 0.5, and values of the wrong type that fall
  // back to the next key or the default.
  const Row rows[] = {
      {R"("Hello there")", "Hello there", "af_heart", 1.0},
      {R"({"payload":"from payload","text":"ignored"})", "from payload", "af_heart", 1.0},
      {R"({"text":"  spaced \n","voice_id":"bf_emma","speed":5})", "spaced", "bf_emma", 2.0},
      {R"({"input":"in","speed":0.1})", "in", "af_heart", 0.5},
      {R"({"text":"t","speed":"2"})", "t", "af_heart", 1.0},
      {R"({"text":7,"input":"fallback","voice_id":3})", "fallback", "af_heart", 1.0},
      {R"({"payload":{"text":"inner","speed":1.5}})", "inner", "af_heart", 1.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plaintext);
    const XPCNeuralTTSRequest r = SealedNeuralTTSInput::request(row.plaintext, "task-1", "mm");
    EXPECT_EQ(r.text, row.text);
    EXPECT_EQ(r.voiceID, row.voice);
    // Exact comparison of doubles is sound here because a speed is either passed through or
    // replaced by a bound, never computed.
    EXPECT_EQ(r.speed, row.speed);
    // The model manifest given to the reader ends up in the plain request's signedManifestJSON;
    // the execution manifest plays no part in it.
    EXPECT_EQ(r.signedManifestJSON, "mm");
  }
  const Failure invalid{"SealedXPCNeuralTTSError", 2};
  // The second element says why the row must fail and is printed with a mismatch. The 65,537 byte
  // text is far below the plaintext cap, so it is the limit on the text itself that refuses it.
  const std::pair<std::string, const char*> refused[] = {
      {R"({"payload":3,"text":"x"})", "payload of another type replaces the value"},
      {R"(" \n ")", "blank after trimming"},
      {R"({"text":"x","voice_id":"af-heart"})", "hyphen in the voice"},
      {R"([1])", "no text"},
      {R"({"text":"x")", "does not parse"},
      {R"({"text":")" + std::string(65'537, 'a') + "\"}", "text over 65,536 bytes"},
  };
  for (const auto& [plaintext, why] : refused)
    EXPECT_EQ(failureOf([&] { SealedNeuralTTSInput::request(plaintext, "task-1", "mm"); }), invalid) << why;
  // The input is good and only the period in the task ID is wrong; it is still reported as
  // invalidInput because the finished request is validated as a whole.
  EXPECT_EQ(failureOf([&] { SealedNeuralTTSInput::request(R"("x")", "task.1", "mm"); }), invalid);
  // Plaintext cap: 524,288 bytes.
  const std::string bare = R"("x")";
  // The bare string takes three bytes, so 524,285 spaces bring the total to exactly 524,288. One
  // more space tips it over although the JSON and its text are unchanged.
  EXPECT_EQ(failureOf([&] { SealedNeuralTTSInput::request(std::string(524'288 - 3, ' ') + bare, "t", "mm"); }), kPassed);
  EXPECT_EQ(failureOf([&] { SealedNeuralTTSInput::request(std::string(524'289 - 3, ' ') + bare, "t", "mm"); }), invalid);
}

TEST(SealedSpeechSynthesisInputTest, ValueTableAndResultFile) {
  struct Row {
    std::string plaintext;
    std::string text, voice;
    double rate;
  };
  // Unlike neural speech, blank text is kept and accepted, and the voice may be empty or contain
  // periods. The rates 1.0 and 0 land on the bounds 0.6 and 0.1.
  const Row rows[] = {
      {R"("Hi")", "Hi", "", 0.5},
      {R"({"text":"  ","rate":1.0})", "  ", "", 0.6},
      {R"({"text":"x","rate":0,"voice_id":"com.voice.Alex"})", "x", "com.voice.Alex", 0.1},
      {R"({"payload":{"input":"p"}})", "p", "", 0.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plaintext);
    EXPECT_EQ(SealedSpeechSynthesisInput::request(row.plaintext, "task-1"),
              (XPCSpeechSynthesisRequest{"task-1", row.text, row.voice, row.rate}));
  }
  const Failure invalid{"SealedXPCSpeechSynthesisContractError", 1};
  // Builds an object whose text is n letters long, to probe the text limit from both sides: 4,000
  // passes and 4,001 fails, both well within the plaintext cap.
  auto chars = [](std::size_t n) { return R"({"text":")" + std::string(n, 'a') + "\"}"; };
  EXPECT_EQ(failureOf([&] { SealedSpeechSynthesisInput::request(chars(4'000), "task-1"); }), kPassed);
  EXPECT_EQ(failureOf([&] { SealedSpeechSynthesisInput::request(chars(4'001), "task-1"); }), invalid);
  // In the raw string \t is a JSON escape, so the parsed voice contains a real tab character, and
  // that is what gets it refused.
  EXPECT_EQ(failureOf([&] { SealedSpeechSynthesisInput::request(R"({"text":"x","voice_id":"a\tb"})", "task-1"); }),
            invalid);
  EXPECT_EQ(failureOf([&] { SealedSpeechSynthesisInput::request(R"({"payload":null})", "task-1"); }), invalid);
  EXPECT_EQ(failureOf([&] { SealedSpeechSynthesisInput::request(R"("x")", "task:1"); }), invalid);

  testing::TempDir dir{"sealed-speech"};
  const Failure tooLarge{"SealedXPCSpeechSynthesisContractError", 3};
  const fs::path file = SealedSpeechSynthesisInput::resultFile(R"({"audio":"..."})", dir.path());
  EXPECT_EQ(file.filename().string().rfind("tv-sealed-speech-result-", 0), 0u);
  // The name is the prefix, a hyphen and a varying part, with no file extension.
  EXPECT_EQ(file.extension(), "");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Mode 0600 lets the owner read and
  // write and gives nobody else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(failureOf([&] { SealedSpeechSynthesisInput::resultFile("", dir.path()); }), tooLarge);
  // One byte over the 20,971,520 limit.
  EXPECT_EQ(failureOf([&] { SealedSpeechSynthesisInput::resultFile(std::string(20'971'521, 'x'), dir.path()); }),
            tooLarge);
  // The directory is never created, so this takes the path where a file system error is turned
  // into outputTooLarge.
  EXPECT_EQ(failureOf([&] { SealedSpeechSynthesisInput::resultFile("x", dir / "missing"); }), tooLarge);
}

class SealedSpeechSynthesisTest : public testing::SealedJobFixture {};

TEST_F(SealedSpeechSynthesisTest, ManifestRulesAndRoundTrip) {
  // The output maximum is set to exactly the neural limit, so the unedited manifest passes at the
  // boundary and a single byte more must fail.
  const Sealed s = seal("task-1", "neural_tts", R"({"text":"Hello"})", 4'194'304, [](SealedExecutionManifest& m) {
    m.output = {SealedArtifactDescriptor::kAlgorithm, 536'875'008, 4'194'304};
  });
  const auto request =
      SealedXPCNeuralTTSRequest::decode(SealedXPCNeuralTTSRequest{s.signedManifest, "mm", s.ciphertext}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  // Every check edits its own copy of the verified manifest, so a refusal comes from that edit
  // alone and the order of the checks does not matter. The size of the inline ciphertext is passed
  // along because this kind carries its input in the request.
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit, const sealed::ManifestRules& rules) {
    SealedExecutionManifest copy = m;
    edit(copy);
    return sealed::manifestFits(copy, rules, request.inputCiphertext.size());
  };
  EXPECT_TRUE(fits([](auto&) {}, SealedNeuralTTSInput::kManifest));
  // Even the model ID that the neural response reports is refused in the manifest, since this job
  // is meant to carry none.
  EXPECT_FALSE(fits([](auto& c) { c.modelID = "kokoro-82m-ane"; }, SealedNeuralTTSInput::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.output.maximumCiphertextBytes = 536'875'009; }, SealedNeuralTTSInput::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.requiredTransport = "memory_messages"; }, SealedNeuralTTSInput::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.taskID = "task.1"; }, SealedNeuralTTSInput::kManifest));
  // Changing just the workload keeps the neural output maximum of 536,875,008, far above the
  // 20,971,648 allowed for system voices. The next check lowers it as well and passes.
  EXPECT_FALSE(fits([](auto& c) { c.workloadID = "avspeech_tts"; }, SealedSpeechSynthesisInput::kManifest))
      << "output maximum over 20 MiB + 128";
  EXPECT_TRUE(fits([](auto& c) { c.workloadID = "avspeech_tts"; c.output.maximumCiphertextBytes = 20'971'648; },
                   SealedSpeechSynthesisInput::kManifest));

  // The input is decrypted in memory and handed straight to the reader, with the task ID taken
  // from the verified manifest and the model manifest from the decoded request.
  const XPCNeuralTTSRequest plain =
      SealedNeuralTTSInput::request(decrypt(m, request.inputCiphertext), m.taskID, request.signedModelManifestJSON);
  EXPECT_EQ(plain.text, "Hello");
  const fs::path wav = writeFile(dir_.path(), "RIFF....WAVE");
  EXPECT_EQ(sealFileAndOpen(m, wav, dir_.path()), "RIFF....WAVE");
  // The character count of 5 is the length of "Hello". The engine name is built from the workload,
  // and the check below fixes its exact form.
  const SealedXPCNeuralTTSResponse response{m.taskID, std::string(SealedXPCNeuralTTSResponse::kModelID), m.input, 1.0,
                                            sealed::engineID(m.workloadID, true), 5, 0.8};
  EXPECT_EQ(response.engineUsed, "neural_tts:sealed_xpc_file_v1");
  EXPECT_EQ(SealedXPCNeuralTTSResponse::fromJson(response.toJson()), response);
  const SealedXPCSpeechSynthesisResponse system{m.taskID, m.input, 1.0, "avspeech_tts:sealed_xpc_file_v1", 5};
  EXPECT_EQ(SealedXPCSpeechSynthesisResponse::fromJson(system.toJson()), system);
}

}  // namespace sealed_speech_synthesis_contract_test
}  // namespace tolvane
