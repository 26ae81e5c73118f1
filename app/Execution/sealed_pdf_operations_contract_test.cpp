/*
 * Runs the PDF contract through tables of accepted and refused bundles, then through one sealed
 * round trip. The helpers pack headers written as raw JSON, so a row can hold values that a typed
 * builder could not express. Each row compares the failure it gets with the one it expects, and
 * also checks the disk: no private directory or output file may remain after a refusal. The last
 * test joins the parts in job order, from signed manifest and decrypted input to packed output and
 * response.
 */
#include "app/Execution/sealed_pdf_operations_contract.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_pdf_operations_contract_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
using testing::failureOf;
// The number is the enumerator's position counted from zero: malformedRequest is 0, so
// invalidInput is 1 and invalidOutput is 4. Inserting or reordering enumerators shifts these
// values.
const Failure kPdfInvalidInput{"SealedXPCPDFKitOpsContractError", 1};
const Failure kPdfInputTooLarge{"SealedXPCPDFKitOpsContractError", 2};
const Failure kPdfOutputTooLarge{"SealedXPCPDFKitOpsContractError", 3};
const Failure kPdfInvalidOutput{"SealedXPCPDFKitOpsContractError", 4};

std::string pdfBundle(const std::string& header, std::initializer_list<std::string> documents) {
  // The views borrow the caller's strings, which live until the full expression containing the
  // call ends, so the bundle must be packed before returning.
  std::vector<std::string_view> parts(documents.begin(), documents.end());
  return sealed::packInputBundle("TVPDFI01", header, parts);
}
// Apart from op, the arguments are pasted in as raw JSON, so a string value brings its own quotes.
// header("split", "[10]", "\"1-3\"") gives
// {"op":"split","input_bytes":[10],"pages":"1-3","watermark_text":null}, while "[true]" passes
// through as a wrongly typed size.
std::string header(const std::string& op, const std::string& sizes, const std::string& pages = "null",
                   const std::string& watermark = "null") {
  return R"({"op":")" + op + R"(","input_bytes":)" + sizes + R"(,"pages":)" + pages + R"(,"watermark_text":)" +
         watermark + "}";
}

class SealedPDFOperationsTest : public testing::SealedJobFixture {};

TEST(SealedPDFOperationsRequestTest, KeySetAndCapAndMessages) {
  testing::expectRequestKeySetsAndCaps(
      {"SealedXPCPDFKitOpsContractError", [](auto d) { SealedXPCPDFKitOpsRequest::decode(d); }, false});
  // The two bound errors are the only ones whose text starts with a machine-like prefix,
  // input_rejected or result_rejected, so the full wording is pinned here.
  EXPECT_EQ(errorDescription(SealedXPCPDFKitOpsContractError::inputTooLarge),
            "input_rejected: sealed PDF input exceeds its bound");
  EXPECT_EQ(errorDescription(SealedXPCPDFKitOpsContractError::outputTooLarge),
            "result_rejected: sealed PDF output exceeds its bound");
}

