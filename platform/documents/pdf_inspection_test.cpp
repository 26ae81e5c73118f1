/*
 * Runs generated PDFs through inspectPdf, matching refusals by a fragment of their message and
 * accepted documents by page count and encryption flag.
 */
#include "platform/documents/pdf_inspection.h"

#include <gtest/gtest.h>

#include "platform/documents/documents_test_support.h"

namespace tolvane::documents {
namespace {

// Any exception other than PdfRefused escapes and fails the test. "accepted" contains none of the
// expected fragments, so a document let through by mistake fails too and shows up in the output.
std::string refusal(const testing::Bytes& pdf) {
  try {
    inspectPdf(pdf);
  } catch (const PdfRefused& e) {
    return e.what();
  }
  return "accepted";
}

// The cases counted as 1 get past the check on the declared /Count, so their refusal has to come
// from walking the page tree.
TEST(PdfInspectionTest, EachBombIsRefusedForWhatItIs) {
  struct Case {
    const char* what;
    testing::Bytes pdf;
    const char* reason;
  } cases[] = {
      {"nesting", testing::deeplyNestedPdf(), "nests its objects too deeply"},
      {"100,000 pages", testing::hundredThousandPagePdf(true, true), "too many pages"},
      {"100,000 pages counted as 1", testing::hundredThousandPagePdf(true, false), "too many pages"},
      {"one page 100,000 times counted as 1", testing::hundredThousandPagePdf(false, false), "too many pages"},
      {"a huge image", testing::hugeImagePdf(), "image too large"},
      {"huge drawing instructions", testing::hugeContentPdf(), "drawing instructions are too large"},
      {"not a PDF", testing::Bytes{'%', 'P', 'D', 'F', '-', '1'}, "cannot be read"},
  };
  for (const Case& c : cases)
    EXPECT_NE(refusal(c.pdf).find(c.reason), std::string::npos) << c.what << ": " << refusal(c.pdf);
}

TEST(PdfInspectionTest, AnOrdinaryDocumentPassesWithItsPageCount) {
  const PdfInspection inspection = inspectPdf(testing::textPdf({{"one"}, {"two"}}));
  EXPECT_EQ(inspection.pages, 2);
  EXPECT_FALSE(inspection.encrypted);
  // Encryption alone is no ground for refusal: a copy that opens without a password passes with
  // the flag set.
  EXPECT_TRUE(inspectPdf(testing::encryptedCopy(testing::textPdf({{"one"}}))).encrypted);
}

}  // namespace
}  // namespace tolvane::documents
