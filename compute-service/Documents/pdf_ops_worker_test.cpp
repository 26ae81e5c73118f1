/*
 * Runs executePrepared end to end on small PDFs in a temporary directory, then reads its outputs
 * back with Poppler and the qpdf command, so they are not judged by the worker's own report alone.
 * The fixture gives each run a new numbered working directory. refusal() works out that
 * directory's name before calling run(), which is how it can check that a failed operation removed
 * it. Range parsing and the font size are tested by calling the worker's functions directly,
 * without a document.
 */
#include "compute-service/Documents/pdf_ops_worker.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/Execution/xpc_bounded_file_bundle.h"
#include "platform/documents/documents_test_support.h"
#include "platform/documents/pdf_document.h"
#include "platform/exec/virtual_clock.h"
#include "platform/json/strict_json.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::documents {
namespace {

namespace fs = std::filesystem;
using Error = XPCPDFKitOpsContractError;
using testing::Bytes;

// The page texts of a PDF as Poppler reads them back.
std::vector<std::string> pageTexts(const fs::path& file) {
  const vlm::PdfDocument document = vlm::PdfDocument::openFile(file);
  std::vector<std::string> out;
  for (int i = 0; i < document.pages(); ++i) {
    // A page without text becomes an empty string, so out[i] stays page i. Trailing line feeds and
    // spaces are cut, so the expected texts need not carry Poppler's line ends.
    std::string text = document.text(i).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    out.push_back(text);
  }
  return out;
}

// qpdf exits 0 only when it finds neither errors nor warnings, so a file that is merely repairable
// fails here too. The command must be on the PATH: without it the shell's exit status is nonzero
// and the check fails.
bool qpdfCheckPasses(const fs::path& file) {
  const std::string command = "qpdf --check '" + file.string() + "' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class PDFOpsWorkerTest : public ::testing::Test {
 protected:
  fs::path input(const std::string& name, const Bytes& bytes) {
    const fs::path file = dir_ / name;
    testing::writeFile(file, bytes);
    return file;
  }
  // The counter goes up before it is used, so the first directory is work-1. refusal() relies on
  // this numbering.
  fs::path workingDirectory() {
    const fs::path directory = dir_ / ("work-" + std::to_string(++runs_));
    fs::create_directory(directory);
    return directory;
  }
  PDFOpsResult run(const std::string& op, const std::vector<fs::path>& inputs, std::optional<std::string> pages = {},
                   std::optional<std::string> text = {}) {
    const XPCPDFKitOpsRequest request{"task-1", op, static_cast<std::int64_t>(inputs.size()), pages, text};
    // The empty stop token has no stop state, so cancellation is never requested in these runs.
    return PDFOpsWorker::executePrepared(request, inputs, workingDirectory(), {}, clock_);
  }
  // The contract case an operation failed with, or -1.
  int refusal(const std::string& op, const std::vector<fs::path>& inputs, std::optional<std::string> pages = {}) {
    // run() will raise runs_ by one, so the name is taken ahead: with runs_ at 0 the directory
    // checked is work-1. Computed after the call, runs_ + 1 would name a directory that never
    // existed, and the check below would prove nothing.
    const fs::path directory = dir_ / ("work-" + std::to_string(runs_ + 1));
    try {
      run(op, inputs, pages);
    } catch (const contracts::ContractError& e) {
      EXPECT_FALSE(fs::exists(directory)) << "the working directory goes with the failure";
      return e.code();
    }
    return -1;
  }

  ::tolvane::testing::TempDir dir_{"pdf-ops"};
  int runs_ = 0;
  exec::VirtualClock clock_;
  // Must stay below dir_, since members are initialized in order of declaration and input() writes
  // into dir_.
  fs::path three_ = input("three.pdf", testing::textPdf({{"Page one"}, {"Page two"}, {"Page three"}}));
};

TEST_F(PDFOpsWorkerTest, PageCountAndTextAreInline) {
  const PDFOpsResult count = run("page_count", {three_});
  EXPECT_EQ(count.output, PDFOpsResult::Output::inlineJSON);
  EXPECT_EQ(
      count.inlineJSON,
      R"({"engine":"pdfkit:xpc_v1","object":"pdf.ops.result","op":"page_count","output_count":1,"page_count":3,"usage":{"operations":1}})");
  EXPECT_EQ(count.outputBytes, 0);
  EXPECT_EQ(count.pageCount, 3);

  const fs::path blankSecond = input("two.pdf", testing::textPdf({{"Only text / here"}, {}}));
  // Page one gives "Only text / here\n", the separator adds "\n" and the blank page adds nothing.
  // Parsing the JSON first also undoes the "\/" escape.
  const json::Json text = json::parse(run("extract_text", {blankSecond}).inlineJSON);
  EXPECT_EQ(text["text"], "Only text / here\n\n") << "the page's own line feed, then one between pages";
}

TEST_F(PDFOpsWorkerTest, MergeExtractAndSplitCopyThePagesInOrder) {
  const fs::path two = input("two.pdf", testing::textPdf({{"Second A"}, {"Second B"}}));
  const PDFOpsResult merged = run("merge", {two, three_});
  EXPECT_EQ(merged.pageCount, 2) << "the first input's count";
  ASSERT_EQ(merged.output, PDFOpsResult::Output::file);
  EXPECT_EQ(pageTexts(merged.file),
            (std::vector<std::string>{"Second A", "Second B", "Page one", "Page two", "Page three"}));
  EXPECT_TRUE(qpdfCheckPasses(merged.file));
  EXPECT_EQ(merged.outputBytes, static_cast<std::int64_t>(fs::file_size(merged.file)));
  // The mask drops the set-id and sticky bits, leaving the nine permission bits to equal 0600.
  EXPECT_EQ(fs::status(merged.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Ranges are taken as written, neither sorted nor made unique: 1-2 gives pages 1 and 2, 2-3
  // gives 2 and 3, then 1 comes again, five pages in all.
  const PDFOpsResult extracted = run("extract_pages", {three_}, " 1-2 , 2 - 3,1");
  EXPECT_EQ(pageTexts(extracted.file),
            (std::vector<std::string>{"Page one", "Page two", "Page two", "Page three", "Page one"}));
  EXPECT_TRUE(qpdfCheckPasses(extracted.file));

  const PDFOpsResult split = run("split", {three_}, "1-2,3");
  ASSERT_EQ(split.output, PDFOpsResult::Output::bundle);
  EXPECT_EQ(split.outputCount, 2);
  EXPECT_EQ(split.file.filename(), "parts.bundle");
  EXPECT_FALSE(fs::exists(split.cleanup / "part-1.pdf")) << "parts go once packed";
  const auto parts = XPCBoundedFileBundle::unpack(split.file, dir_.path(), "pdf", 200, 1 << 30, "test");
  // Stops the test here on a wrong count, because parts[0] and parts[1] are indexed next.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(pageTexts(parts[0]), (std::vector<std::string>{"Page one", "Page two"}));
  EXPECT_EQ(pageTexts(parts[1]), (std::vector<std::string>{"Page three"}));
  for (const auto& part : parts) EXPECT_TRUE(qpdfCheckPasses(part));
}

TEST_F(PDFOpsWorkerTest, AWatermarkIsLaidOverEveryPage) {
  const PDFOpsResult stamped = run("watermark", {three_}, std::nullopt, "DRAFT");
  ASSERT_EQ(stamped.output, PDFOpsResult::Output::file);
  EXPECT_TRUE(qpdfCheckPasses(stamped.file));
  const auto texts = pageTexts(stamped.file);
  ASSERT_EQ(texts.size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The rotated stamp comes back in pieces: its letters, in order.
    std::string letters;
    // The cast matters: std::isspace is undefined for a negative char, which any byte above 127
    // can be.
    for (const char c : texts[i]) {
      if (!std::isspace(static_cast<unsigned char>(c))) letters += c;
    }
    EXPECT_NE(letters.find("DRAFT"), std::string::npos) << texts[i];
    EXPECT_NE(texts[i].find(i == 0 ? "Page one" : i == 1 ? "Page two" : "Page three"), std::string::npos) << texts[i];
  }
  EXPECT_FALSE(fs::exists(stamped.cleanup / "stamp.pdf"));
  EXPECT_EQ(refusal("watermark", {three_}), static_cast<int>(Error::executionFailed)) << "no text";
  // The three results fit width · 1.6 / characters held between 24 and 96: 979.2 / 20 is 48.96,
  // while 979.2 / 2 = 489.6 comes out as 96 and 979.2 / 60 = 16.32 as 24.
  EXPECT_DOUBLE_EQ(PDFOpsWorker::watermarkFontSize(612, 2), 96);
  EXPECT_DOUBLE_EQ(PDFOpsWorker::watermarkFontSize(612, 60), 24);
  EXPECT_DOUBLE_EQ(PDFOpsWorker::watermarkFontSize(612, 20), 48.96);
}

TEST_F(PDFOpsWorkerTest, PageRanges) {
  struct Good {
    const char* text;
    std::vector<PageRange> ranges;
  } good[] = {
      {"1-3, 5", {{1, 3}, {5, 5}}}, {"2-2", {{2, 2}}},     {"1-3,2-4", {{1, 3}, {2, 4}}},
      {" 2 - 4 ", {{2, 4}}},        {"+1-\t+2", {{1, 2}}},
  };
  for (const Good& g : good) EXPECT_EQ(PDFOpsWorker::ranges(std::string(g.text), 5), g.ranges) << g.text;
  std::string many;
  for (int i = 0; i < 201; ++i) many += i == 0 ? "1" : ",1";
  // With five pages, "6" is past the end. A line feed is refused although spaces and tabs pass,
  // and the twenty-digit number does not fit 64 bits, so it must be refused and not wrapped.
  const char* bad[] = {"0", "3-1", "6", "1-", "-2", "1,,2", "1;2", "", "2 -4\n", "a", "99999999999999999999"};
  for (const char* text : bad)
    EXPECT_THROW(PDFOpsWorker::ranges(std::string(text), 5), contracts::ContractError) << text;
  EXPECT_THROW(PDFOpsWorker::ranges(std::nullopt, 5), contracts::ContractError);
  EXPECT_THROW(PDFOpsWorker::ranges(many, 5), contracts::ContractError) << "201 pieces";
  // Dropping the first two characters, "1,", leaves exactly 200 pieces.
  EXPECT_NO_THROW(PDFOpsWorker::ranges(many.substr(2), 5)) << "200 pieces";
  // 5,000 pages selected pass, 5,001 do not.
  EXPECT_NO_THROW(PDFOpsWorker::ranges(std::string("1-2500,1-2500"), 5000));
  // Pages count once for each time they are selected: 2,500 + 2,501 is 5,001, though only 2,501
  // different pages are named.
  EXPECT_THROW(PDFOpsWorker::ranges(std::string("1-2500,1-2501"), 5000), contracts::ContractError);
}

TEST_F(PDFOpsWorkerTest, DocumentsThatAreRefused) {
  const int invalid = static_cast<int>(Error::invalidInput);
  const Bytes threeBytes = testing::readFile(three_);
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"encrypted, even without a password", testing::encryptedCopy(threeBytes)},
      {"not a PDF", Bytes{'n', 'o', 'p', 'e'}},
      {"deep nesting", testing::deeplyNestedPdf()},
      {"100,000 pages", testing::hundredThousandPagePdf(true, true)},
      {"one page referenced 100,000 times", testing::hundredThousandPagePdf(false, true)},
      {"100,000 pages counted as 1", testing::hundredThousandPagePdf(true, false)},
      {"one page referenced 100,000 times, counted as 1", testing::hundredThousandPagePdf(false, false)},
      {"a huge image", testing::hugeImagePdf()},
      {"80 MiB of drawing instructions", testing::hugeContentPdf()},
  };
  for (const Case& c : cases) {
    const fs::path file = input("refused.pdf", c.bytes);
    EXPECT_EQ(refusal("page_count", {file}), invalid) << c.what;
    // The bad file comes second, behind a good one, so a check of the first input alone would not
    // pass.
    EXPECT_EQ(refusal("merge", {three_, file}), invalid) << c.what << " as a further merge input";
  }
  // The last three are faults of the request, not of a document: an unknown operation, no input,
  // and page 4 of a three-page file.
  EXPECT_EQ(refusal("rotate", {three_}), invalid);
  EXPECT_EQ(refusal("page_count", {}), invalid);
  EXPECT_EQ(refusal("split", {three_}, "1,4"), invalid);
}

}  // namespace
}  // namespace tolvane::documents
