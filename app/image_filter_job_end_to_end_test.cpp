// Image filters from the coordinator's signed assignment to its committed
// result, through the provider host, the runner and the real, sandboxed
// compute service (its "image" job family module). Every filtered picture is
// held against the filter's definition computed here in double precision;
// the largest error allowed, in 8-bit codes, is stated per filter. A PNG
// whose header claims gigapixels is refused by the service before decoding.
#include <gtest/gtest.h>

#include "app/Execution/image_filter_contract.h"
#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_image_filter_contract.h"
#include "app/Execution/vision_ocr_payload.h"
#include "app/provider_host_test_support.h"
#include "app/sealed_job_test_support.h"
#include "compute-service/Images/image_test_support.h"
#include "compute-service/VisionLanguage/document_test_support.h"
#include "compute-service/VisionLanguage/vlm_document_decoder.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace image_filter_job {

using namespace std::chrono_literals;
namespace pictures = images::testing;

constexpr char kWorkload[] = "image_filter";

// The account lists image_filter as its one sealed workload. The fixture is built on it, so the
// plain and the sealed tests run under the same account.
ControlPlaneAccount filterAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {kWorkload};
  return account;
}

// Copies by iterator range, so zero bytes inside a PNG or PDF survive. The string is only a byte
// container for base64Encode.
std::string asText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The result's picture goes through the same decodeImage and pixel limit as the input picture, so
// a difference between them comes from the filter and not from two decoders.
vlm::RgbImage decodedPNG(const json::Json& result) {
  const auto png = json::base64Decode(result["result_b64"].get<std::string>()).value();
  return vlm::decodeImage(png, vlm::kMaxDecodedPixels);
}

// Shared steps of the three tests: start the host, send an assignment through router_, wait for
// its terminal frame, compare the pictures, then commit. Each test calls start() itself before it
// sends anything.
class ImageFilterJobEndToEndTest : public ProviderHostFixture {
 protected:
  ImageFilterJobEndToEndTest() : ProviderHostFixture("image-filter-e2e", filterAccount()) {}

  void start() { startOnAServingMachine({kWorkload}); }

  // The input travels as JSON text inside the signed task. The sealed test doesn't use this and
  // sends the task that sealedJob prepares.
  json::Json plainAssignment(const std::string& taskId, const json::Json& input) {
    TaskAssignment task = durableAssignment(taskId, kWorkload, "marketplace_standard");
    task.inlineInputJSON = json::dump(input);
    return task.toJson();
  }

  // The "complete" frame's payload, or a failure naming what came instead.
  json::Json completed(const std::string& taskId) {
    // Throws instead of using ASSERT, which cannot return from a function with a result. The
    // exception ends the calling test, so no later check runs on a missing payload.
    const auto frame = terminal(taskId, 120s);
    if (!frame) throw std::runtime_error("no terminal frame for " + taskId);
    if ((*frame)["type"] != "complete") throw std::runtime_error("not complete: " + frame->dump());
    return (*frame)["payload"];
  }

  // png_ must stay declared before input_, whose initializer decodes it. The references thus start
  // from the same 8-bit codes that the service reads from the file.
  std::vector<std::uint8_t> png_ = vlm::testing::png(29, 17, pictures::scene);
  pictures::Picture input_ = pictures::fromCodes(vlm::decodeImage(png_, vlm::kMaxDecodedPixels));
};

TEST_F(ImageFilterJobEndToEndTest, EveryFilterComesBackAsItsDefinitionSays) {
  start();
  struct Case {
    std::string op;
    double amount;
    int maxError;  // 8-bit codes; the service computes in single precision
  };
  // The third number is the tolerance: invert must match to the exact code, auto_enhance may be
  // off by two. An amount of 0 is still sent and also handed to the reference.
  const Case cases[] = {{"grayscale", 0, 1},  {"sepia", 0.7, 1},      {"invert", 0, 0},
                        {"blur", 3, 1},       {"sharpen", 1.5, 1},    {"brightness", -0.25, 1},
                        {"contrast", 1.8, 1}, {"saturation", 2.5, 1}, {"auto_enhance", 0, 2}};
  int n = 0;
  for (const Case& c : cases) {
    // Gives filter-1 to filter-9. Each job needs its own id, because frames are looked up and
    // committed by it.
    const std::string taskId = "filter-" + std::to_string(++n);
    // The additional braces make "ops" a list with a single operation and "images_b64" a list with
    // a single picture.
    router_.sendSigned("assign", plainAssignment(taskId, {{"ops", {{{"op", c.op}, {"amount", c.amount}}}},
                                                          {"images_b64", {json::base64Encode(asText(png_))}}}));
    const json::Json payload = completed(taskId);
    EXPECT_EQ(payload["engine_used"], "image_filter");
    EXPECT_EQ(payload["metering"]["images"], 1);
    const json::Json result = json::parse(payload.value("inline_result_json", std::string("{}")));
    EXPECT_EQ(result["object"], "image.filter.result");
    EXPECT_EQ(result["ops_applied"], json::Json({c.op}));
    const vlm::RgbImage got = decodedPNG(result["results"][0]);
    // A wrong size stops the test here, since comparing pixel by pixel means nothing for pictures
    // of different sizes.
    ASSERT_EQ(got.width, 29);
    ASSERT_EQ(got.height, 17);
    EXPECT_LE(pictures::largestError(got, pictures::reference(input_, c.op, c.amount)), c.maxError) << c.op;
    commit(taskId);
  }
}

