// Sealed media composition ("av_compose"): 1 to 8 clips in the input bundle
// "TVAVC001", the joined video behind a checked result document in the output
// bundle "TVAVO001".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/sealed_contract_frame.h"
#include "app/Execution/video_composition_contract.h"

namespace tolvane {

enum class SealedXPCAVComposeContractError {
  malformedRequest,
  manifestMismatch,
  invalidInput,
  invalidOutput,
  inputTooLarge,
  malformedResponse,
  outputTooLarge,
};
std::string_view errorDescription(SealedXPCAVComposeContractError e) noexcept;
std::string_view errorDomain(SealedXPCAVComposeContractError) noexcept;

using SealedXPCAVComposeRequest = sealed::Request<SealedXPCAVComposeContractError, sealed::RequestRules{}>;

using SealedXPCAVComposeResponse = sealed::FileResponse;

struct SealedAVComposeInputBundle {
  static constexpr std::string_view kMagic = "TVAVC001";
  static constexpr std::uint32_t kHeaderMaxBytes = 8'192;
  static constexpr std::uint64_t kClipMaxBytes = 2'147'483'648;
  static constexpr std::uint64_t kTotalMaxBytes = 4'294'967'296;
  static const sealed::ManifestRules kManifest;

  struct Decoded {
    XPCAVComposeRequest request;
    std::vector<std::filesystem::path> clips;  // in clip order
    std::filesystem::path cleanup;             // the private directory; the caller removes it
  };

  // Clips past 4 GiB in sum are inputTooLarge; every other fault invalidInput.
  // The private directory is removed on failure.
  static Decoded unpack(const std::filesystem::path& plaintext, const std::string& taskID,
                        const std::filesystem::path& rootDirectory);
};

struct SealedAVComposeOutputBundle {
  static constexpr std::string_view kMagic = "TVAVO001";
  static constexpr std::size_t kResultMaxBytes = 8'192;
  static constexpr std::uint64_t kVideoMaxBytes = 4'294'967'296;

  struct Result {
    std::int64_t clipCount = 0;
    std::string preset;
    std::uint64_t outputBytes = 0;
    double outputDurationSeconds = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
  };
  // The result document as the handler writes it: sorted keys, the content
  // type by preset, minutes the duration / 60.
  static std::string resultDocument(const Result& result);
  // Checks the produced video and the eleven keys of the document, then
  // writes the bundle; raises invalidOutput.
  static void pack(std::string_view resultJSON, const std::filesystem::path& video,
                   const std::filesystem::path& destination);
};

}  // namespace tolvane
