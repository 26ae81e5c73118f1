// The audio job methods through the real service binary: the "audio" job
// family module opened on the first job, the audio handed over as a file
// descriptor and copied under its cap, the processed file handed back and the
// worker's directory gone after the reply, and the sealed manifest rules.
#include "compute-service/Handlers/audio_handlers.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/Execution/audio_processing_contract.h"
#include "app/Execution/sealed_audio_processing_contract.h"
#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_speech_recognition_contract.h"
#include "app/Execution/speech_transcribe_contract.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "compute-service/Audio/audio_test_support.h"
#include "compute-service/Handlers/handler_reply_test_support.h"
#include "compute-service/spawned_service_test_support.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
namespace audiotest = audio::testing;

// Each refusal is checked against a newly started service process, so one case cannot affect the
// next. All processes work below the same temporary directory, which is where leftovers looks for
// forgotten files.
class AudioHandlerTest : public ::testing::Test {
 protected:
  xpc::Message message(const std::string& json, const fs::path& file) const {
    return testing::fileRequestMessage(json, file);
  }
  xpc::Message call(xpc::Connection& connection, const std::string& method, xpc::Message m) const {
    return testing::awaitReply(connection, method, std::move(m));
  }
  // The activator is kept in the fixture because it must outlast the connection made from it. Its
  // index gives each one a socket of its own: cs-0.sock, cs-1.sock and so on.
  std::shared_ptr<xpc::Connection> fresh() {
    activators_.push_back(std::make_unique<xpc::ServiceActivator>(dir_ / ("cs-" + std::to_string(activators_.size()) + ".sock"),
                                                                  COMPUTE_SERVICE_PATH));
    return testing::openComputeService(*activators_.back(), COMPUTE_SERVICE_PATH);
  }
  // The error a fresh service process answers: (domain, code), or none for an answer.
  std::optional<std::pair<std::string, int>> refusal(const std::string& method, const std::string& request,
                                                     const fs::path& file) {
    // Only an IpcError counts as a refusal; another exception leaves the function and fails the
    // test.
    auto connection = fresh();
    try {
      call(*connection, method, message(request, file));
    } catch (const xpc::IpcError& error) {
      return std::pair(std::string(error.domain()), error.code());
    }
    return std::nullopt;
  }
  // A sparse file reports its full size without occupying the disk blocks, which keeps inputs of
  // half a gigabyte cheap.
  fs::path sparse(const std::string& name, std::uintmax_t bytes) const { return testing::sparseFile(dir_ / name, bytes); }
  std::size_t leftovers() const {
    return testing::filesNamedLike(dir_.path(), {"tv-xpc-audio", "tv-sealed-audio", "tv-sealed-speech"});
  }
  // The sealer is set up through one service process, while the cases later send their jobs to
  // others.
  testing::TestSealer sealer() {
    auto connection = fresh();
    return testing::executorSealer(*connection, store_.signer());
  }

  // The order matters: dir_ refers into store_ and so comes after it, and the activators, declared
  // last, are destroyed first, while the directory still exists.
  testing::SpawnedServiceStore store_{"audio-service", "router-test-audio"};
  const testing::TempDir& dir_ = store_.dir();
  std::vector<std::unique_ptr<xpc::ServiceActivator>> activators_;
};