// Covers unpack from magic to document signature. Size rows expect inputTooLarge whenever a single
// entry is unusable, whatever its type, while a wrong number of entries expects invalidInput.
TEST_F(SealedPDFOperationsTest, InputBundleTable) {
  const std::string doc = "%PDF-1.7 x";  // 10 bytes
  struct Row {
    const char* name;
    std::string bytes;
    Failure expected;
  };
  // A size of 10.0 passes because it is a whole number, whereas 2.5 does not. 104857601 is one
  // byte past kDocumentMaxBytes, and its bundle carries only the 10-byte document, which shows
  // that the bound is tested before the payload is matched.
  const Row rows[] = {
      {"page count", pdfBundle(header("page_count", "[10]"), {doc}), kPassed},
      {"merge of two", pdfBundle(header("merge", "[10,10]"), {doc, doc}), kPassed},
      {"whole float size", pdfBundle(header("page_count", "[10.0]"), {doc}), kPassed},
      {"merge of one", pdfBundle(header("merge", "[10]"), {doc}), kPdfInvalidInput},
      {"split of two", pdfBundle(header("split", "[10,10]", "\"1-2\""), {doc, doc}), kPdfInvalidInput},
      {"split without pages", pdfBundle(header("split", "[10]"), {doc}), kPdfInvalidInput},
      {"split with blank pages", pdfBundle(header("split", "[10]", "\"  \""), {doc}), kPdfInvalidInput},
      {"split", pdfBundle(header("split", "[10]", "\"1-3\""), {doc}), kPassed},
      {"pages given to merge", pdfBundle(header("merge", "[10,10]", "\"1\""), {doc, doc}), kPdfInvalidInput},
      {"empty watermark", pdfBundle(header("watermark", "[10]", "null", "\"\""), {doc}), kPdfInvalidInput},
      {"watermark", pdfBundle(header("watermark", "[10]", "null", "\"DRAFT\""), {doc}), kPassed},
      {"size over 100 MiB", pdfBundle(header("page_count", "[104857601]"), {doc}), kPdfInputTooLarge},
      {"size 0", pdfBundle(header("page_count", "[0]"), {}), kPdfInputTooLarge},
      {"size 2.5", pdfBundle(header("page_count", "[2.5]"), {doc}), kPdfInputTooLarge},
      {"size a string", pdfBundle(header("page_count", "[\"5\"]"), {doc}), kPdfInputTooLarge},
      {"size true", pdfBundle(header("page_count", "[true]"), {doc}), kPdfInputTooLarge},
      {"eleven of 100 MiB", pdfBundle(header("merge", "[" + [] {
                                                 // Each size is exactly at the limit for one
                                                 // document, so only the sum can fail: eleven make
                                                 // 1'153'433'600 bytes against a total of
                                                 // 1'073'741'824. One short document is enough, since
                                                 // the sum is refused before payloads are compared.
                                                 std::string s;
                                                 for (int i = 0; i < 11; ++i) s += (i ? ",104857600" : "104857600");
                                                 return s;
                                               }() + "]"),
                                      {doc}),
       kPdfInputTooLarge},
      {"no sizes", pdfBundle(header("page_count", "[]"), {}), kPdfInvalidInput},
      {"52 sizes", pdfBundle(header("merge", "[" + [] {
                                        // 52 is one more than the permitted 51 documents. Sizes of
                                        // one byte keep the total tiny, so the count alone causes
                                        // the refusal.
                                        std::string s;
                                        for (int i = 0; i < 52; ++i) s += (i ? ",1" : "1");
                                        return s;
                                      }() + "]"),
                             {}),
       kPdfInvalidInput},
      {"not a PDF", pdfBundle(header("merge", "[10,10]"), {doc, "%PDX-1.7 x"}), kPdfInvalidInput},
      {"one byte after", pdfBundle(header("page_count", "[10]"), {doc, "x"}), kPdfInvalidInput},
      {"one byte short", pdfBundle(header("page_count", "[10]"), {doc.substr(1)}), kPdfInvalidInput},
      {"pages key missing", pdfBundle(R"({"op":"page_count","input_bytes":[10],"watermark_text":null})", {doc}),
       kPdfInvalidInput},
      {"op a number", pdfBundle(R"({"op":1,"input_bytes":[10],"pages":null,"watermark_text":null})", {doc}),
       kPdfInvalidInput},
      {"unknown op", pdfBundle(header("rotate", "[10]"), {doc}), kPdfInvalidInput},
      {"other magic", sealed::packInputBundle("TVPDFO01", header("page_count", "[10]"), std::vector<std::string_view>{doc}),
       kPdfInvalidInput},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path where = freshDirectory();
    EXPECT_EQ(failureOf([&] { SealedPDFKitOpsInputBundle::unpack(write(row.bytes), "task-1", where); }), row.expected);
    // A successful unpack leaves its private directory inside where, so the directory is empty
    // exactly when the row is meant to fail.
    EXPECT_EQ(fs::is_empty(where), row.expected != kPassed) << "the private directory is gone after a failure";
  }
  const fs::path where = freshDirectory();
  // The two documents differ in length, 10 and 11 bytes, so that a swap of their order would show
  // in the size of input-1.pdf.
  const auto decoded = SealedPDFKitOpsInputBundle::unpack(write(pdfBundle(header("merge", "[10,11]"), {doc, doc + "!"})),
                                                          "task-1", where);
  EXPECT_EQ(decoded.request.inputCount, 2);
  EXPECT_EQ(decoded.cleanup.parent_path(), where);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the name is left open.
  EXPECT_EQ(decoded.cleanup.filename().string().rfind("tv-sealed-pdf-", 0), 0u);
  // The mask covers owner, group and others, so any access beyond the owner's would fail the
  // comparison.
  EXPECT_EQ((fs::status(decoded.cleanup).permissions() & fs::perms::all), fs::perms::owner_all);
  ASSERT_EQ(decoded.inputs.size(), 2u);
  EXPECT_EQ(decoded.inputs[1], decoded.cleanup / "input-1.pdf");
  EXPECT_EQ(fs::file_size(decoded.inputs[1]), 11u);
  // The bundle is the one from the accepted "page count" row, so the dot in the task ID is the
  // only possible cause of the failure.
  EXPECT_EQ(failureOf([&] {
              SealedPDFKitOpsInputBundle::unpack(write(pdfBundle(header("page_count", "[10]"), {doc})), "task.1",
                                                 freshDirectory());
            }),
            kPdfInvalidInput);
}

