// executeNeuralTTS:reply: and executeSealedNeuralTTS:reply: through the real
// service binary, installed with a small lexicon: a tiny Kokoro checkpoint
// with a raw voice pack under the neural-engine pin, spoken into a WAV file
// handed back as the reply's file (plain) or encrypted to the task key
// (sealed). The WAV's length must equal what the same network predicts in
// this process from the same files.
#include "compute-service/Handlers/neural_tts_handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/kokoro_model_pins.h"
#include "app/Execution/sealed_speech_synthesis_contract.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "compute-service/Handlers/handler_reply_test_support.h"
#include "compute-service/spawned_service_test_support.h"
#include "packages/voxmere/kokoro_model_test_support.h"
#include "packages/voxmere/lexora/lexicon_test_support.h"
#include "packages/voxmere/local_speech.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The text is 25 ASCII bytes, so its size() is also its character count, which both tests compare
// with the reply. The service and referenceSamples must speak this same text, or the expected WAV
// length would not hold.
constexpr char kText[] = "Hello world. Hello world.";

// Reads four bytes from `at`, lowest first; the caller makes sure that at + 4 stays inside the
// string. Bytes C0 5D 00 00 give 0xC0 + 0x5D00 = 24000. The cast to unsigned char comes first
// because a signed char of C0 would widen to 0xFFFFFFC0 and spoil the upper bytes.
std::uint32_t littleEndian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

class NeuralTTSHandlerTest : public ::testing::Test {
 protected:
  // The order matters: the voice is written and the voices directory dropped before the copy, so
  // both model directories hold the same files. The copy is made before the store gets the model,
  // which keeps the reference independent of what the store does with it.
  void SetUp() override {
    voxmere::testing::writeModelDirectory(dir_ / "model", voxmere::testing::tinyConfig());
    voxmere::testing::writeRawVoice(dir_ / "model", "af_heart");
    fs::remove_all(dir_ / "model" / "voices");  // the neural build ships raw packs only
    fs::copy(dir_ / "model", dir_ / "reference-model", fs::copy_options::recursive);
    json::Json entry = store_.addSnapshot(dir_ / "model", "CoreMLSpeech", "kokoro-82m-ane", "neural_tts");
    // The entry takes its repo and revision from the pin in the code, and this must happen before
    // the manifest is built below, since the manifest is made from the entry.
    entry["supply"]["repo"] = kokoroANEPin().repo;
    entry["supply"]["revision"] = kokoroANEPin().revision;
    manifest_ = store_.manifest(json::Json::array({entry}));
  }

  // Only the voice varies between tests. Speed 1.0 matches the 1.0f of referenceSamples; another
  // speed here would make the two lengths incomparable.
  XPCNeuralTTSRequest request(const std::string& voiceID = "af_heart") const {
    XPCNeuralTTSRequest r;
    r.taskID = "neural-task-1";
    r.signedManifestJSON = manifest_;
    r.text = kText;
    r.voiceID = voiceID;
    r.speed = 1.0;
    return r;
  }

  xpc::Message call(xpc::Connection& connection, const std::string& method, xpc::Message m) const {
    return testing::awaitReply(connection, method, std::move(m), std::chrono::seconds(240));
  }

  // Each call adds an activator with its own socket, so one test can have several service
  // processes. The activators stay in the fixture until the test ends instead of dying when this
  // function returns.
  std::shared_ptr<xpc::Connection> open(const std::string& socket) {
    activators_.push_back(std::make_unique<xpc::ServiceActivator>(dir_ / socket, installed_.executable()));
    return testing::openComputeService(*activators_.back(), installed_.executable().string());
  }

  // The samples the same network gives the text here.
  std::size_t referenceSamples() const {
    // The expected length is computed, not written down: the same lexicon, raw voice file, text
    // and speed go through LocalSpeech in the test process. The model is loaded anew on each call,
    // from the reference copy and not from the store's directory.
    voxmere::testing::useOneComputeThread();
    voxmere::LocalSpeech::Options options;
    options.lexiconBundle = voxmere::lexora::ResourceBundle(lexicon_.dir());
    options.rawVoiceFile = dir_ / "reference-model" / "ANE" / "af_heart.bin";
    const voxmere::LocalSpeech speech(dir_ / "reference-model", options);
    return speech.synthesize(kText, 1.0f).size();
  }

