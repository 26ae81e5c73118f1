// Sealed tabular training ("createml_train"): a CSV table behind a JSON header
// in the input bundle "TVCMLI01"; the result JSON and the trained model in the
// output bundle "TVCMLO01".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/Execution/classifier_training_contract.h"
#include "app/Execution/sealed_audio_bundle.h"
#include "app/Execution/sealed_contract_frame.h"

namespace tolvane {

enum class SealedXPCCreateMLTrainContractError {
  malformedRequest,
  manifestMismatch,
  invalidInput,
  invalidOutput,
  malformedResponse,
};
std::string_view errorDescription(SealedXPCCreateMLTrainContractError e) noexcept;
std::string_view errorDomain(SealedXPCCreateMLTrainContractError) noexcept;

using SealedXPCCreateMLTrainRequest = sealed::Request<SealedXPCCreateMLTrainContractError, sealed::RequestRules{}>;

using SealedXPCCreateMLTrainResponse = sealed::FileResponse;

struct SealedCreateMLTrainInputBundle {
  static constexpr std::string_view kMagic = "TVCMLI01";
  static constexpr std::uint32_t kHeaderMaxBytes = 4'096;
  static constexpr std::uint64_t kCSVMaxBytes = 52'428'800;
  static constexpr std::string_view kFilePrefix = "tv-sealed-createml-input";
  static const sealed::ManifestRules kManifest;

  struct Header {
    std::string targetColumn;
    std::string taskKind;
    std::int64_t maximumRows = 0;
    std::uint64_t csvBytes = 0;
    std::string fileExtension = "csv";  // not on the wire: the copy's extension
  };

  // Raises invalidInput; no file is left behind on failure.
  static sealed::UnpackedFile<XPCCreateMLTrainRequest> unpack(const std::filesystem::path& plaintext,
                                                              const std::string& taskID,
                                                              const std::filesystem::path& directory);
  static std::string header(const Header& header);
};

struct SealedCreateMLTrainOutputBundle {
  static constexpr std::string_view kMagic = "TVCMLO01";
  static constexpr std::size_t kResultMaxBytes = 16'384;
  static constexpr std::uint64_t kModelMaxBytes = 104'857'600;

  // The figures sealed beside the model: the result document of a trained
  // response, the one pack checks.
  static std::string resultDocument(const XPCCreateMLTrainResponse& response);
  // Checks the model file and the twelve keys of the result, then writes the
  // bundle; raises invalidOutput.
  static void pack(std::string_view resultJSON, const std::filesystem::path& model,
                   const std::filesystem::path& destination);
};

}  // namespace tolvane