// Covers pack for both output kinds. Most metadata comes from the metadata function, which checks
// nothing itself, so rows can describe results that pack has to refuse.
TEST_F(SealedPDFOperationsTest, OutputBundleTable) {
  const fs::path pdf = write("%PDF-1.4 out");  // 12 bytes
  // Also 12 bytes long, so it agrees with its declared size and differs from an accepted file only
  // in its signature.
  const fs::path notPDF = write("<html>......");
  const std::uint64_t twelve[] = {12};
  const std::string countResult =
      R"({"engine":"pdfkit:xpc_v1","object":"pdf.ops.result","op":"page_count","output_count":1,"page_count":3,)"
      R"("usage":{"operations":1}})";
  const std::uint64_t countBytes[] = {countResult.size()};
  const std::string countMeta = SealedPDFKitOpsOutputBundle::metadata("page_count", 3, 1, countBytes);
  // Pins the exact text: keys in sorted order, no white space, and the payload size as a number in
  // a list.
  EXPECT_EQ(countMeta,
            R"({"content_type":"application/json","engine":"pdfkit:xpc_v1","object":"pdf.ops.result","op":"page_count",)"
            R"("output_count":1,"output_kind":"json","page_count":3,"payload_bytes":[)" +
                std::to_string(countResult.size()) + R"(],"usage":{"operations":1}})");
  std::string withText = countResult;
  // Position size() - 1 is just before the closing brace, so the new member lands at the end of
  // the object.
  withText.insert(withText.size() - 1, R"(,"text":"x")");
  const std::uint64_t withTextBytes[] = {withText.size()};
  const std::string textMeta = SealedPDFKitOpsOutputBundle::metadata("extract_text", 3, 1, withTextBytes);
  std::string textResult = withText;
  // The search string includes the quote and comma that follow the value of "op", so it skips the
  // "page_count" key, which is followed by a colon. Ten is the length of page_count.
  textResult.replace(textResult.find("page_count\",\"output"), 10, "extract_text");

  // All 200 entries name the same 12-byte file. That is enough for the limit on outputs, because
  // pack compares counts and sizes but does not ask for distinct paths.
  std::vector<fs::path> twoHundred(200, pdf);
  std::vector<std::uint64_t> twoHundredSizes(200, 12);
  struct Row {
    const char* name;
    std::string metadata;
    std::optional<std::string> inlineJSON;
    std::vector<fs::path> pdfs;
    Failure expected;
  };
  // In "merge of two outputs" the files, sizes and count agree, leaving the one-output rule as the
  // sole fault. "split of 201" goes one past kMaxOutputs, and "PDF one byte longer" declares 11
  // bytes for a file of 12.
  const Row rows[] = {
      {"page count", countMeta, countResult, {}, kPassed},
      {"page count with text", SealedPDFKitOpsOutputBundle::metadata("page_count", 3, 1, withTextBytes), withText, {},
       kPdfInvalidOutput},
      {"extract text", SealedPDFKitOpsOutputBundle::metadata("extract_text", 3, 1,
                                                             std::vector<std::uint64_t>{textResult.size()}),
       textResult, {}, kPassed},
      {"extract text without text", SealedPDFKitOpsOutputBundle::metadata("extract_text", 3, 1, countBytes),
       [&] {
         std::string r = countResult;
         r.replace(r.find("page_count\",\"output"), 10, "extract_text");
         return r;
       }(),
       {}, kPdfInvalidOutput},
      {"page count differs", SealedPDFKitOpsOutputBundle::metadata("page_count", 4, 1, countBytes), countResult, {},
       kPdfInvalidOutput},
      {"merge", SealedPDFKitOpsOutputBundle::metadata("merge", 3, 1, twelve), std::nullopt, {pdf}, kPassed},
      {"merge of two outputs", SealedPDFKitOpsOutputBundle::metadata("merge", 3, 2, std::vector<std::uint64_t>{12, 12}),
       std::nullopt, {pdf, pdf}, kPdfInvalidOutput},
      {"split of 200", SealedPDFKitOpsOutputBundle::metadata("split", 3, 200, twoHundredSizes), std::nullopt,
       twoHundred, kPassed},
      {"split of 201", SealedPDFKitOpsOutputBundle::metadata("split", 3, 201, std::vector<std::uint64_t>(201, 12)),
       std::nullopt, std::vector<fs::path>(201, pdf), kPdfInvalidOutput},
      {"PDF one byte longer", SealedPDFKitOpsOutputBundle::metadata("merge", 3, 1, std::vector<std::uint64_t>{11}),
       std::nullopt, {pdf}, kPdfOutputTooLarge},
      {"not a PDF", SealedPDFKitOpsOutputBundle::metadata("merge", 3, 1, twelve), std::nullopt, {notPDF},
       kPdfInvalidOutput},
      {"PDFs with inline JSON", SealedPDFKitOpsOutputBundle::metadata("merge", 3, 1, twelve), "{}", {pdf},
       kPdfInvalidOutput},
      {"no PDFs", SealedPDFKitOpsOutputBundle::metadata("merge", 3, 1, twelve), std::nullopt, {}, kPdfInvalidOutput},
      {"extra metadata key", R"({"x":1})", std::nullopt, {pdf}, kPdfInvalidOutput},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The counter gives each row its own path, so a file written by an accepted row cannot satisfy
    // or spoil the existence check of a later one.
    const fs::path destination = dir_ / ("out-" + std::to_string(directories_++) + ".bin");
    std::optional<std::string_view> inlineJSON;
    if (row.inlineJSON) inlineJSON = *row.inlineJSON;
    EXPECT_EQ(failureOf([&] { SealedPDFKitOpsOutputBundle::pack(row.metadata, inlineJSON, row.pdfs, destination); }),
              row.expected);
    EXPECT_EQ(fs::exists(destination), row.expected == kPassed);
  }
  // The bundle's bytes: magic, metadata length, metadata, then the inline result.
  const fs::path destination = dir_ / "count.bin";
  SealedPDFKitOpsOutputBundle::pack(countMeta, countResult, {}, destination);
  std::ifstream in(destination, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  const auto view = sealed::unpackOutputBundle(bytes, "TVPDFO01", SealedPDFKitOpsOutputBundle::kMetadataMaxBytes);
  EXPECT_EQ(view.resultJSON, countMeta);
  EXPECT_EQ(view.file, countResult);
  // The 12 is the eight characters of the magic plus a four-byte metadata length.
  EXPECT_EQ(bytes.size(), 12 + countMeta.size() + countResult.size());
}

TEST_F(SealedPDFOperationsTest, ManifestRulesAndRoundTrip) {
  // The document is 9 bytes, counting the newline, to match the size in the header.
  const Sealed s = seal("task-1", "pdfkit_ops", pdfBundle(header("page_count", "[9]"), {"%PDF-1.0\n"}), 4'194'304,
                        [](SealedExecutionManifest& m) {
                          // Sets the output maximum to the highest value kManifest accepts, so
                          // that one byte more in the check below crosses the limit.
                          m.output = {SealedArtifactDescriptor::kAlgorithm, 1'073'872'896, 4'194'304};
                        });
  const auto request = SealedXPCPDFKitOpsRequest::decode(SealedXPCPDFKitOpsRequest{s.signedManifest, "", ""}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  // Each edit works on a fresh copy of the verified manifest, so the checks do not influence one
  // another.
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit) {
    SealedExecutionManifest copy = m;
    edit(copy);
    return sealed::manifestFits(copy, SealedPDFKitOpsInputBundle::kManifest, std::nullopt);
  };
  // The unedited manifest has to fit first; otherwise the refusals below would prove nothing about
  // their edits.
  EXPECT_TRUE(fits([](auto&) {}));
  EXPECT_FALSE(fits([](auto& c) { c.modelID = "m"; }));
  EXPECT_FALSE(fits([](auto& c) { c.output.maximumCiphertextBytes = 1'073'872'897; }));
  EXPECT_FALSE(fits([](auto& c) { c.input.chunkBytes = 65'536; }));

  const auto decoded = SealedPDFKitOpsInputBundle::unpack(decryptFile(m, s.ciphertext, dir_.path()), m.taskID, freshDirectory());
  EXPECT_EQ(decoded.request.operation, "page_count");
  // The file has 15 bytes, as declared in sizes. A merge result can follow a page_count request
  // here because pack never sees the request; it compares the metadata only with the payload.
  const fs::path merged = write("%PDF-1.4 merged");
  const std::uint64_t sizes[] = {15};
  const fs::path bundle = dir_ / "tv-sealed-pdf-output.bin";
  SealedPDFKitOpsOutputBundle::pack(SealedPDFKitOpsOutputBundle::metadata("merge", 2, 1, sizes), std::nullopt,
                                    std::vector<fs::path>{merged}, bundle);
  const std::string opened = sealFileAndOpen(m, bundle, dir_.path());
  EXPECT_EQ(sealed::unpackOutputBundle(opened, "TVPDFO01", 8'192).file, "%PDF-1.4 merged");
  // The input descriptor stands in as the output descriptor, since this step tests only that the
  // response survives its JSON form unchanged.
  const SealedXPCPDFKitOpsResponse response{m.taskID, m.input, 0.5, sealed::engineID("pdfkit_ops", true)};
  EXPECT_EQ(SealedXPCPDFKitOpsResponse::fromJson(response.toJson()), response);
}

}  // namespace sealed_pdf_operations_contract_test
}  // namespace tolvane
