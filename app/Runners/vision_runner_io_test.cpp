// Which input a vision task's images come from, and the limits and texts of
// each inline form, measured before anything is decoded; then the inputs as
// pictures, a PDF's pages drawn at 200 dots per inch.
#include "app/Runners/vision_runner_io.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/Networking/trusted_download.h"
#include "app/Runners/runner_error.h"
#include "platform/documents/documents_test_support.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace vision_runner_io_test {

using Bytes = std::vector<std::uint8_t>;

std::string b64(const std::string& text) { return json::base64Encode(text); }

// What a resolve gave: an empty `error` means success, and after a RunnerError `blobs` stays
// empty.
struct Outcome {
  std::vector<VisionRunnerIO::InputBlob> blobs;
  std::string error;
};

// Runs the coroutine to its end on a private io_context. The input is dumped to text first, so
// each case also passes through the parsing of the task's inline JSON. Only RunnerError becomes
// text; another exception escapes and fails the test.
Outcome resolve(const json::Json& input, std::optional<std::string> inputURI = std::nullopt) {
  TaskAssignment task;
  task.id = "vision-io-1";
  task.inlineInputJSON = input.dump();
  task.inputURI = std::move(inputURI);
  const TrustedDownload download(TrustedDownload::Options{.clock = exec::systemClock()});
  asio::io_context io;
  auto future = asio::co_spawn(io, VisionRunnerIO::resolveInputBlobs(task, download), asio::use_future);
  // Returns once the coroutine has finished, so the future is ready and get() below does not wait.
  io.run();
  Outcome out;
  try {
    out.blobs = future.get();
  } catch (const RunnerError& e) {
    out.error = e.what();
  }
  return out;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Covers the precedence of the forms, the fallback to the payload and the skipping of values of
// the wrong type, all with inline data so that nothing is downloaded.
TEST(VisionRunnerIOTest, TheFirstPresentFormGivesTheBlobs) {
  struct Case {
    const char* name;
    json::Json input;
    std::vector<VisionRunnerIO::InputBlob> blobs;
  };
  // Inline images carry no name; only "input_b64" takes one from "filename". The empty-list case
  // has a usable image in its payload, so its empty result shows that the list decided.
  const std::vector<Case> cases = {
      {"one image", {{"image_b64", b64("img")}}, {{bytesOf("img"), std::nullopt}}},
      {"data URL prefix", {{"image_b64", "data:image/png;base64," + b64("png")}}, {{bytesOf("png"), std::nullopt}}},
      {"list in order", {{"images_b64", {b64("a"), b64("b")}}}, {{bytesOf("a"), std::nullopt}, {bytesOf("b"), std::nullopt}}},
      {"the single image comes before the list",
       {{"images_b64", {b64("a")}}, {"image_b64", b64("one")}},
       {{bytesOf("one"), std::nullopt}}},
      {"nested payload", {{"payload", {{"image_b64", b64("deep")}}}}, {{bytesOf("deep"), std::nullopt}}},
      {"top level wins over the payload",
       {{"image_b64", b64("top")}, {"payload", {{"image_b64", b64("deep")}}}},
       {{bytesOf("top"), std::nullopt}}},
      {"a file keeps its name", {{"input_b64", b64("%PDF-1.4")}, {"filename", "doc.pdf"}}, {{bytesOf("%PDF-1.4"), "doc.pdf"}}},
      {"a value of another type is skipped",
       {{"image_b64", 5}, {"images_b64", {b64("x")}}},
       {{bytesOf("x"), std::nullopt}}},
      {"an empty list at the top level decides: the payload is not read",
       {{"images_b64", json::Json::array()}, {"payload", {{"image_b64", b64("deep")}}}},
       {}},
      {"the payload's list when the top level has no input",
       {{"prompt", "hi"}, {"payload", {{"images_b64", {b64("p")}}}}},
       {{bytesOf("p"), std::nullopt}}},
      {"nothing", {{"prompt", "hi"}}, {}},
  };
  for (const Case& c : cases) {
    const Outcome out = resolve(c.input);
    // Checked along with the blobs, because the cases that expect none would otherwise also pass
    // on a refusal.
    EXPECT_EQ(out.error, "") << c.name;
    EXPECT_EQ(out.blobs, c.blobs) << c.name;
  }
}

// Pins the exact texts, since they are what the owner of a task reads, and then the accepted side
// of the list and file limits.
TEST(VisionRunnerIOTest, RefusalsWithTheirTexts) {
  // 69,905,068 unpadded characters carry 52,428,801 bytes: one past the image cap.
  const std::string pastImageCap(69'905'068, 'A');
  struct Case {
    const char* name;
    json::Json input;
    std::string error;
  };
  // The two oversized cases take different paths to one text. As "image_b64" the size is worked
  // out from the characters and refused before decoding. As "big.png" it fits the larger file cap,
  // is decoded to zero bytes without a "%PDF" start, and is then held to the image cap.
  const std::vector<Case> cases = {
      {"bad base64", {{"image_b64", "not base64!"}}, "Execution failed: Inline image is not valid base64"},
      {"bad file base64", {{"input_b64", "@@@@"}}, "Execution failed: Inline file is not valid base64"},
      {"image one past its cap", {{"image_b64", pastImageCap}},
       "Execution failed: Inline image (52428801 bytes) exceeds the 52428800-byte limit"},
      {"list of 65", {{"images_b64", std::vector<std::string>(65, b64("a"))}},
       "Execution failed: Batch of 65 images exceeds the 64-image per-task limit"},
      {"a non-PDF file is held to the image cap", {{"input_b64", pastImageCap}, {"filename", "big.png"}},
       "Execution failed: Inline image (52428801 bytes) exceeds the 52428800-byte limit"},
      {"an image URL that is not https", {{"image_url", "http://127.0.0.1/a.png"}}, ""},
  };
  for (const Case& c : cases) {
    const Outcome out = resolve(c.input);
    // An empty expected text stands for a refusal worded by the downloader: only the common prefix
    // is checked. rfind from position 0 returns 0 just when the text starts with it.
    if (c.error.empty()) {
      EXPECT_EQ(out.error.rfind("Execution failed: ", 0), 0u) << c.name << ": " << out.error;
    } else {
      EXPECT_EQ(out.error, c.error) << c.name;
    }
  }
  // Sixty-four images are accepted; a PDF file may pass the image cap.
  EXPECT_EQ(resolve({{"images_b64", std::vector<std::string>(64, b64("a"))}}).blobs.size(), 64u);
  // 4 + 52,428,800 = 52,428,804 bytes, over the image cap but under the file cap. No filename is
  // given, so the "%PDF" start alone earns the larger limit.
  std::string pdf = json::base64Encode(std::string("%PDF") + std::string(52'428'800, ' '));
  EXPECT_EQ(resolve({{"input_b64", pdf}}).blobs.at(0).bytes.size(), 52'428'804u);
}

// Sizes are width and height in output order. They stay empty when decoding throws, because
// decodeImages then returns no pictures at all.
struct Pictures {
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
  std::string error;
};

// Decodes on the calling thread with the default token.
Pictures picturesOf(const std::vector<VisionRunnerIO::InputBlob>& blobs) {
  Pictures out;
  try {
    for (const vlm::RgbImage& image : VisionRunnerIO::decodeImages(blobs)) {
      // Three bytes a pixel with no padding between rows.
      EXPECT_EQ(image.rgb.size(), static_cast<std::size_t>(image.width * image.height * 3));
      out.sizes.emplace_back(image.width, image.height);
    }
  } catch (const RunnerError& e) {
    out.error = e.what();
  }
  return out;
}

// Checks order and exact sizes together: an added, lost or reordered page changes the list.
TEST(VisionRunnerIOTest, PicturesComeInInputOrderWithEachPdfPageDrawnAt200Dpi) {
  namespace docs = documents::testing;
  const Bytes lines = docs::drawLines({"one line"});
  const Bytes letter = docs::textPdf({{"a letter page"}, {"another"}});
  // 595 x 200 / 72 = 1652.78 and 842 x 200 / 72 = 2338.89. The fractions are cut, not rounded,
  // hence the expected 1652 x 2338; letter pages come out whole at 1700 x 2200.
  const Bytes a4 = docs::textPdf({{"an A4 page"}}, 595, 842);
  using Size = std::pair<std::int64_t, std::int64_t>;
  struct Case {
    const char* name;
    std::vector<VisionRunnerIO::InputBlob> blobs;
    std::vector<Size> sizes;
    std::string error;
  };
  // The same kind of unusable bytes ends in two ways: without a PDF name they are dropped and the
  // next picture still comes, with one they fail the call. "Scan.PDF" also shows that the name's
  // case does not matter, and the 65-page document meets the same limit text as a list.
  const std::vector<Case> cases = {
      {"an image, then a two-page letter document",
       {{lines, std::nullopt}, {letter, std::nullopt}},
       {{1400, 120}, {1700, 2200}, {1700, 2200}}},
      {"an A4 page", {{a4, std::nullopt}}, {{1652, 2338}}},
      {"a PDF by its bytes under a picture's name", {{a4, "https://x.test/scan.png"}}, {{1652, 2338}}},
      {"a blob that is no picture is left out", {{bytesOf("not an image"), std::nullopt}, {lines, std::nullopt}},
       {{1400, 120}}},
      {"a PDF name on bytes that are none", {{bytesOf("not a document"), "Scan.PDF"}}, {},
       "Execution failed: Could not parse PDF"},
      {"65 pages", {{docs::textPdf(std::vector<std::vector<std::string>>(65, std::vector<std::string>{})), std::nullopt}},
       {}, "Execution failed: Batch of 65 images exceeds the 64-image per-task limit"},
  };
  for (const Case& c : cases) {
    const Pictures out = picturesOf(c.blobs);
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_EQ(out.sizes, c.sizes) << c.name;
  }
}

// The only case that goes through both stages, from the inline JSON to finished pictures.
TEST(VisionRunnerIOTest, ATaskInputBecomesItsPicturesOffTheCallersThread) {
  TaskAssignment task;
  task.id = "vision-io-2";
  // Two items go in, and the second decodes as base64 but is no picture, so a single image should
  // remain.
  task.inlineInputJSON =
      json::dump({{"images_b64", {json::base64Encode(documents::testing::drawLines({"a", "b"})),
                                  json::base64Encode(std::string("no picture"))}}});
  const TrustedDownload download(TrustedDownload::Options{.clock = exec::systemClock()});
  asio::io_context io;
  auto future = asio::co_spawn(io, VisionRunnerIO::images(task, download), asio::use_future);
  // Keeps running while the coroutine waits for the worker pool, because the spawned coroutine
  // counts as outstanding work; the result is ready afterwards.
  io.run();
  const std::vector<vlm::RgbImage> images = future.get();
  // An assertion that stops the test, since the lines below index the first element.
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, 1400);
  // Two drawn lines at 120 pixels each, against 120 for the single line in the test above.
  EXPECT_EQ(images[0].height, 240);
}

}  // namespace vision_runner_io_test
}  // namespace tolvane
