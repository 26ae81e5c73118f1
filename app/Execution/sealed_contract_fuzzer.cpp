// libFuzzer over the sealed decoders: request records, inline inputs, the
// input and output bundle containers and the sealed execution manifest.
// Every failure must be one of the typed errors below; anything else (a crash,
// undefined behaviour, a foreign exception) is a finding.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/Execution/sealed_audio_processing_contract.h"
#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_finetune_contract.h"
#include "app/Execution/sealed_image_analysis_contracts.h"
#include "app/Execution/sealed_image_filter_contract.h"
#include "app/Execution/sealed_language_contracts.h"
#include "app/Execution/sealed_media_composition_contract.h"
#include "app/Execution/sealed_pdf_operations_contract.h"
#include "app/Execution/sealed_speech_synthesis_contract.h"
#include "app/Execution/sealed_tabular_training_contract.h"
#include "app/Execution/sealed_video_transcode_contracts.h"
#include "app/Execution/sealed_vision_contracts.h"
#include "app/Execution/sealed_image_generation_contract.h"
#include "app/Execution/sealed_speech_recognition_contract.h"
#include "app/Execution/sealed_whisper_contract.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/sealed_execution_manifest_contract_error.h"
#include "platform/exec/unix_milliseconds.h"

using namespace tolvane;