  // A 24 kHz mono 16-bit PCM WAV of `samples` samples.
  static void expectWav(const std::string& wav, std::size_t samples) {
    // The header takes 44 bytes and each 16-bit sample two, so 100 samples make 244 bytes. This is
    // an ASSERT because the reads below use fixed offsets within the header and need those bytes
    // to exist.
    ASSERT_EQ(wav.size(), 44 + 2 * samples);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(littleEndian(wav, 24), 24'000u);
    // The channel count is a 16-bit field at offset 22, but four bytes are read, so the upper half
    // holds the low half of the sample rate at 24. The mask drops it: 0x5DC00001 & 0xffff is 1.
    EXPECT_EQ(littleEndian(wav, 22) & 0xffff, 1u);
    // The bits per sample at offset 34 are also 16 bits wide; the two bytes masked off belong to
    // the id of the chunk that follows.
    EXPECT_EQ(littleEndian(wav, 34) & 0xffff, 16u);
    // The data chunk's size counts bytes, not samples, hence the factor of two.
    EXPECT_EQ(littleEndian(wav, 40), 2 * samples);
  }

  // Declaration order is construction order here: dir_ refers into store_, and installed_ needs
  // lexicon_.dir(). Destruction runs the other way, so the activators go before the installed
  // service and the directories they use.
  testing::SpawnedServiceStore store_{"neural-tts-service", "router-test-neural-tts"};
  const testing::TempDir& dir_ = store_.dir();
  voxmere::lexora::testing::LexiconFixture lexicon_;
  // The process id in the directory name keeps test processes running at the same time from
  // installing over each other.
  testing::InstalledSpeechService installed_{
      fs::path(SPEECH_TEST_WORK_DIR) / ("installed-neural-" + std::to_string(::getpid())), COMPUTE_SERVICE_PATH,
      lexicon_.dir()};
  std::vector<std::unique_ptr<xpc::ServiceActivator>> activators_;
  std::string manifest_;
};

TEST_F(NeuralTTSHandlerTest, SpeaksTheTextIntoTheReplysFile) {
  auto connection = open("cs.sock");
  xpc::Message answer = call(*connection, "executeNeuralTTS:reply:", testing::requestMessage(request().encode()));
  ASSERT_EQ(answer.blobs.size(), 1u);
  const auto response = testing::replyRecord<XPCNeuralTTSResponse>(answer);
  EXPECT_NO_THROW(response.validate());
  EXPECT_EQ(response.taskID, "neural-task-1");
  EXPECT_EQ(response.voiceID, "af_heart");
  EXPECT_EQ(response.characters, static_cast<std::int64_t>(std::string(kText).size()));
  ASSERT_EQ(answer.fds.size(), 1u);
  // The buffer is sized by what the reply claims, so a file shorter than outputBytes fails the
  // pread comparison below. pread from offset 0 works wherever the descriptor's own position was
  // left.
  std::string wav(static_cast<std::size_t>(response.outputBytes), '\0');
  ASSERT_EQ(::pread(answer.fds[0].get(), wav.data(), wav.size(), 0), static_cast<ssize_t>(wav.size()));
  const std::size_t samples = referenceSamples();
  expectWav(wav, samples);
  // Seconds follow from the sample count at 24 kHz: 12,000 samples would be 0.5 s.
  EXPECT_DOUBLE_EQ(response.outputSeconds, static_cast<double>(samples) / 24'000);
}

// SetUp writes af_heart alone, so am_adam is a voice that the signed snapshot does not list. The
// refusal is expected as the speech contract's own invalidManifest, checked by code and by domain.
TEST_F(NeuralTTSHandlerTest, AVoiceTheSnapshotLacksIsRefused) {
  auto connection = open("cs.sock");
  std::string domain;
  EXPECT_EQ(testing::computeServiceErrorCode(*connection, "executeNeuralTTS:reply:", request("am_adam").encode(),
                                             &domain),
            static_cast<int>(XPCNeuralTTSContractError::invalidManifest));
  EXPECT_EQ(domain, std::string(errorDomain(XPCNeuralTTSContractError{})));
}

// The sealed road: the request decrypted in the service, the WAV encrypted to
// the task key; the test opens it with that key.
TEST_F(NeuralTTSHandlerTest, SealedSpeechOpensToTheSameWav) {
  auto connection = open("cs.sock");
  // The sealer is obtained over the first connection but used for jobs in later processes, so the
  // test also shows that sealing for the service does not depend on one process staying alive.
  const testing::TestSealer sealer = testing::executorSealer(*connection, store_.signer(), std::chrono::seconds(240));
  const std::string plaintext = json::dump(json::Json{{"text", kText}, {"voice_id", "af_heart"}});
  // One random 32-byte key serves the whole task: it encrypts the input, goes into the manifest,
  // and later opens the reply's file.
  const auto dek = crypto::randomBytes(32);
  const std::string taskID = "sealed-neural-1";
  const auto input = sealer.encryptInput(crypto::asBytes(plaintext), dek, taskID, 4'194'304);
  auto manifest = sealer.manifest(taskID, "neural_tts", dek, input.descriptor, testing::EnvelopeSigner::nowMs());
  // The output descriptor has to be set before the manifest is signed, because the signature is
  // made over the JSON produced from it.
  manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 536'875'008, 4'194'304};
  SealedXPCNeuralTTSRequest request;
  // Two signed documents travel together: this one describes the sealed task, and the next line
  // adds the model manifest that SetUp built.
  request.signedManifestJSON = sealer.sign(manifest.toJson());
  request.signedModelManifestJSON = manifest_;
  request.inputCiphertext = std::string(input.bytes.begin(), input.bytes.end());

  // A fresh process for the job; the first retires after its reply.
  auto jobConnection = open("cs-job.sock");
  const xpc::Message answer = call(*jobConnection, "executeSealedNeuralTTS:reply:",
                                   testing::requestMessage(contracts::encodeJson(request.toJson())));
  ASSERT_EQ(answer.blobs.size(), 1u);
  const auto response = testing::replyRecord<SealedXPCNeuralTTSResponse>(answer);
  EXPECT_EQ(response.taskID, taskID);
  EXPECT_EQ(response.modelID, "kokoro-82m-ane");
  EXPECT_EQ(response.engineUsed, "neural_tts:sealed_xpc_file_v1");
  EXPECT_EQ(response.characterCount, static_cast<std::int64_t>(std::string(kText).size()));
  std::string opened;
  // An ASSERT inside the helper would leave only the helper; this wrapper ends the test too, so
  // `opened` is not examined after a failed decryption.
  ASSERT_NO_FATAL_FAILURE(
      testing::openSealedReplyFile(answer, sealer, response.outputDescriptor, dek, taskID, manifest.attempt, opened));
  const std::size_t samples = referenceSamples();
  expectWav(opened, samples);
  EXPECT_DOUBLE_EQ(response.outputSeconds, static_cast<double>(samples) / 24'000);

  // A sealed manifest that names a model, even this one, is refused (by the
  // manifest's own check: speech is not a model workload of the manifest).
  const auto second = sealer.encryptInput(crypto::asBytes(plaintext), dek, "sealed-neural-2", 4'194'304);
  // The second request has its own task id, input and manifest, so the named model is what sets it
  // apart from the accepted one, not a manifest used twice.
  auto named = sealer.manifest("sealed-neural-2", "neural_tts", dek, second.descriptor, testing::EnvelopeSigner::nowMs());
  named.output = manifest.output;
  // The model id is set before signing, so the signature matches and the refusal has to come from
  // the manifest's content.
  named.modelID = "kokoro-82m-ane";
  request.signedManifestJSON = sealer.sign(named.toJson());
  // The ciphertext must be replaced together with the manifest, whose input descriptor was made
  // for the second encryption.
  request.inputCiphertext = std::string(second.bytes.begin(), second.bytes.end());
  auto refusedConnection = open("cs-refused.sock");
  std::string domain;
  // The returned code is left unused; the domain alone tells which check refused the request.
  testing::computeServiceErrorCode(*refusedConnection, "executeSealedNeuralTTS:reply:",
                                   contracts::encodeJson(request.toJson()), &domain);
  EXPECT_EQ(domain, "TolvaneComputeService.SealedExecutionManifestContractError");
}

}  // namespace
}  // namespace tolvane
