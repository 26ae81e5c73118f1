// Debian's libtesseract needs libcurl (it fetches an input image given by
// URL), so the compute service's documents module loads libcurl with it.
// These cases hold that recognition never calls it: this program defines
// libcurl's easy functions that libtesseract uses, and the dynamic linker
// binds libtesseract's references to the program's definitions first.
#include "platform/text_recognition/text_recognizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>

#include <tesseract/baseapi.h>
#include <tesseract/renderer.h>

#include "platform/documents/document_images.h"
#include "platform/documents/documents_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace {

std::atomic<int> curlCalls{0};

}  // namespace

extern "C" {
// Refused at once: Tesseract gives the URL up when no handle comes.
void* curl_easy_init() {
  ++curlCalls;
  return nullptr;
}
int curl_easy_setopt(void*, int, ...) {
  ++curlCalls;
  return 1;
}
int curl_easy_perform(void*) {
  ++curlCalls;
  return 1;
}
void curl_easy_cleanup(void*) { ++curlCalls; }
const char* curl_easy_strerror(int) {
  ++curlCalls;
  return "refused by the test";
}
}

namespace tolvane::documents {
namespace {

TEST(TextRecognizerNetworkTest, TesseractsOwnUrlInputReachesTheProgramsCurlFunctions) {
  // Without this the next case would prove nothing: a page given by URL is
  // the one way into libcurl, and it must land here.
  tesseract::TessBaseAPI api;
  ASSERT_EQ(api.Init(nullptr, "eng"), 0);
  tesseract::TessTextRenderer renderer("-");
  curlCalls = 0;
  EXPECT_FALSE(api.ProcessPages("http://127.0.0.1:9/page.png", nullptr, 0, &renderer));
  EXPECT_GT(curlCalls.load(), 0);
}

TEST(TextRecognizerNetworkTest, RecognisingAPageNeverCallsCurl) {
  tolvane::testing::TempDir scratch;
  RecognitionSettings settings;
  settings.languages = {"en-US"};
  settings.scratch = scratch.path();
  const auto picture = vlm::decodeImage(testing::drawLines({"Nothing here goes over the network"}), 4'000'000);
  curlCalls = 0;
  TextRecognizer recognizer(settings);
  const auto lines = recognizer.recognize(picture, std::stop_token{});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Nothing here goes over the network");
  EXPECT_EQ(curlCalls.load(), 0);
}

}  // namespace
}  // namespace tolvane::documents