TEST_F(ImageFilterJobEndToEndTest, AChainOverAnImageAndAPdfAndARefusedBomb) {
  start();
  // Two pages of 36 by 18 points each. They go in as one entry of images_b64 and come back as two
  // results.
  const std::string pdf = asText(vlm::testing::pdf(2, 36, 18));
  // Here "ops" sits under "payload", not at the top level as in the test above, and "Mono" is
  // given without an amount.
  router_.sendSigned(
      "assign",
      plainAssignment("chain", {{"payload", {{"ops", {{{"op", "Mono"}}, {{"op", "blur"}, {"amount", 1.2}}}}}},
                                {"images_b64", {json::base64Encode(asText(png_)), json::base64Encode(pdf)}}}));
  const json::Json payload = completed("chain");
  // The metering counts the service's images: the PDF gave two pages.
  EXPECT_EQ(payload["metering"]["images"], 3);
  const json::Json result = json::parse(payload["inline_result_json"].get<std::string>());
  // The result reports "Mono" under the name "grayscale", in the order in which the operations
  // were requested.
  EXPECT_EQ(result["ops_applied"], json::Json({"grayscale", "blur"}));
  ASSERT_EQ(result["results"].size(), 3u);
  // The reference feeds the grayscale picture into the blur, in the order of the request. The
  // limit of one code holds for the whole chain, not for each step.
  EXPECT_LE(pictures::largestError(decodedPNG(result["results"][0]),
                                   pictures::reference(pictures::reference(input_, "grayscale", 0), "blur", 1.2)),
            1);
  // "image" counts from 1 across the expanded inputs: the PNG is 1 and the PDF's pages are 2 and
  // 3, so index 2 is the second page.
  EXPECT_EQ(result["results"][2]["image"], 3);
  // A point is 1/72 inch, so 36 / 72 * 200 = 100 pixels.
  EXPECT_EQ(result["results"][2]["width"], 100) << "36 points at 200 dots per inch";
  commit("chain");

  // 60,000 x 60,000 pixels claimed by a few hundred bytes: the service's
  // decoder refuses the header (the analysis contract's invalidInput).
  router_.sendSigned(
      "assign",
      plainAssignment("bomb", {{"image_b64", json::base64Encode(asText(pictures::pngClaiming(60'000, 60'000)))}}));
  // Calls terminal() directly, because completed() throws on a frame of any type but "complete".
  const auto failed = terminal("bomb", 120s);
  ASSERT_TRUE(failed);
  ASSERT_EQ((*failed)["type"], "failed") << failed->dump();
  // A frame without a reason yields an empty string, in which find() returns npos, so a missing
  // reason fails the check too.
  EXPECT_NE((*failed)["payload"].value("reason", std::string()).find("(XPCVisionAnalysisContractError error 6.)"),
            std::string::npos)
      << failed->dump();

  // Refused by the runner before any input is read.
  router_.sendSigned("assign", plainAssignment("vignette", {{"ops", {{{"op", "vignette"}}}}}));
  const auto refused = terminal("vignette", 60s);
  ASSERT_TRUE(refused);
  EXPECT_NE((*refused)["payload"].value("reason", std::string()).find("unsupported operation"), std::string::npos)
      << refused->dump();
}

TEST_F(ImageFilterJobEndToEndTest, ASealedFilterComesBackAsCiphertextThatOpensToTheImages) {
  start();
  // The input is sealed to the executor key, which the control plane holds only some time after
  // the start. Without this wait the next line could dereference an empty optional.
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());
  // The sealed input has two parts: the options as JSON and the list of named files. Here the
  // picture is raw PNG bytes, not base64.
  const std::vector<std::uint8_t> plaintext = XPCVisionOCRPayload::encode(
      {{"ops", {{{"op", "invert"}, {"amount", 0}}, {{"op", "contrast"}, {"amount", 1.5}}}}}, {{"a.png", png_}});
  const std::string taskId = "sealed-filter-1";
  const SealedJob job = sealedJob(sealer, crypto::ByteView(plaintext.data(), plaintext.size()),
                                  {taskId, kWorkload, 20'987'904, "input-" + taskId}, coordinator_, downloads_);
  // The task key made while sealing the input is needed again below to open the output.
  const crypto::Bytes& taskKey = job.taskKey;
  router_.sendSigned("assign", job.task.toJson());

  const json::Json payload = completed(taskId);
  // The suffix tells the sealed path from the plain one, which reports just "image_filter".
  EXPECT_EQ(payload["engine_used"], "image_filter:sealed_xpc_file_v1");
  // An inline result would put the readable document into the frame.
  EXPECT_FALSE(payload.contains("inline_result_json"));
  const auto uploaded = uploads_.body(taskId);
  ASSERT_TRUE(uploaded);
  // Plain results carry this text as their "object", so finding it in the upload would mean that
  // the document left unencrypted.
  EXPECT_EQ(uploaded->find("image.filter.result"), std::string::npos) << "the app uploads ciphertext only";
  const std::string opened = openSealedOutput(sealer, taskKey, taskId, payload, *uploaded);
  // The opened bundle holds a small result JSON with the image count, and a file with the full
  // result document including the pictures.
  const sealed::OutputBundleView view =
      sealed::unpackOutputBundle(opened, SealedImageFilterOutput::kMagic, SealedImageFilterOutput::kHeaderMaxBytes);
  EXPECT_EQ(json::parse(std::string(view.resultJSON))["image_count"], 1);
  const json::Json result = json::parse(std::string(view.file));
  EXPECT_LE(pictures::largestError(decodedPNG(result["results"][0]),
                                   pictures::reference(pictures::reference(input_, "invert", 0), "contrast", 1.5)),
            1);
  commit(taskId);
}

}  // namespace image_filter_job
}  // namespace tolvane::testing
