// HEIC conversion from the coordinator's signed assignment to its committed
// result, through the provider host, the runner and the real, sandboxed
// compute service (its "image" job family module). The HEIC files that come
// back are read again with libheif here: the photo within the quality floor
// of its round trip, the PDF's pages at 200 dots per inch, in order. A HEIC
// file whose header claims gigapixels is refused before decoding.
#include <gtest/gtest.h>

#include <cmath>

#include "app/Execution/heic_conversion_contract.h"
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
namespace heic_job {

using namespace std::chrono_literals;

// Names the workload in the account and the assignments; the engine_used values expected below
// begin with the same text.
constexpr char kWorkload[] = "videotoolbox_heic";
// Quality 0.8 on a smooth 8-bit picture: the round trip keeps above this.
constexpr double kMinimumPSNR = 38.0;

ControlPlaneAccount heicAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {kWorkload};
  return account;
}

// Copies byte for byte, zero bytes included, because the base64 encoder is handed strings here.
std::string asText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// At 64 x 48 no channel wraps: red ends at 189, green at 188, and blue stays between 68 and 188.
// From x = 86 or y = 64 the casts would wrap and put hard edges in the picture, which compress
// worse.
std::array<std::uint8_t, 3> smooth(int x, int y) {
  return {static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 4),
          static_cast<std::uint8_t>(128 + 60 * std::sin(x / 9.0))};
}

