// Sealed PDF operations ("pdfkit_ops"): 1 to 51 documents in the input bundle
// "TVPDFI01"; the result (an inline JSON document or the produced PDFs) in the
// output bundle "TVPDFO01" behind checked metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/pdf_operations_contract.h"
#include "app/Execution/sealed_contract_frame.h"

namespace tolvane {

enum class SealedXPCPDFKitOpsContractError {
  malformedRequest,
  invalidInput,
  inputTooLarge,
  outputTooLarge,
  invalidOutput,
  manifestMismatch,
  malformedResponse,
};
std::string_view errorDescription(SealedXPCPDFKitOpsContractError e) noexcept;
std::string_view errorDomain(SealedXPCPDFKitOpsContractError) noexcept;

using SealedXPCPDFKitOpsRequest = sealed::Request<SealedXPCPDFKitOpsContractError, sealed::RequestRules{}>;

using SealedXPCPDFKitOpsResponse = sealed::FileResponse;

struct SealedPDFKitOpsInputBundle {
  static constexpr std::string_view kMagic = "TVPDFI01";
  static constexpr std::uint32_t kHeaderMaxBytes = 8'192;
  static constexpr std::uint64_t kDocumentMaxBytes = 104'857'600;
  static constexpr std::uint64_t kTotalMaxBytes = 1'073'741'824;
  static const sealed::ManifestRules kManifest;

  struct Decoded {
    XPCPDFKitOpsRequest request;
    std::vector<std::filesystem::path> inputs;  // in bundle order
    std::filesystem::path cleanup;              // the private directory; the caller removes it
  };

  // A document size that is not a whole number in 1..100 MiB, or documents
  // past 1 GiB, is inputTooLarge; every other fault invalidInput. The private
  // directory is removed on failure.
  static Decoded unpack(const std::filesystem::path& plaintext, const std::string& taskID,
                        const std::filesystem::path& rootDirectory);
};

struct SealedPDFKitOpsOutputBundle {
  static constexpr std::string_view kMagic = "TVPDFO01";
  static constexpr std::size_t kMetadataMaxBytes = 8'192;
  static constexpr std::size_t kInlineMaxBytes = 8'388'608;
  static constexpr std::int64_t kMaxOutputs = 200;
  static constexpr std::uint64_t kTotalMaxBytes = 1'073'741'824;

  // The metadata as the handler writes it (sorted keys, no white space).
  static std::string metadata(std::string_view operation, std::int64_t pageCount, std::int64_t outputCount,
                              std::span<const std::uint64_t> payloadBytes);
  // Checks the metadata, the inline result or the PDFs, then writes the
  // bundle. A PDF whose size differs from its entry, or PDFs past 1 GiB, is
  // outputTooLarge; every other fault invalidOutput.
  static void pack(std::string_view metadataJSON, std::optional<std::string_view> inlineJSON,
                   std::span<const std::filesystem::path> pdfs, const std::filesystem::path& destination);
};

}  // namespace tolvane
