/*
 * Turns requests for text recognition and PDF operations into job kinds, each in a plain and a
 * sealed form. The plain kinds receive input already brought in by the frame and fill a response;
 * the sealed kinds work from a decrypted file and return a SealedWork whose result is encrypted
 * before its respond callback runs. Recognition works on bytes in memory, while PDF operations
 * work on files in a per-request directory. That directory is removed when the handler ends, so a
 * result file has to leave it first.
 */
#include "compute-service/Handlers/document_handlers.h"

#include <fcntl.h>

#include "app/Execution/sealed_image_analysis_contracts.h"
#include "app/Execution/sealed_pdf_operations_contract.h"
#include "app/Execution/vision_ocr_contract.h"
#include "app/Execution/xpc_bounded_file_bundle.h"
#include "compute-service/Documents/ocr_worker.h"
#include "compute-service/Documents/pdf_ops_worker.h"
#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/private_files.h"
#include "compute-service/Handlers/reply_error.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/remove_on_exit.h"
#include "platform/posix/unique_fd.h"
#include "platform/unicode/unicode.h"

namespace tolvane::handlers {
namespace {

namespace fs = std::filesystem;
using documents::PDFOpsResult;

constexpr std::uint64_t kOCRPayloadMaxBytes = 104'857'600;
// This is 131,072 bytes above the plain payload limit: 104,988,672 - 104,857,600.
constexpr std::uint64_t kSealedOCRPlaintextMaxBytes = 104'988'672;
// One GiB plus 512 bytes: 1,073,741,824 + 512.
constexpr std::uint64_t kPDFBundleMaxBytes = 1'073'742'336;
constexpr char kSealedOCREngine[] = "vision_ocr:sealed_xpc_file_v1";
constexpr char kSealedPDFEngine[] = "pdfkit_ops:sealed_xpc_file_v1";

// Fails on a file above the sealed limit, so a decrypted payload is bounded before it is held in
// memory.
std::string readPlaintext(const SealedInput& input) {
  return PrivateFiles::readPrivateFile(input.file, kSealedOCRPlaintextMaxBytes, "sealed plaintext");
}

// Separates two failures. Bytes that do not decode throw as they are, and the frame answers
// malformedRequest; a request that decodes but breaks a rule becomes RequestRefused, whose own
// error is sent to the caller.
XPCPDFKitOpsRequest decodePDFRequest(std::string_view data) {
  XPCPDFKitOpsRequest request = XPCPDFKitOpsRequest::decode(data);
  try {
    request.validate();
  } catch (...) {
    throw RequestRefused{replyError(std::current_exception())};
  }
  return request;
}

// The inline case leaves the switch and shares the final return, so a value outside the
// enumeration also reads as inline_json.
const char* outputKind(PDFOpsResult::Output output) {
  switch (output) {
    case PDFOpsResult::Output::file:
      return "pdf";
    case PDFOpsResult::Output::bundle:
      return "bundle";
    case PDFOpsResult::Output::inlineJSON:
      break;
  }
  return "inline_json";
}

}  // namespace

PlainKind visionOCRKind() {
  return fileInputKind<XPCVisionOCRContractError>(
      kVisionOCRMethod, InputRule{InputRule::Mode::readWhole, kOCRPayloadMaxBytes, {}, "ocr"}, InputFailures::allTooLarge,
      [](const XPCVisionOCRRequest& request, const JobInput& input, const JobContext& context) {
        const auto result = documents::OCRWorker::execute(bytesOf(input.bytes), context.stopToken(),
                                                          ComputeServicePrivateScratch::directory(), context.clock());
        // The document travels as text inside the response, so bytes that are not UTF-8 fail the
        // job here.
        if (!unicode::isValidUtf8(result.json)) contracts::raise(XPCVisionOCRContractError::malformedResponse);
        XPCVisionOCRResponse response{request.taskID, result.json, result.durationSeconds,
                                      std::string(XPCVisionOCRResponse::kEngineUsed), result.pageCount};
        response.validate();
        return response;
      });
}

SealedKind sealedVisionOCRKind() {
  return sealedRequestKind<SealedXPCVisionOCRRequest, SealedXPCVisionOCRContractError>(
      sealedFileKind(SealedVisionOCRInput::kOutputMaximumBytes), SealedVisionOCRInput::kManifest,
      [](const SealedXPCVisionOCRRequest& request, const SealedExecutionManifest& manifest, const SealedInput& input,
         const JobContext& context) {
        const std::string plaintext = readPlaintext(input);
        const auto result = documents::OCRWorker::execute(bytesOf(plaintext), context.stopToken(),
                                                          ComputeServicePrivateScratch::directory(), context.clock());
        SealedWork work;
        // The result stays in memory with no resultFile set; the frame then encrypts it from a
        // memory file instead of a named one.
        work.resultPlaintext = result.json;
        work.respond = sealedFileReply<SealedXPCVisionOCRResponse>(
            manifest.taskID, result.durationSeconds, kSealedOCREngine,
            [pages = result.pageCount](auto& response) { response.pageCount = pages; });
        return work;
      });
}

PlainKind pdfKitOpsKind() {
  return requestKind<XPCPDFKitOpsRequest>(
      oneInputKind<XPCPDFKitOpsContractError>(InputRule{InputRule::Mode::privateCopy, kPDFBundleMaxBytes, "bundle", "pdf"},
                                              InputFailures::tooLargeOnly),
      decodePDFRequest,
      [](const XPCPDFKitOpsRequest& request, const std::vector<JobInput>& inputs, const JobContext& context) {
        // The kind declares exactly one input, so index 0 is the private copy of the bundle.
        const PDFOpsResult result = documents::PDFOpsWorker::execute(request, inputs.at(0).file, context.stopToken(),
                                                                     context.clock());
        const files::RemoveOnExit working{result.cleanup};
        XPCPDFKitOpsResponse response;
        response.taskID = request.taskID;
        response.operation = request.operation;
        response.pageCount = result.pageCount;
        response.outputKind = outputKind(result.output);
        response.outputCount = result.outputCount;
        // Inline results report zero output bytes, since no file goes with the reply. A 5,000-byte
        // PDF reports 5000; a 300-byte inline result reports 0 and carries its JSON in the
        // response.
        response.outputBytes = result.output == PDFOpsResult::Output::inlineJSON ? 0 : result.outputBytes;
        if (result.output == PDFOpsResult::Output::inlineJSON) response.inlineResultJSON = result.inlineJSON;
        response.durationSeconds = result.durationSeconds;
        // Checked while the output still lies in the working directory: if this throws, the guard
        // above removes the output too.
        response.validate();
        // The output moves out of the working directory, which goes now; the
        // frame removes the output once the reply has left.
        std::optional<fs::path> output;
        if (result.output != PDFOpsResult::Output::inlineJSON)
          output = movedToScratch(result.file, "pdf", result.file.extension().string());
        return JobResult{response.encode(), output};
      });
}

SealedKind sealedPDFKitOpsKind() {
  return sealedRequestKind<SealedXPCPDFKitOpsRequest, SealedXPCPDFKitOpsContractError>(
      sealedFileKind(SealedPDFKitOpsInputBundle::kManifest), SealedPDFKitOpsInputBundle::kManifest,
      [](const SealedXPCPDFKitOpsRequest& request, const SealedExecutionManifest& manifest, const SealedInput& input,
         const JobContext& context) {
        const fs::path scratch = ComputeServicePrivateScratch::directory();
        const auto unpacked = SealedPDFKitOpsInputBundle::unpack(input.file, manifest.taskID, scratch);
        // The per-request directory holds the documents and every output.
        const files::RemoveOnExit working{unpacked.cleanup};
        // Runs in the unpacked directory itself, so the guard above covers whatever the operation
        // writes there.
        const PDFOpsResult result = documents::PDFOpsWorker::executePrepared(unpacked.request, unpacked.inputs,
                                                                             unpacked.cleanup, context.stopToken(),
                                                                             context.clock());

        std::vector<fs::path> pdfs;
        // One size per output, in output order. Inline JSON of 812 bytes gives {812}; two PDFs of
        // 4,000 and 9,000 bytes give {4000, 9000}.
        std::vector<std::uint64_t> sizes;
        std::optional<std::string> inlineJSON;
        if (result.output == PDFOpsResult::Output::inlineJSON) {
          if (result.inlineJSON.empty()) contracts::raise(SealedXPCPDFKitOpsContractError::invalidOutput);
          inlineJSON = result.inlineJSON;
          sizes.push_back(result.inlineJSON.size());
        } else {
          // A single PDF becomes a list of one and a bundle is unpacked into its PDFs, so both
          // cases share the size check and the packing below.
          pdfs = result.output == PDFOpsResult::Output::file
                     ? std::vector<fs::path>{result.file}
                     : XPCBoundedFileBundle::unpack(result.file, unpacked.cleanup, "pdf", 200, 1'073'741'824,
                                                    "sealed-pdf-output");
          for (const auto& pdf : pdfs) {
            std::error_code error;
            // The overload with an error code does not throw on a missing file, so an unreadable
            // size and an empty PDF both raise the contract's invalidOutput.
            const auto size = fs::file_size(pdf, error);
            if (error || size < 1) contracts::raise(SealedXPCPDFKitOpsContractError::invalidOutput);
            sizes.push_back(size);
          }
        }
        const std::string metadata = SealedPDFKitOpsOutputBundle::metadata(unpacked.request.operation, result.pageCount,
                                                                           result.outputCount, sizes);
        SealedWork work;
        // Packing has to finish inside this lambda, because the PDFs it reads are deleted when the
        // lambda returns. The frame later encrypts the bundle and removes it.
        work.resultFile = packedSealedOutput("pdf", [&](const fs::path& bundle) {
          SealedPDFKitOpsOutputBundle::pack(metadata, inlineJSON, pdfs, bundle);
        });
        work.respond =
            sealedFileReply<SealedXPCPDFKitOpsResponse>(manifest.taskID, result.durationSeconds, kSealedPDFEngine);
        return work;
      });
}

}  // namespace tolvane::handlers