// Peak signal-to-noise ratio in decibels over all colour samples together. Both pictures must have
// the same size, since the loop runs to the length of a and reads b at the same index. The 38 dB
// floor allows a mean squared error of about 10.3, or some 3.2 levels per sample. Identical
// pictures give 99 instead of a division by zero.
double psnr(const vlm::RgbImage& a, const vlm::RgbImage& b) {
  double squared = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) squared += std::pow(double(a.rgb[i]) - double(b.rgb[i]), 2);
  const double mse = squared / static_cast<double>(a.rgb.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The pictures of a result document, decoded by libheif, and their byte total.
std::pair<std::vector<vlm::RgbImage>, std::int64_t> heicImages(const json::Json& result) {
  std::vector<vlm::RgbImage> images;
  std::int64_t total = 0;
  for (const auto& text : result["images_b64"]) {
    const auto heic = json::base64Decode(text.get<std::string>()).value();
    // An ISO media file opens with a four-byte box size, then the box type "ftyp" and the major
    // brand, here "heic".
    EXPECT_EQ(std::string(heic.begin() + 4, heic.begin() + 12), "ftypheic");
    // Counts decoded file bytes, not the base64 text, which is about a third longer.
    total += static_cast<std::int64_t>(heic.size());
    images.push_back(vlm::decodeImage(heic, vlm::kMaxDecodedPixels));
  }
  return {std::move(images), total};
}

class HeicJobEndToEndTest : public ProviderHostFixture {
 protected:
  HeicJobEndToEndTest() : ProviderHostFixture("heic-e2e", heicAccount()) {}

  void start() { startOnAServingMachine({kWorkload}); }

  // The input goes into the task as JSON text, not as a nested object.
  json::Json plainAssignment(const std::string& taskId, const json::Json& input) {
    TaskAssignment task = durableAssignment(taskId, kWorkload, "marketplace_standard");
    task.inlineInputJSON = json::dump(input);
    return task.toJson();
  }

  // Must stay declared before original_, which is decoded from it during construction. PNG is
  // lossless, so the measured loss comes from the HEIC step.
  std::vector<std::uint8_t> png_ = vlm::testing::png(64, 48, smooth);
  vlm::RgbImage original_ = vlm::decodeImage(png_, vlm::kMaxDecodedPixels);
};

// One photo and a three-page PDF go in as two inputs and must come out as four files: the photo at
// index 0, the pages at 1 to 3.
TEST_F(HeicJobEndToEndTest, AnImageAndAPdfBecomeHeicFilesInOrder) {
  start();
  // Page sizes are in points, 72 to the inch: 36 x 18 points at 200 dots per inch gives 100 x 50
  // pixels.
  const std::string pdf = asText(vlm::testing::pdf(3, 36, 18));
  router_.sendSigned(
      "assign",
      plainAssignment("heic-1", {{"images_b64", {json::base64Encode(asText(png_)), json::base64Encode(pdf)}}}));
  const auto frame = terminal("heic-1", 120s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "videotoolbox_heic");
  // The result is JSON text inside the JSON payload, so it has to be parsed a second time.
  const json::Json result = json::parse(payload.value("inline_result_json", std::string("{}")));
  EXPECT_EQ(result["object"], "image.convert.result");
  EXPECT_EQ(result["format"], "image/heic");
  // Asserted, not just expected, because the checks below index images 0 to 3.
  ASSERT_EQ(result["images_b64"].size(), 4u);
  const auto [images, total] = heicImages(result);
  // The result's total, its usage block and the payload's metering must all agree with the bytes
  // counted from the files themselves.
  EXPECT_EQ(result["total_bytes"], total);
  EXPECT_EQ(result["usage"]["bytes"], total);
  EXPECT_EQ(result["usage"]["images"], 4);
  EXPECT_EQ(payload["metering"]["bytes"], total);
  // The size is settled first because psnr walks both buffers by the length of one.
  ASSERT_EQ(images[0].width, 64);
  ASSERT_EQ(images[0].height, 48);
  EXPECT_GT(psnr(images[0], original_), kMinimumPSNR);
  for (int page = 1; page < 4; ++page) {
    EXPECT_EQ(images[page].width, 100) << "36 points at 200 dots per inch";
    EXPECT_EQ(images[page].height, 50);
  }
  commit("heic-1");

  // A real HEIC file whose header says 60,000 x 60,000: refused unread.
  router_.sendSigned(
      "assign",
      plainAssignment("heic-bomb",
                      {{"image_b64", json::base64Encode(asText(images::testing::heicClaiming(60'000, 60'000)))}}));
  const auto failed = terminal("heic-bomb", 120s);
  ASSERT_TRUE(failed);
  ASSERT_EQ((*failed)["type"], "failed") << failed->dump();
  EXPECT_NE((*failed)["payload"].value("reason", std::string()).find("(XPCHEICContractError error 2.)"),
            std::string::npos)
      << failed->dump();

  // An object with neither images_b64 nor image_b64 must end with a reason that names the missing
  // input, not run into the time limit.
  router_.sendSigned("assign", plainAssignment("heic-empty", json::Json::object()));
  const auto empty = terminal("heic-empty", 60s);
  ASSERT_TRUE(empty);
  EXPECT_NE((*empty)["payload"].value("reason", std::string()).find("No image data found in input"), std::string::npos)
      << empty->dump();
}

TEST_F(HeicJobEndToEndTest, ASealedConversionComesBackAsCiphertextThatOpensToTheImages) {
  start();
  // The sealer encrypts to the executor key, so the test waits until the control plane holds a
  // proven one; the next statement dereferences it.
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());
  // The sealed input is a payload with the photo as a named file, unlike the base64 fields of the
  // plain assignment.
  const std::vector<std::uint8_t> plaintext = XPCVisionOCRPayload::encode(json::Json::object(), {{"photo.png", png_}});
  const std::string taskId = "sealed-heic-1";
  const SealedJob job = sealedJob(sealer, crypto::ByteView(plaintext.data(), plaintext.size()),
                                  {taskId, kWorkload, 146'804'736, "input-" + taskId}, coordinator_, downloads_);
  const crypto::Bytes& taskKey = job.taskKey;
  router_.sendSigned("assign", job.task.toJson());

  const auto frame = terminal(taskId, 120s);
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "videotoolbox_heic:sealed_xpc_file_v1");
  // A sealed result is read from the upload stored under the task id, not from the payload's
  // inline JSON.
  const auto uploaded = uploads_.body(taskId);
  ASSERT_TRUE(uploaded);
  // The plain result carries this text in its "object" field, so finding it in the upload would
  // mean the result left unencrypted.
  EXPECT_EQ(uploaded->find("image.convert.result"), std::string::npos) << "the app uploads ciphertext only";
  const json::Json result = json::parse(openSealedOutput(sealer, taskKey, taskId, payload, *uploaded));
  const auto [images, total] = heicImages(result);
  ASSERT_EQ(images.size(), 1u);
  // Metering stays readable in the payload while the result is sealed, so it is compared with the
  // bytes counted after opening.
  EXPECT_EQ(payload["metering"]["bytes"], total);
  EXPECT_GT(psnr(images[0], original_), kMinimumPSNR);
  commit(taskId);
}

}  // namespace heic_job
}  // namespace tolvane::testing
