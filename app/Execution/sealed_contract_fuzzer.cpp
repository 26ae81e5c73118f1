// libFuzzer over the sealed decoders: request records, inline inputs, the
// input and output bundle containers and the sealed execution manifest. The
// input's first byte picks the decoder, the rest is its input.
// Every failure must be one of the typed errors below; anything else (a crash,
// undefined behaviour, a foreign exception) is a finding.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <string_view>

#include "app/Execution/sealed_audio_processing_contract.h"
#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_fuzz_table.h"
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

// The readers of file kinds take paths: their scratch lives in memory
// (/dev/shm) where there is one, so each input costs no disk work.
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

// Writes `bytes` as the scratch file, its first eight bytes replaced by
// `magic` (when it has that many), so that a kind's reader gets past its
// magic and reaches its header checks.
void writeScratch(std::string_view bytes, std::string_view magic) {
  std::string file(bytes);
  if (!magic.empty() && file.size() >= magic.size()) file.replace(0, magic.size(), magic);
  std::ofstream(scratchPath(), std::ios::binary | std::ios::trunc).write(file.data(), file.size());
}

// Runs a file kind's reader over the input with the kind's magic, then
// removes whatever it made and the scratch itself.
template <class Read>
void readFile(std::string_view bytes, std::string_view magic, Read&& read) {
  writeScratch(bytes, magic);
  ::mkdir(scratchDirectory().c_str(), 0700);
  expectTyped([&] {
    const std::filesystem::path made = read(scratchPath(), scratchDirectory());
    std::error_code ignored;
    if (!made.empty()) std::filesystem::remove_all(made, ignored);
  });
  std::error_code ignored;
  std::filesystem::remove_all(scratchDirectory(), ignored);
  ::unlink(scratchPath().c_str());
}

// A checked output packer with the input as the result document.
template <class Pack>
void packWith(std::string_view bytes, Pack&& pack) {
  writeScratch("%PDF-1.7 produced", "");
  ::mkdir(scratchDirectory().c_str(), 0700);
  const std::filesystem::path produced = scratchPath();
  const std::filesystem::path out = scratchDirectory() + "/out";
  expectTyped([&] { pack(bytes, produced, out); });
  std::error_code ignored;
  std::filesystem::remove_all(scratchDirectory(), ignored);
  ::unlink(scratchPath().c_str());
}

using Decoder = void (*)(std::string_view);
using Path = const std::string&;

