/*
 * Turns a decrypted audio bundle into a checked plain request and a private copy of its audio, for
 * sound classification and for the two audio processing workloads, and supplies the error texts of
 * both. Both unpack methods keep one order: open the bundle, check the lengths, validate the
 * request, copy the audio, then keep the file and hand it to the caller. Classification reads a
 * length byte and an extension and takes the rest as audio, while processing declares the audio
 * length and options in a JSON header. The bundle is read front to back, so no read can change
 * places with another.
 */
#include "app/Execution/sealed_audio_processing_contract.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_inline_input.h"

namespace tolvane {

using contracts::Json;
namespace fs = std::filesystem;

std::string_view errorDomain(SealedXPCAudioClassificationError) noexcept { return "SealedXPCAudioClassificationError"; }
std::string_view errorDescription(SealedXPCAudioClassificationError e) noexcept {
  using Case = SealedXPCAudioClassificationError;
  switch (e) {
    case Case::malformedRequest: return "Sealed sound classification request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the sound classification job";
    case Case::invalidInput: return "Sealed sound classification input is invalid";
    case Case::malformedResponse: return "Sealed sound classification response is malformed";
  }
  // Reached only for a value outside the enumerators, since each case returns.
  return {};
}
std::string_view errorDomain(SealedXPCAudioDSPContractError) noexcept { return "SealedXPCAudioDSPContractError"; }
std::string_view errorDescription(SealedXPCAudioDSPContractError e) noexcept {
  using Case = SealedXPCAudioDSPContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed audio processing request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the audio processing job";
    case Case::invalidInput: return "Sealed audio processing input is invalid";
    case Case::outputTooLarge: return "Sealed audio processing output is too large";
    case Case::malformedResponse: return "Sealed audio processing response is malformed";
  }
  return {};
}

namespace {

// An array of one, because fileKindRules takes a list of workloads, as it does with kRuntimeIDs
// below.
constexpr std::string_view kClassifyWorkloads[] = {"audio_classify"};
constexpr std::uint64_t kExtensionMaxBytes = 8;

}  // namespace

// ---- Sound classification.
const sealed::ManifestRules SealedAudioClassificationBundle::kManifest =
    sealed::fileKindRules(kClassifyWorkloads, {.inputCiphertextMax = 209'846'272, .outputMaximumMax = 262'272});

sealed::UnpackedAudio<XPCAudioClassificationRequest> SealedAudioClassificationBundle::unpack(
    const fs::path& plaintext, const std::string& taskID, const fs::path& directory) {
  constexpr auto invalid = SealedXPCAudioClassificationError::invalidInput;
  return sealed::reportingBundleFaults(invalid, [&] {
    // 10 to 8 + 200 MiB + 16 bytes; the audio runs to the end of the file.
    sealed::InputBundle bundle = sealed::InputBundle::openHeaderless(plaintext, kMagic, 9, 8 + kAudioMaxBytes + 16);
    // The cast keeps the byte unsigned where char is signed: 0x80 becomes 128 and fails the upper
    // bound.
    const auto length = static_cast<std::uint8_t>(bundle.readNext(1)[0]);
    if (length < 1 || length > kExtensionMaxBytes) contracts::raise(invalid);
    XPCAudioClassificationRequest request{taskID, bundle.readNext(length)};
    // Validated before the extension becomes part of a file name in extractNext.
    request = sealed::validatedPlain(std::move(request), invalid);
    const std::uint64_t audioBytes = bundle.remaining();
    // The cap on the whole file leaves 16 bytes for the length byte and extension, so it cannot
    // bound the audio exactly. With "wav" they take 4 bytes, and a file at the cap would hold 12
    // bytes of audio too many.
    if (audioBytes < 1 || audioBytes > kAudioMaxBytes) contracts::raise(invalid);
    const fs::path audio = bundle.extractNext(audioBytes, directory, kFilePrefix, "." + request.fileExtension);
    bundle.keep();
    return sealed::UnpackedAudio<XPCAudioClassificationRequest>{std::move(request), audio};
  });
}

// Checks nothing, so tests can also build bundles that unpack refuses. For "wav" and "abc" the
// result is 8 + 1 + 3 + 3 = 15 bytes.
std::string SealedAudioClassificationBundle::pack(std::string_view extension, std::string_view audio) {
  std::string out(kMagic);
  out.push_back(static_cast<char>(extension.size()));
  out += extension;
  out += audio;
  return out;
}

// ---- Audio processing.
const sealed::ManifestRules SealedAudioDSPBundle::kManifest =
    sealed::fileKindRules(kRuntimeIDs, {.inputCiphertextMax = 537'001'984, .outputMaximumMax = 536'875'008});

SealedAudioDSPBundle::Decoded SealedAudioDSPBundle::unpack(const fs::path& plaintext, const std::string& taskID,
                                                           std::string_view workloadID, const fs::path& directory) {
  constexpr auto invalid = SealedXPCAudioDSPContractError::invalidInput;
  const bool normalize = workloadID == kRuntimeIDs[0];
  // Decided before the file is opened, so an unknown workload is manifestMismatch even when the
  // bundle is broken too.
  if (!normalize && workloadID != kRuntimeIDs[1]) contracts::raise(SealedXPCAudioDSPContractError::manifestMismatch);
  return sealed::reportingBundleFaults(invalid, [&] {
    sealed::InputBundle bundle = sealed::InputBundle::open(plaintext, {kMagic, kHeaderMaxBytes, kAudioMaxBytes});
    const Json& header = bundle.header();
    // The exact key set comes first, so the lookup of "options" below finds its key.
    if (!sealed::keysEqual(header, {"audio_bytes", "options"})) contracts::raise(invalid);
    const std::uint64_t audioBytes = sealed::byteLength(header, "audio_bytes", kAudioMaxBytes);
    const Json& options = header["options"];
    if (!options.is_object()) contracts::raise(invalid);
    const std::uint64_t declared[] = {audioBytes};
    bundle.requirePayloads(declared);
    // Starts as a default normalize request, the variant's first alternative; both branches
    // replace it.
    Operation operation;
    if (normalize) {
      const auto target = sealed::finiteNumber(sealed::member(options, "target_lufs"));
      const auto peak = sealed::finiteNumber(sealed::member(options, "true_peak_db"));
      // Tested before the dereference below. Two good numbers are not enough: an added "strength"
      // is refused as well.
      if (!sealed::keysEqual(options, {"target_lufs", "true_peak_db"}) || !target || !peak) contracts::raise(invalid);
      operation = sealed::validatedPlain(XPCAudioNormalizeRequest{taskID, *target, *peak}, invalid);
    } else {
      const auto strength = sealed::finiteNumber(sealed::member(options, "strength"));
      if (!sealed::keysEqual(options, {"strength"}) || !strength) contracts::raise(invalid);
      operation = sealed::validatedPlain(XPCAudioDenoiseRequest{taskID, *strength}, invalid);
    }
    // The header carries no extension, hence the fixed suffix. Copying last means faulty options
    // are refused before any audio is written.
    const fs::path audio = bundle.extractNext(audioBytes, directory, kFilePrefix, ".audio");
    bundle.keep();
    return Decoded{std::move(operation), audio};
  });
}

}  // namespace tolvane
