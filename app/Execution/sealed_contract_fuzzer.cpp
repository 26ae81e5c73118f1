// libFuzzer over the sealed decoders: request records, inline inputs, the
// input and output bundle containers and the sealed execution manifest.
// Every failure must be one of the typed errors below; anything else (a crash,
// undefined behaviour, a foreign exception) is a finding.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_image_generation_contract.h"
#include "app/Execution/sealed_speech_recognition_contract.h"
#include "app/Execution/sealed_whisper_contract.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/sealed_execution_manifest_contract_error.h"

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

const std::string& scratchPath() {
  static const std::string path = "/tmp/tolvane-sealed-fuzz-" + std::to_string(::getpid());
  return path;
}

// Made and removed around each use: libFuzzer ends without running exit handlers.
const std::string& scratchDirectory() {
  static const std::string path = "/tmp/tolvane-sealed-fuzz-dir-" + std::to_string(::getpid());
  return path;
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
      ::rmdir(scratchDirectory().c_str());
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
    SealedExecutionManifestVerifier::verify(crypto::asBytes(bytes), 1.8e12, cache);
  });

  expectTyped([&] { SealedXPCMLXLLMRequest::decode(bytes); });
  expectTyped([&] { SealedXPCCPUBenchRequest::decode(bytes); });
  expectTyped([&] { SealedMLXLLMInput::payloadJSON(bytes, "model-1"); });
  expectTyped([&] { SealedCPUBenchInput::validate(bytes); });
  expectTyped([&] { SealedEmbeddingInput::values(bytes); });
  expectTyped([&] { SealedRerankInput::request(bytes, "task-1"); });
  return 0;
}