// One entry per decoder; the input's first byte picks one, so each run
// spends its time in one reader (a run through all of them threw about 186
// exceptions and wrote a scratch file per kind). The order is the seed
// corpus's: new readers go at the end.
const Decoder kDecoders[] = {
    [](std::string_view b) { expectTyped([&] { sealed::unpackOutputBundle(b, "TVIGO001", 4'096); }); },
    [](std::string_view b) {
      readFile(b, "", [](Path file, Path) {
        auto bundle = sealed::InputBundle::open(file, {"TVWSP001", 1'024, 65'536});
        const std::uint64_t audio = sealed::byteLength(bundle.header(), "audio_bytes", 65'536);
        const std::uint64_t declared[] = {audio};
        bundle.requirePayloads(declared);
        bundle.readNext(audio);
        return std::filesystem::path();
      });
    },
    [](std::string_view b) {
      readFile(b, "", [](Path file, Path) {
        SealedImageGenerationInputBundle::payload(file, "mlx_image", "sd-turbo");
        return std::filesystem::path();
      });
    },
    [](std::string_view b) {
      readFile(b, SealedWhisperBundle::kMagic, [](Path file, Path dir) {
        return SealedWhisperBundle::unpack(file, "task-1", "whisper-large-v3-turbo", "m", dir).file;
      });
    },
    [](std::string_view b) {
      readFile(b, SealedParakeetASRBundle::kMagic, [](Path file, Path dir) {
        return SealedParakeetASRBundle::unpack(file, "task-1", "parakeet-tdt-0.6b-v3", "m", dir).file;
      });
    },
    [](std::string_view b) {
      readFile(b, SealedAudioClassificationBundle::kMagic,
               [](Path file, Path dir) { return SealedAudioClassificationBundle::unpack(file, "task-1", dir).file; });
    },
    [](std::string_view b) {
      readFile(b, SealedAudioDSPBundle::kMagic, [](Path file, Path dir) {
        return SealedAudioDSPBundle::unpack(file, "task-1", "audio_normalize", dir).audio;
      });
    },
    [](std::string_view b) {
      readFile(b, SealedPDFKitOpsInputBundle::kMagic,
               [](Path file, Path dir) { return SealedPDFKitOpsInputBundle::unpack(file, "task-1", dir).cleanup; });
    },
    [](std::string_view b) {
      readFile(b, SealedAVComposeInputBundle::kMagic,
               [](Path file, Path dir) { return SealedAVComposeInputBundle::unpack(file, "task-1", dir).cleanup; });
    },
    [](std::string_view b) {
      readFile(b, SealedVisionOpticalFlowBundle::kMagic,
               [](Path file, Path dir) { return SealedVisionOpticalFlowBundle::unpack(file, "task-1", dir).file; });
    },
    [](std::string_view b) {
      readFile(b, SealedVisionTrajectoryBundle::kMagic,
               [](Path file, Path dir) { return SealedVisionTrajectoryBundle::unpack(file, "task-1", dir).file; });
    },
    [](std::string_view b) {
      readFile(b, SealedAVThumbnailBundle::kMagic,
               [](Path file, Path dir) { return SealedAVThumbnailBundle::unpack(file, "task-1", dir).file; });
    },
    [](std::string_view b) {
      readFile(b, SealedVTTranscodeInputBundle::kMagic,
               [](Path file, Path dir) { return SealedVTTranscodeInputBundle::unpack(file, "task-1", dir).file; });
    },
    [](std::string_view b) {
      readFile(b, SealedCreateMLTrainInputBundle::kMagic,
               [](Path file, Path dir) { return SealedCreateMLTrainInputBundle::unpack(file, "task-1", dir).file; });
    },
    [](std::string_view b) {
      readFile(b, SealedMLXFinetuneInputBundle::kMagic, [](Path file, Path) {
        SealedMLXFinetuneInputBundle::request(file, "task-1", "model-1", "m");
        return std::filesystem::path();
      });
    },
    [](std::string_view b) { packWith(b, [](auto r, auto& p, auto& o) { SealedAVComposeOutputBundle::pack(r, p, o); }); },
    [](std::string_view b) { packWith(b, [](auto r, auto& p, auto& o) { SealedVTTranscodeOutputBundle::pack(r, p, o); }); },
    [](std::string_view b) { packWith(b, [](auto r, auto& p, auto& o) { SealedMLXFinetuneOutputBundle::pack(r, p, o); }); },
    [](std::string_view b) {
      packWith(b, [](auto r, auto& p, auto& o) { SealedCreateMLTrainOutputBundle::pack(r, p, o); });
    },
    [](std::string_view b) {
      packWith(b, [](auto r, auto& p, auto& o) { SealedPDFKitOpsOutputBundle::pack(r, std::nullopt, {&p, 1}, o); });
    },
    [](std::string_view b) {
      packWith(b, [](auto r, auto&, auto& o) { SealedPDFKitOpsOutputBundle::pack(r, r, {}, o); });
    },
    [](std::string_view b) {
      expectTyped([&] {
        SealedExecutionManifest manifest = SealedExecutionManifest::fromJson(json::parse(b));
        manifest.validate();
      });
    },
    [](std::string_view b) {
      expectTyped([&] {
        Envelope::NonceCache cache;
        const exec::WallTime now = exec::wallTimeFromUnixMilliseconds(1.8e12);
        SealedExecutionManifestVerifier::verify(crypto::asBytes(b), now, cache);
      });
    },
    [](std::string_view b) { expectTyped([&] { SealedXPCMLXLLMRequest::decode(b); }); },
    [](std::string_view b) { expectTyped([&] { SealedXPCCPUBenchRequest::decode(b); }); },
    [](std::string_view b) { expectTyped([&] { SealedMLXLLMInput::payloadJSON(b, "model-1"); }); },
    [](std::string_view b) { expectTyped([&] { SealedCPUBenchInput::validate(b); }); },
    [](std::string_view b) { expectTyped([&] { SealedEmbeddingInput::values(b); }); },
    [](std::string_view b) { expectTyped([&] { SealedRerankInput::request(b, "task-1"); }); },
    [](std::string_view b) { expectTyped([&] { SealedXPCMLXVLMRequest::decode(b); }); },
    [](std::string_view b) { expectTyped([&] { SealedXPCNeuralTTSRequest::decode(b); }); },
    [](std::string_view b) { expectTyped([&] { SealedXPCPDFKitOpsRequest::decode(b); }); },
    [](std::string_view b) { expectTyped([&] { SealedNaturalLanguageInput::texts(b); }); },
    [](std::string_view b) { expectTyped([&] { SealedTranslationInput::request(b, "task-1"); }); },
    [](std::string_view b) { expectTyped([&] { SealedNeuralTTSInput::request(b, "task-1", "m"); }); },
    [](std::string_view b) { expectTyped([&] { SealedSpeechSynthesisInput::request(b, "task-1"); }); },
    [](std::string_view b) { expectTyped([&] { SealedMLXVLMInput::request(b, "task-1", "model-1", "m"); }); },
    [](std::string_view b) {
      expectTyped([&] { SealedModelVisionInput::coreMLVisionRequest(b, "task-1", "model-1", "m"); });
    },
    [](std::string_view b) {
      expectTyped([&] { SealedModelVisionInput::depthRequest(b, "task-1", "depth-anything-v2-small", "m"); });
    },
    [](std::string_view b) { expectTyped([&] { SealedImageFilterInput::decode(b, "task-1"); }); },
    [](std::string_view b) { expectTyped([&] { SealedHEICBundle::decode(b); }); },
    [](std::string_view b) {
      expectTyped([&] {
        SealedExecutionManifest manifest;
        manifest.taskID = "task-1";
        manifest.workloadID = "vision_face";
        SealedVisionAnalysisInput::request(b, manifest);
      });
    },
};

}  // namespace

static_assert(std::size(kDecoders) == sealed_fuzz::kDecoders, "the seed writer prefixes every decoder's index");

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kDecoders[data[0] % std::size(kDecoders)](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
