// The Whisper job methods through the real service binary: the media job
// family module opened on the first Whisper job, the audio handed over as a
// file descriptor, the tiny generated snapshot verified and copied, and the
// transcript equal to the engine's own in this process.
#include "compute-service/Handlers/whisper_handlers.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_whisper_contract.h"
#include "app/Execution/whisper_contract.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "compute-service/Whisper/whisper_worker_support.h"
#include "compute-service/Handlers/handler_reply_test_support.h"
#include "compute-service/spawned_service_test_support.h"
#include "packages/whisper/whisper_audio.h"
#include "packages/whisper/whisper_engine.h"
#include "packages/whisper/whisper_test_audio.h"
#include "packages/whisper/whisper_test_model.h"
#include "platform/crypto/random.h"
#include "platform/exec/clock.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Prepares a signed model store, two audio files and a separate copy of the model. Tests send a
// file to the spawned service and compare its answer with reference(), which runs the engine here
// on that copy.
class WhisperHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    whisper::setComputeThreads(1);
    whisper::test_model::writeTinyWhisper(dir_ / "model");
    // Copied before the store is given the model folder, so the reference engine does not depend
    // on anything the store does with it.
    fs::copy(dir_ / "model", dir_ / "reference-model", fs::copy_options::recursive);
    entry_ = store_.addSnapshot(dir_ / "model", "MLXWhisper", "whisper-large-v3-turbo", "whisper_ane");
    const json::Json& supply = entry_["supply"];
    // Joins repo and revision as "repo|revision". The values exist only once the snapshot has been
    // added, hence the optional, and the variable must be set before a test starts the service,
    // which inherits it.
    pin_.emplace("TOLVANE_TEST_WHISPER_PIN",
                 supply["repo"].get<std::string>() + "|" + supply["revision"].get<std::string>());
    // The same snapshot is listed a second time under the subtitle workload, so one signed
    // manifest serves both methods.
    json::Json subtitleEntry = entry_;
    subtitleEntry["workload_id"] = "whisper_subtitle";
    manifest_ = store_.manifest(json::Json::array({entry_, subtitleEntry}));
    // The two files differ in container, sample rate and channel count, so decoding has to convert
    // both: 7 seconds of stereo at 44,100 Hz here, 5 seconds of mono at 48,000 Hz below.
    whisper::test_audio::writeAudioFile(dir_ / "speech.wav", "wav", 44'100, 2,
                                        whisper::test_audio::tone(7.0, 44'100, 2, 330.0, 0.4f));
    whisper::test_audio::writeAudioFile(dir_ / "speech.m4a", "mp4", 48'000, 1,
                                        whisper::test_audio::tone(5.0, 48'000, 1, 330.0, 0.4f));
  }

  // A transcription of a WAV file for `taskID` on the pinned model.
  XPCWhisperRequest transcription(std::string taskID) const {
    XPCWhisperRequest request;
    request.taskID = std::move(taskID);
    request.modelID = "whisper-large-v3-turbo";
    request.signedManifestJSON = manifest_;
    request.fileExtension = "wav";
    return request;
  }

  xpc::Message message(const std::string& json, const fs::path& file) const {
    return testing::fileRequestMessage(json, file);
  }

  // Waits up to 240 seconds, which has to cover process start, model verification and the
  // transcription. A refusal comes out as an xpc::IpcError.
  xpc::Message call(xpc::Connection& connection, const std::string& method, xpc::Message m) const {
    return testing::awaitReply(connection, method, std::move(m), std::chrono::seconds(240));
  }

  // The engine's own transcript of the same file for the same task.
  whisper::WhisperTranscript reference(const std::string& taskID, const fs::path& file) const {
    const auto engine = whisper::WhisperEngine::load(dir_ / "reference-model");
    const std::vector<float> samples = whisper::loadMono16k(file, {}, *exec::systemClock());
    return engine->transcribe(samples, whisper::WhisperWorkerSupport::seed(taskID));
  }

  // Must be declared before dir_, which is a reference to the folder it owns.
  testing::SpawnedServiceStore store_{"whisper-service", "router-test-whisper"};
  const testing::TempDir& dir_ = store_.dir();
  json::Json entry_;
  std::optional<files::testing::ScopedEnv> pin_;
  std::string manifest_;
};

// Checks a transcription and then a subtitle job against the engine's own output, each in its own
// service process and with its own input format.
TEST_F(WhisperHandlerTest, TranscribesAndSubtitlesTheHandedOverFile) {
  const XPCWhisperRequest request = transcription("whisper-task-1");
  xpc::ServiceActivator activator(dir_ / "cs.sock", COMPUTE_SERVICE_PATH);
  auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
  const xpc::Message answer = call(*connection, "executeWhisper:input:reply:", message(request.encode(), dir_ / "speech.wav"));
  ASSERT_EQ(answer.blobs.size(), 1u);
  const auto response = testing::replyRecord<XPCWhisperResponse>(answer);
  EXPECT_NO_THROW(response.validate());
  EXPECT_EQ(response.taskID, "whisper-task-1");
  // The tone lasts 7.0 seconds; the tolerance leaves room for a small difference after resampling.
  EXPECT_NEAR(response.audioSeconds, 7.0, 0.01);
  const json::Json document = json::parse(response.inlineResultJSON);
  const whisper::WhisperTranscript expected = reference("whisper-task-1", dir_ / "speech.wav");
  EXPECT_EQ(document["text"].get<std::string>(), expected.text);
  EXPECT_EQ(document["language"].get<std::string>(), expected.language);
  // Stops the test on a different count, since the loop below indexes the document by the expected
  // segments.
  ASSERT_EQ(document["segments"].size(), expected.segments.size());
  for (std::size_t i = 0; i < expected.segments.size(); ++i) {
    EXPECT_EQ(document["segments"][i]["text"].get<std::string>(), expected.segments[i].text);
    // Start times must survive the trip through JSON without rounding, so they are compared as
    // doubles and not with a tolerance.
    EXPECT_DOUBLE_EQ(document["segments"][i]["start_seconds"].get<double>(), expected.segments[i].start);
  }

  // A second process: the first may still be ending its claim.
  xpc::ServiceActivator secondActivator(dir_ / "cs2.sock", COMPUTE_SERVICE_PATH);
  auto secondConnection = testing::openComputeService(secondActivator, COMPUTE_SERVICE_PATH);
  XPCWhisperSubtitleRequest subtitles;
  subtitles.taskID = "whisper-task-2";
  subtitles.modelID = "whisper-large-v3-turbo";
  subtitles.signedManifestJSON = manifest_;
  // Has to match the file sent below, since the private copy gets its extension from the request.
  subtitles.fileExtension = "m4a";
  subtitles.format = "srt";
  const xpc::Message second =
      call(*secondConnection, "executeWhisperSubtitle:input:reply:", message(subtitles.encode(), dir_ / "speech.m4a"));
  ASSERT_EQ(second.blobs.size(), 1u);
  const auto subtitleResponse =
      XPCWhisperSubtitleResponse::fromJson(json::parse(std::string(second.blobs[0].begin(), second.blobs[0].end())));
  const json::Json result = json::parse(subtitleResponse.inlineResultJSON);
  EXPECT_EQ(result["object"], "subtitle.result");
  EXPECT_EQ(result["format"], "srt");
  // Uses the second task's identifier, because the seed comes from it.
  const whisper::WhisperTranscript expectedCues = reference("whisper-task-2", dir_ / "speech.m4a");
  // Text without segments counts as a single cue. Three segments give 3, no segments but some text
  // give 1, and neither gives 0.
  EXPECT_EQ(result["cue_count"].get<std::size_t>(),
            expectedCues.segments.empty() && !expectedCues.text.empty() ? 1 : expectedCues.segments.size());
}

// The sealed road: the audio bundle decrypted and unpacked in the service,
// the document sealed to the task key; the test opens it with that key.
TEST_F(WhisperHandlerTest, SealedTranscriptionOpensToTheReferenceTranscript) {
  xpc::ServiceActivator activator(dir_ / "cs.sock", COMPUTE_SERVICE_PATH);
  auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
  // The executor's key is fetched over this first connection, so the sealer encrypts to the
  // service's real key rather than to one made in the test.
  const testing::TestSealer sealer = testing::executorSealer(*connection, store_.signer(), std::chrono::seconds(240));

  std::ifstream in(dir_ / "speech.wav", std::ios::binary);
  const std::string audio{std::istreambuf_iterator<char>(in), {}};
  // audioBytes is taken from the text that is packed below, so the header and the payload agree on
  // the length.
  const sealed::AudioHeader header{.audioBytes = audio.size(), .modelID = "whisper-large-v3-turbo", .fileExtension = "wav"};
  const std::string_view payloads[] = {audio};
  // Header and audio are packed into one bundle before encryption, so the model name and the
  // extension are hidden along with the sound.
  const std::string bundle = sealed::packInputBundle(SealedWhisperBundle::kMagic, sealedWhisperHeader(header, false), payloads);
  const auto dek = crypto::randomBytes(32);
  const std::string taskID = "sealed-whisper-1";
  const auto input = sealer.encryptInput(crypto::asBytes(bundle), dek, taskID, 4'194'304);
  auto manifest = sealer.manifest(taskID, "whisper_ane", dek, input.descriptor, testing::EnvelopeSigner::nowMs());
  // Set before the manifest is signed below. The model is the same one the bundle's header names,
  // and the service passes the manifest's value on when it unpacks the bundle.
  manifest.modelID = "whisper-large-v3-turbo";
  manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 4'194'320, 4'194'304};
  const fs::path ciphertext = dir_ / "input.sealed";
  std::ofstream(ciphertext, std::ios::binary).write(reinterpret_cast<const char*>(input.bytes.data()),
                                                    static_cast<std::streamsize>(input.bytes.size()));
  SealedXPCWhisperRequest request;
  request.signedManifestJSON = sealer.sign(manifest.toJson());
  // The store's own signed manifest, from which the service finds and verifies the model.
  request.signedModelManifestJSON = manifest_;

  // A fresh process for the job (the executor key is the same one: it is kept
  // in the service's state folder); the first retires after its reply.
  xpc::ServiceActivator jobActivator(dir_ / "cs-job.sock", COMPUTE_SERVICE_PATH);
  auto jobConnection = testing::openComputeService(jobActivator, COMPUTE_SERVICE_PATH);
  const xpc::Message answer =
      call(*jobConnection, "executeSealedWhisper:ciphertext:reply:", message(request.encode(), ciphertext));
  const auto response = testing::replyRecord<SealedXPCWhisperResponse>(answer);
  EXPECT_EQ(response.taskID, taskID);
  EXPECT_EQ(response.modelID, "whisper-large-v3-turbo");
  // The part before the colon is the workload of the manifest.
  EXPECT_EQ(response.engineUsed, "whisper_ane:sealed_xpc_file_v1");
  std::string opened;
  // The helper uses fatal assertions, which leave only the helper itself; the wrapper stops the
  // test too, so `opened` is not parsed when decryption failed.
  ASSERT_NO_FATAL_FAILURE(
      testing::openSealedReplyFile(answer, sealer, response.outputDescriptor, dek, taskID, manifest.attempt, opened));
  const json::Json document = json::parse(opened);
  EXPECT_EQ(document["object"], "transcription.result");
  // The reference hears the original WAV file, so equal text shows that packing, encryption and
  // unpacking left the audio intact.
  EXPECT_EQ(document["text"].get<std::string>(), reference(taskID, dir_ / "speech.wav").text);
}

// Sends a file that is no audio under a valid extension. The request is accepted and the failure
// comes from the decoder, whose domain and code must reach the caller unchanged.
TEST_F(WhisperHandlerTest, BadAudioIsRefusedWithTheDecodersError) {
  // 5,000 letters have no RIFF header, so they cannot be read as a WAV file.
  std::ofstream(dir_ / "noise.wav") << std::string(5'000, 'x');
  const XPCWhisperRequest request = transcription("whisper-task-3");
  xpc::ServiceActivator activator(dir_ / "cs.sock", COMPUTE_SERVICE_PATH);
  auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
  try {
    call(*connection, "executeWhisper:input:reply:", message(request.encode(), dir_ / "noise.wav"));
    // Reached only if the service answers; without it a successful reply would let the test pass.
    ADD_FAILURE() << "answered";
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.domain(), "MLXWhisperAudio.AudioError");
    EXPECT_EQ(error.code(), static_cast<int>(whisper::WhisperAudioError::Kind::unreadable));
  }
  // Nothing of the job is left in the service's scratch.
  std::size_t leftovers = 0;
  // Walks the whole test folder, subfolders included, because the spawned service keeps its files
  // below it.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    // Both conditions are needed: tv-whisper-1 would count, while the store's own whisper files,
    // which do not begin with tv-, do not.
    if (name.find("whisper") != std::string::npos && name.find("tv-") == 0) ++leftovers;
  }
  EXPECT_EQ(leftovers, 0u);
}

}  // namespace
}  // namespace tolvane