TEST_F(AudioHandlerTest, TheProcessedFileComesBackAndNothingStays) {
  audiotest::writeWav(dir_ / "tone.wav", audiotest::sine(2.0, 44'100, 440, -30), 44'100);
  auto connection = fresh();
  // The tone is generated at -30 and the request asks for -20, so an unchanged copy of the input
  // would miss the tolerance of 0.5 checked below.
  xpc::Message answer = call(*connection, "executeAudioNormalize:input:reply:",
                             message(XPCAudioNormalizeRequest{"normalize-1", -20, -1}.encode(), dir_ / "tone.wav"));
  ASSERT_EQ(answer.blobs.size(), 1u);
  ASSERT_EQ(answer.fds.size(), 1u);
  const auto response = testing::replyRecord<XPCAudioDSPResponse>(answer);
  EXPECT_NO_THROW(response.validate());
  EXPECT_EQ(response.taskID, "normalize-1");
  std::string bytes(static_cast<std::size_t>(response.outputBytes), '\0');
  // Reads from offset 0 whatever the descriptor's position is, and demands every byte the response
  // claims; a shorter file fails here.
  ASSERT_EQ(::pread(answer.fds[0].get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  std::ofstream(dir_ / "out.m4a", std::ios::binary) << bytes;
  EXPECT_NEAR(audiotest::loudnessByFFmpeg(dir_ / "out.m4a"), -20.0, 0.5);
  // The test drops its own hold on the file and the connection before it looks for leftovers.
  answer.fds.clear();
  connection.reset();
  // The service cleans up in its own process after the reply, so the test polls for up to 100 · 50
  // ms = 5 s instead of checking once.
  for (int i = 0; i < 100 && leftovers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(leftovers(), 0u) << "the input copy and the worker's directory are gone after the reply";
}

TEST_F(AudioHandlerTest, InputsOverTheCapAreRefusedBeforeTheCopy) {
  struct Case {
    const char* method;
    std::string request;
    std::uintmax_t bytes;
    std::pair<std::string, int> expected;
  };
  // The large files are one byte over their cap, 512 MiB for processing and 500 MiB for speech.
  // The expected code differs between the two contracts: 2 for audio processing, 4 for
  // transcription.
  const Case cases[] = {
      {"executeAudioNormalize:input:reply:", XPCAudioNormalizeRequest{"n", -16, -1}.encode(), 536'870'913,
       {"XPCAudioDSPContractError", 2}},
      {"executeAudioDenoise:input:reply:", XPCAudioDenoiseRequest{"d", 1}.encode(), 536'870'913,
       {"XPCAudioDSPContractError", 2}},
      {"executeSpeechTranscribe:input:reply:", XPCSpeechTranscribeRequest{"s", "en-US", "wav"}.encode(), 524'288'001,
       {"XPCSpeechTranscribeContractError", 4}},
      // An empty file is refused as too large as well (the copy takes 1 byte and up).
      {"executeAudioDenoise:input:reply:", XPCAudioDenoiseRequest{"d", 1}.encode(), 0, {"XPCAudioDSPContractError", 2}},
  };
  for (const Case& c : cases) {
    const fs::path file = sparse("big-" + std::to_string(c.bytes), c.bytes);
    EXPECT_EQ(refusal(c.method, c.request, file), c.expected) << c.method << " " << c.bytes;
    // Removed at once because the first two cases have the same size and therefore the same file
    // name.
    fs::remove(file);
  }
}

TEST_F(AudioHandlerTest, SealedManifestsOutsideTheRulesAreRefused) {
  const testing::TestSealer sealer = this->sealer();
  const auto dek = crypto::randomBytes(32);
  // 64 letters that form no valid bundle. The cases that break a manifest rule are refused with
  // code 1, and the two that keep the rules get as far as the bundle and end with code 2.
  const std::string bundle(64, 'x');
  struct Case {
    const char* method;
    const char* workload;
    std::int64_t outputMaximum;
    std::pair<std::string, int> expected;
  };
  // Workload and output maximum are varied one at a time. For audio processing 536'875'008 passes,
  // which is 512 MiB + 4096, and one more is refused; for speech the limit is 4'194'432, which is
  // 4 MiB + 128.
  const Case cases[] = {
      {"executeSealedAudioDSP:ciphertext:reply:", "audio_classify", 536'875'008, {"SealedXPCAudioDSPContractError", 1}},
      {"executeSealedAudioDSP:ciphertext:reply:", "audio_normalize", 536'875'009, {"SealedXPCAudioDSPContractError", 1}},
      {"executeSealedSpeechTranscribe:ciphertext:reply:", "whisper_ane", 4'194'432, {"SealedXPCSpeechTranscribeError", 1}},
      {"executeSealedSpeechTranscribe:ciphertext:reply:", "speech_transcribe", 4'194'433,
       {"SealedXPCSpeechTranscribeError", 1}},
      // Within the rules, a bundle that is not one: invalidInput.
      {"executeSealedSpeechTranscribe:ciphertext:reply:", "speech_transcribe", 4'194'432,
       {"SealedXPCSpeechTranscribeError", 2}},
      {"executeSealedAudioDSP:ciphertext:reply:", "accelerate_denoise", 536'875'008, {"SealedXPCAudioDSPContractError", 2}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string taskID = "sealed-audio-" + std::to_string(++n);
    // The input is properly encrypted for its own task, so a refusal comes from the rule under
    // test and not from a broken ciphertext.
    const auto input = sealer.encryptInput(crypto::asBytes(bundle), dek, taskID, 4'194'304);
    auto manifest = sealer.manifest(taskID, c.workload, dek, input.descriptor, testing::EnvelopeSigner::nowMs());
    // Set before the manifest is signed below; a change after signing would no longer match the
    // signature.
    manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, c.outputMaximum, 4'194'304};
    const fs::path ciphertext = dir_ / (taskID + ".sealed");
    std::ofstream(ciphertext, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.bytes.data()), static_cast<std::streamsize>(input.bytes.size()));
    // The same request type is sent to the speech method too, since the signed manifest is the
    // only field the test fills in.
    SealedXPCAudioDSPRequest request;
    request.signedManifestJSON = sealer.sign(manifest.toJson());
    EXPECT_EQ(refusal(c.method, request.encode(), ciphertext), c.expected) << c.method << " " << c.workload;
  }
  // Refused jobs, including those that failed on the bundle itself, must leave no files behind
  // either.
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace tolvane