namespace {

template <class Body>
void expectTyped(Body&& body) {
  try {
    body();
  } catch (const contracts::ContractError&) {
  } catch (const sealed::BundleError&) {
  } catch (const json::JsonError&) {
  } catch (const SealedExecutionManifestContractError&) {
  } catch (const SealedTaskKeyEnvelopeContractError&) {
  } catch (const SealedExecutionManifestVerifier::VerifyError&) {
  }
}

// The readers take paths: their scratch lives in memory (/dev/shm) where
// there is one, so each input costs no disk work.
const std::string& scratchRoot() {
  static const std::string root = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return root;
}

const std::string& scratchPath() {
  static const std::string path = scratchRoot() + "/tolvane-sealed-fuzz-" + std::to_string(::getpid());
  return path;
}

// Made and removed around each use: libFuzzer ends without running exit handlers.
const std::string& scratchDirectory() {
  static const std::string path = scratchRoot() + "/tolvane-sealed-fuzz-dir-" + std::to_string(::getpid());
  return path;
}

// Rewrites the scratch file's first eight bytes into `magic`, so that a
// kind's reader gets past its magic and reaches its header checks.
void withMagic(std::string_view magic) {
  std::fstream file(scratchPath(), std::ios::binary | std::ios::in | std::ios::out);
  file.write(magic.data(), static_cast<std::streamsize>(magic.size()));
}

// Runs a file kind's reader with its magic, then removes whatever it made.
template <class Read>
void readAs(std::string_view magic, Read&& read) {
  withMagic(magic);
  expectTyped([&] {
    const std::filesystem::path made = read();
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  expectTyped([&] { sealed::unpackOutputBundle(bytes, "TVIGO001", 4'096); });

  {
    std::ofstream(scratchPath(), std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    expectTyped([&] {
      auto bundle = sealed::InputBundle::open(scratchPath(), {"TVWSP001", 1'024, 65'536});
      const std::uint64_t audio = sealed::byteLength(bundle.header(), "audio_bytes", 65'536);
      const std::uint64_t declared[] = {audio};
      bundle.requirePayloads(declared);
      bundle.readNext(audio);
    });
    // The kinds' own readers over the same file (the fuzzer rewrites the
    // magic into each kind's so their header checks are reached).
    expectTyped([&] { SealedImageGenerationInputBundle::payload(scratchPath(), "mlx_image", "sd-turbo"); });
    if (size >= 8) {
      ::mkdir(scratchDirectory().c_str(), 0700);
      for (std::string_view magic : {SealedWhisperBundle::kMagic, SealedParakeetASRBundle::kMagic}) {
        std::fstream file(scratchPath(), std::ios::binary | std::ios::in | std::ios::out);
        file.write(magic.data(), magic.size());
        file.close();
        expectTyped([&] {
          const auto out = magic == SealedWhisperBundle::kMagic
                               ? SealedWhisperBundle::unpack(scratchPath(), "task-1", "whisper-large-v3-turbo", "m",
                                                             scratchDirectory())
                                     .file
                               : SealedParakeetASRBundle::unpack(scratchPath(), "task-1", "parakeet-tdt-0.6b-v3", "m",
                                                                 scratchDirectory())
                                     .file;
          ::unlink(out.c_str());
        });
      }
      const std::string& dir = scratchDirectory();
      readAs(SealedAudioClassificationBundle::kMagic,
             [&] { return SealedAudioClassificationBundle::unpack(scratchPath(), "task-1", dir).file; });
      readAs(SealedAudioDSPBundle::kMagic,
             [&] { return SealedAudioDSPBundle::unpack(scratchPath(), "task-1", "audio_normalize", dir).audio; });
      readAs(SealedPDFKitOpsInputBundle::kMagic,
             [&] { return SealedPDFKitOpsInputBundle::unpack(scratchPath(), "task-1", dir).cleanup; });
      readAs(SealedAVComposeInputBundle::kMagic,
             [&] { return SealedAVComposeInputBundle::unpack(scratchPath(), "task-1", dir).cleanup; });
      readAs(SealedVisionOpticalFlowBundle::kMagic,
             [&] { return SealedVisionOpticalFlowBundle::unpack(scratchPath(), "task-1", dir).file; });
      readAs(SealedVisionTrajectoryBundle::kMagic,
             [&] { return SealedVisionTrajectoryBundle::unpack(scratchPath(), "task-1", dir).file; });
      readAs(SealedAVThumbnailBundle::kMagic,
             [&] { return SealedAVThumbnailBundle::unpack(scratchPath(), "task-1", dir).file; });
      readAs(SealedVTTranscodeInputBundle::kMagic,
             [&] { return SealedVTTranscodeInputBundle::unpack(scratchPath(), "task-1", dir).file; });
      readAs(SealedCreateMLTrainInputBundle::kMagic,
             [&] { return SealedCreateMLTrainInputBundle::unpack(scratchPath(), "task-1", dir).file; });
      readAs(SealedMLXFinetuneInputBundle::kMagic, [&] {
        SealedMLXFinetuneInputBundle::request(scratchPath(), "task-1", "model-1", "m");
        return std::filesystem::path();
      });
      // The checked output packers, with the input as the result document.
      withMagic("%PDF-1.7");
      const std::filesystem::path produced = scratchPath();
      const std::filesystem::path out = dir + "/out";
      expectTyped([&] { SealedAVComposeOutputBundle::pack(bytes, produced, out); });
      expectTyped([&] { SealedVTTranscodeOutputBundle::pack(bytes, produced, out); });
      expectTyped([&] { SealedMLXFinetuneOutputBundle::pack(bytes, produced, out); });
      expectTyped([&] { SealedCreateMLTrainOutputBundle::pack(bytes, produced, out); });
      expectTyped([&] { SealedPDFKitOpsOutputBundle::pack(bytes, std::nullopt, {&produced, 1}, out); });
      expectTyped([&] { SealedPDFKitOpsOutputBundle::pack(bytes, bytes, {}, out); });
      ::unlink(out.c_str());
      ::rmdir(dir.c_str());
    }
    // Removed after every run: libFuzzer ends without running exit handlers.
    ::unlink(scratchPath().c_str());
  }

  expectTyped([&] {
    SealedExecutionManifest manifest = SealedExecutionManifest::fromJson(json::parse(bytes));
    manifest.validate();
  });
  expectTyped([&] {
    Envelope::NonceCache cache;
    const exec::WallTime now = exec::wallTimeFromUnixMilliseconds(1.8e12);
    SealedExecutionManifestVerifier::verify(crypto::asBytes(bytes), now, cache);
  });

  expectTyped([&] { SealedXPCMLXLLMRequest::decode(bytes); });
  expectTyped([&] { SealedXPCCPUBenchRequest::decode(bytes); });
  expectTyped([&] { SealedMLXLLMInput::payloadJSON(bytes, "model-1"); });
  expectTyped([&] { SealedCPUBenchInput::validate(bytes); });
  expectTyped([&] { SealedEmbeddingInput::values(bytes); });
  expectTyped([&] { SealedRerankInput::request(bytes, "task-1"); });
  expectTyped([&] { SealedXPCMLXVLMRequest::decode(bytes); });
  expectTyped([&] { SealedXPCNeuralTTSRequest::decode(bytes); });
  expectTyped([&] { SealedXPCPDFKitOpsRequest::decode(bytes); });
  expectTyped([&] { SealedNaturalLanguageInput::texts(bytes); });
  expectTyped([&] { SealedTranslationInput::request(bytes, "task-1"); });
  expectTyped([&] { SealedNeuralTTSInput::request(bytes, "task-1", "m"); });
  expectTyped([&] { SealedSpeechSynthesisInput::request(bytes, "task-1"); });
  expectTyped([&] { SealedMLXVLMInput::request(bytes, "task-1", "model-1", "m"); });
  expectTyped([&] { SealedModelVisionInput::coreMLVisionRequest(bytes, "task-1", "model-1", "m"); });
  expectTyped([&] { SealedModelVisionInput::depthRequest(bytes, "task-1", "depth-anything-v2-small", "m"); });
  expectTyped([&] { SealedImageFilterInput::decode(bytes, "task-1"); });
  expectTyped([&] { SealedHEICBundle::decode(bytes); });
  expectTyped([&] {
    SealedExecutionManifest manifest;
    manifest.taskID = "task-1";
    manifest.workloadID = "vision_face";
    SealedVisionAnalysisInput::request(bytes, manifest);
  });
  return 0;
}
