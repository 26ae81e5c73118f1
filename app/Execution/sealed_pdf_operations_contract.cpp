/*
 * Turns a decrypted PDF job into a checked request with private input files, and turns its result
 * into an output bundle. On the way in, unpack bounds the declared sizes, validates the plain
 * request and only then extracts documents. On the way out, metadata builds the JSON that
 * describes a result, and pack parses that JSON again and holds it against the inline result or
 * the PDFs on disk. A caller must therefore give pack the same payloads, in the same order, whose
 * sizes it gave metadata.
 */
#include "app/Execution/sealed_pdf_operations_contract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_inline_input.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"

namespace tolvane {

using contracts::Json;
namespace fs = std::filesystem;

std::string_view errorDomain(SealedXPCPDFKitOpsContractError) noexcept { return "SealedXPCPDFKitOpsContractError"; }
std::string_view errorDescription(SealedXPCPDFKitOpsContractError e) noexcept {
  using Case = SealedXPCPDFKitOpsContractError;
  switch (e) {
    case Case::malformedRequest: return "sealed PDF request is malformed";
    case Case::invalidInput: return "sealed PDF input is invalid";
    case Case::inputTooLarge: return "input_rejected: sealed PDF input exceeds its bound";
    case Case::outputTooLarge: return "result_rejected: sealed PDF output exceeds its bound";
    case Case::invalidOutput: return "sealed PDF output is invalid";
    case Case::manifestMismatch: return "sealed PDF manifest does not match the worker contract";
    case Case::malformedResponse: return "sealed PDF worker returned an invalid response";
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return {};
}

namespace {

constexpr std::string_view kPDFWorkloads[] = {"pdfkit_ops"};
constexpr std::string_view kPDFMagic = "%PDF-";
// metadata writes these two values, and pack demands them in the metadata and again inside an
// inline result, so a new value must reach whoever builds the inline JSON too.
constexpr std::string_view kResultObject = "pdf.ops.result";
constexpr std::string_view kResultEngine = "pdfkit:xpc_v1";


// These two operations answer with inline JSON, the other four in isOperation with PDF files. Both
// metadata and pack pick the output kind through this test, so a new operation that returns JSON
// belongs here.
bool isJsonOperation(std::string_view op) { return op == "extract_text" || op == "page_count"; }
bool isOperation(std::string_view op) {
  return isJsonOperation(op) || op == "merge" || op == "split" || op == "extract_pages" || op == "watermark";
}

// The first five bytes of an open file are the PDF signature.
bool beginsWithPDF(int fd) {
  char head[5];
  std::size_t got = 0;
  while (got < sizeof head) {
    // pread may return fewer bytes than asked for, so each pass continues at got: after a read of
    // 2 bytes the next asks for 3 at offset 2. It also leaves the descriptor's own file offset
    // where it was.
    const ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, so a file shorter than five bytes counts as no PDF; a read error
    // other than EINTR gets the same answer.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(head, sizeof head) == kPDFMagic;
}

// The "usage" object: exactly {"operations": n}.
bool usageIs(const Json* usage, std::uint64_t operations) {
  // exactPositiveInteger returns an optional, and an empty optional never equals a number, so a
  // malformed count fails the comparison without a test of its own.
  return usage != nullptr && sealed::keysEqual(*usage, {"operations"}) &&
         sealed::exactPositiveInteger(sealed::member(*usage, "operations")) == operations;
}

// The inline result of "extract_text" or "page_count", against the metadata.
bool inlineResultFits(std::string_view text, std::string_view op, std::uint64_t pageCount) {
  const std::optional<Json> parsed = sealed::parseAnyJson(text);
  if (!parsed || !parsed->is_object()) return false;
  const Json& r = *parsed;
  // The key set must match exactly in both directions: a "text" key in a page_count result is as
  // wrong as its absence from an extract_text result.
  const bool keys = op == "extract_text"
                        ? sealed::keysEqual(r, {"object", "engine", "op", "page_count", "output_count", "usage", "text"})
                        : sealed::keysEqual(r, {"object", "engine", "op", "page_count", "output_count", "usage"});
  // Dereferenced below only for extract_text, and only after keys has proved that "text" is
  // present; moving keys later in the chain would break that.
  const Json* extracted = sealed::member(r, "text");
  return keys && sealed::isString(sealed::member(r, "object"), kResultObject) &&
         sealed::isString(sealed::member(r, "engine"), kResultEngine) && sealed::isString(sealed::member(r, "op"), op) &&
         sealed::exactPositiveInteger(sealed::member(r, "page_count")) == pageCount &&
         sealed::exactPositiveInteger(sealed::member(r, "output_count")) == 1u && usageIs(sealed::member(r, "usage"), 1) &&
         (op != "extract_text" || extracted->is_string());
}

// A produced PDF: a regular file (no final link followed) of more than 4
// bytes that begins with the signature.
std::uint64_t regularPDFSize(const fs::path& path) {
  constexpr auto invalid = SealedXPCPDFKitOpsContractError::invalidOutput;
  struct stat st {};
  // lstat describes a symbolic link itself, not its target, so a link fails S_ISREG. A size of 4
  // or less cannot hold the five-byte signature.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 4) contracts::raise(invalid);
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open produced PDF");
  if (!beginsWithPDF(fd.get())) contracts::raise(invalid);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Both ceilings are kTotalMaxBytes plus 131'072, so documents that fill the whole 1 GiB still
// leave room for the bytes around them.
const sealed::ManifestRules SealedPDFKitOpsInputBundle::kManifest =
    sealed::fileKindRules(kPDFWorkloads, {.inputCiphertextMax = 1'073'872'896, .outputMaximumMax = 1'073'872'896});

SealedPDFKitOpsInputBundle::Decoded SealedPDFKitOpsInputBundle::unpack(const fs::path& plaintext,
                                                                       const std::string& taskID,
                                                                       const fs::path& rootDirectory) {
  constexpr auto invalid = SealedXPCPDFKitOpsContractError::invalidInput;
  constexpr auto tooLarge = SealedXPCPDFKitOpsContractError::inputTooLarge;
  // The optional lets the lambda build the bundle in place while the bundle itself outlives the
  // call; the extraction below still reads from it.
  std::optional<sealed::InputBundle> bundle;
  sealed::reportingBundleFaults(invalid, [&] {
    bundle.emplace(sealed::InputBundle::open(plaintext, {kMagic, kHeaderMaxBytes, kTotalMaxBytes}));
  });
  const Json& h = bundle->header();
  // All four keys must be there, with null for an unused "pages" or "watermark_text". The lookups
  // that follow rely on it.
  if (!sealed::keysEqual(h, {"op", "input_bytes", "pages", "watermark_text"})) contracts::raise(invalid);
  const Json& op = h["op"];
  const Json& sizesJSON = h["input_bytes"];
  const Json& pages = h["pages"];
  const Json& watermark = h["watermark_text"];
  if (!op.is_string() || !sizesJSON.is_array() || sizesJSON.empty() ||
      sizesJSON.size() > static_cast<std::size_t>(XPCPDFKitOpsRequest::kMaxInputs) ||
      !(pages.is_string() || pages.is_null()) || !(watermark.is_string() || watermark.is_null()))
    contracts::raise(invalid);
  std::vector<std::uint64_t> sizes;
  std::uint64_t total = 0;
  for (const Json& entry : sizesJSON) {
    const std::optional<std::uint64_t> bytes = sealed::exactPositiveInteger(&entry);
    // Subtracting from the limit avoids overflow, because total never passes kTotalMaxBytes. Ten
    // documents of 104'857'600 bytes leave 25'165'824, so an eleventh of that size is refused. An
    // entry that is no positive whole number is reported as too large as well.
    if (!bytes || *bytes > kDocumentMaxBytes || *bytes > kTotalMaxBytes - total) contracts::raise(tooLarge);
    total += *bytes;
    sizes.push_back(*bytes);
  }
  sealed::reportingBundleFaults(invalid, [&] { bundle->requirePayloads(sizes); });
  XPCPDFKitOpsRequest plain;
  plain.taskID = taskID;
  plain.operation = op.get<std::string>();
  plain.inputCount = static_cast<std::int64_t>(sizes.size());
  if (pages.is_string()) plain.pages = pages.get<std::string>();
  if (watermark.is_string()) plain.watermarkText = watermark.get<std::string>();
  // Nothing above checks that the operation is known or suits its input count, pages and
  // watermark. That is left to validatedPlain, which runs before the extraction so that a refused
  // request writes no document.
  plain = sealed::validatedPlain(std::move(plain), invalid);

  sealed::ExtractedDirectory documents = sealed::reportingBundleFaults(invalid, [&] {
    return sealed::extractIntoPrivateDirectory(
        *bundle, sizes, rootDirectory, "tv-sealed-pdf", [](std::size_t i) { return "input-" + std::to_string(i) + ".pdf"; },
        [](const fs::path& document) {
          const posix::UniqueFd fd(::open(document.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
          // A document that cannot be opened and one without the signature are reported alike.
          // Throwing here makes the whole extraction fail.
          if (!fd || !beginsWithPDF(fd.get())) contracts::raise(invalid);
        });
  });
  return Decoded{std::move(plain), std::move(documents.files), std::move(documents.directory)};
}

std::string SealedPDFKitOpsOutputBundle::metadata(std::string_view operation, std::int64_t pageCount,
                                                  std::int64_t outputCount, std::span<const std::uint64_t> payloadBytes) {
  const bool inlineResult = isJsonOperation(operation);
  // Starts as an array because a default Json is null, and an empty payload list must still be
  // written as [].
  Json sizes = Json::array();
  for (std::uint64_t bytes : payloadBytes) sizes.push_back(bytes);
  const Json m = {
      {"object", kResultObject},
      {"engine", kResultEngine},
      {"op", operation},
      {"page_count", pageCount},
      {"output_count", outputCount},
      {"output_kind", inlineResult ? "json" : "pdfs"},
      {"payload_bytes", sizes},
      {"content_type", inlineResult ? "application/json" : "application/pdf"},
      {"usage", {{"operations", outputCount}}},
  };
  return sealed::sortedJSON(m);
}

void SealedPDFKitOpsOutputBundle::pack(std::string_view metadataJSON, std::optional<std::string_view> inlineJSON,
                                       std::span<const fs::path> pdfs, const fs::path& destination) {
  constexpr auto invalid = SealedXPCPDFKitOpsContractError::invalidOutput;
  constexpr auto tooLarge = SealedXPCPDFKitOpsContractError::outputTooLarge;
  if (metadataJSON.empty() || metadataJSON.size() > kMetadataMaxBytes) contracts::raise(invalid);
  const std::optional<Json> parsed = sealed::parseAnyJson(metadataJSON);
  if (!parsed || !sealed::keysEqual(*parsed, {"object", "engine", "op", "page_count", "output_count", "output_kind",
                                              "payload_bytes", "content_type", "usage"}))
    contracts::raise(invalid);
  const Json& m = *parsed;
  const Json& opJSON = m["op"];
  if (!sealed::isString(&m["object"], kResultObject) || !sealed::isString(&m["engine"], kResultEngine) || !opJSON.is_string() ||
      !isOperation(opJSON.get<std::string>()))
    contracts::raise(invalid);
  const std::string op = opJSON.get<std::string>();
  const std::optional<std::uint64_t> pageCount = sealed::exactPositiveInteger(&m["page_count"]);
  const std::optional<std::uint64_t> outputCount = sealed::exactPositiveInteger(&m["output_count"]);
  const Json& kind = m["output_kind"];
  const Json& sizesJSON = m["payload_bytes"];
  // The cap on outputCount applies to the declared number, before any file is looked at; "usage"
  // must repeat that same number.
  if (!pageCount || !outputCount || *outputCount > static_cast<std::uint64_t>(kMaxOutputs) || !kind.is_string() ||
      !sizesJSON.is_array() || !usageIs(&m["usage"], *outputCount))
    contracts::raise(invalid);
  std::vector<std::uint64_t> sizes;
  for (const Json& entry : sizesJSON) {
    const std::optional<std::uint64_t> bytes = sealed::exactPositiveInteger(&entry);
    if (!bytes) contracts::raise(invalid);
    sizes.push_back(*bytes);
  }
  const bool jsonKind = isJsonOperation(op);
  // Only split may produce several outputs; the other five operations must declare exactly one.
  if (kind.get<std::string>() != (jsonKind ? "json" : "pdfs") || (op != "split" && *outputCount != 1))
    contracts::raise(invalid);

  // Exactly one of these two lists is filled, depending on the output kind, and writeBundle
  // receives both.
  std::vector<sealed::SizedFile> files;
  std::vector<std::string_view> inlineParts;
  if (!jsonKind) {
    // The equal counts checked here are what allow sizes[i] to be read in the loop below.
    if (!sealed::isString(&m["content_type"], "application/pdf") || inlineJSON || pdfs.empty() ||
        pdfs.size() != *outputCount || sizes.size() != *outputCount)
      contracts::raise(invalid);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
      const std::uint64_t bytes = regularPDFSize(pdfs[i]);
      // Any difference from the declared size counts as too large, even a file that is shorter
      // than declared.
      if (bytes != sizes[i] || bytes > kTotalMaxBytes - total) contracts::raise(tooLarge);
      total += bytes;
      files.push_back({pdfs[i], bytes});
    }
  } else {
    // The order matters: sizes[0] and the dereferences of inlineJSON come after the tests that
    // there is one size and an inline result.
    if (!sealed::isString(&m["content_type"], "application/json") || *outputCount != 1 || sizes.size() != 1 || !inlineJSON ||
        inlineJSON->empty() || inlineJSON->size() != sizes[0] || inlineJSON->size() > kInlineMaxBytes ||
        !pdfs.empty() || !inlineResultFits(*inlineJSON, op, *pageCount))
      contracts::raise(invalid);
    inlineParts.push_back(*inlineJSON);
  }
  // Writing comes last, so a result refused by the checks above leaves no file at the destination.
  sealed::reportingBundleFaults(invalid,
                                [&] { sealed::writeBundle(kMagic, metadataJSON, inlineParts, files, destination); });
}


}  // namespace tolvane
