#include "app/Runners/mlx_vlm_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "app/Runners/inprocess_runner_test_support.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/vision_runner_io.h"
#include "compute-service/VisionLanguage/tiny_vision_model_test_support.h"
#include "engine/loading/load_model.h"
#include "platform/documents/documents_test_support.h"
#include "engine/template/chat_template.h"
#include "engine/text/tokenizer.h"
#include "engine/vision/place_images.h"
#include "engine/vision/vision_encoder.h"
#include "platform/exec/virtual_clock.h"
#include "platform/json/base64.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace mlx_vlm_runner_test {

namespace fs = std::filesystem;

// Only a label here: the download returns the local folder whatever the name. It comes back as the
// document's "model" and in the progress text about a resident model.
constexpr char kRepo[] = "tolvane-test/tiny-vlm";

// A 24-bit BMP of seeded noise: a picture whose pixels come back exactly.
std::string noiseBMP(std::uint32_t seed, int width, int height, std::vector<std::uint8_t>* pixels = nullptr) {
  // The standard fixes the output sequence of mt19937, so a seed gives the same picture on every
  // platform.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (auto& b : rgb) b = static_cast<std::uint8_t>(rng() & 0xFF);
  if (pixels != nullptr) *pixels = rgb;
  // Rounds the row length up to a multiple of four, as BMP requires: 5 pixels are 15 bytes and
  // take 16, while 8 pixels are 24 and need no padding.
  const int stride = (width * 3 + 3) / 4 * 4;
  // Writes the lowest byte first, the byte order of BMP headers: 54 in four bytes becomes 36 00 00
  // 00 in hex.
  const auto le = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  std::string bmp = "BM";
  // Size of the whole file: 54 header bytes plus the padded rows. An 8 by 8 picture has 8 rows of
  // 24 bytes, so 54 + 192 = 246.
  le(bmp, 54 + static_cast<std::uint32_t>(stride * height), 4);
  le(bmp, 0, 4);
  // Offset of the pixels: the 14-byte file header and the 40-byte info header come first.
  le(bmp, 54, 4);
  le(bmp, 40, 4);
  le(bmp, static_cast<std::uint32_t>(width), 4);
  // A positive height declares the rows as stored bottom to top, which the loop below has to
  // follow.
  le(bmp, static_cast<std::uint32_t>(height), 4);
  le(bmp, 1, 2);
  le(bmp, 24, 2);
  le(bmp, 0, 4);
  le(bmp, static_cast<std::uint32_t>(stride * height), 4);
  le(bmp, 2835, 4);
  le(bmp, 2835, 4);
  le(bmp, 0, 4);
  le(bmp, 0, 4);
  // Rows bottom to top, each pixel B G R, each row padded to four bytes.
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) {
      // The source buffer runs top to bottom in R G B. Only the file's order is reversed, so a
      // correct decoder gives back exactly the buffer handed out through `pixels`.
      const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      bmp.push_back(static_cast<char>(p[2]));
      bmp.push_back(static_cast<char>(p[1]));
      bmp.push_back(static_cast<char>(p[0]));
    }
    bmp.append(static_cast<std::size_t>(stride - width * 3), '\0');
  }
  return bmp;
}

// The engine's own pieces, one by one: the rendered prompt with one image
// part per image, each placeholder grown to its image's tokens, the tower's
// features placed at them in order, greedy decoding.
std::string referenceAnswer(const fs::path& folder, const std::string& prompt,
                            const std::vector<InProcessVisionModel::Image>& images, int maxTokens) {
  nerrin::LoadOptions options;
  // The same backend as in environment(); another one could round differently and pick another
  // token.
  options.backend = "cpu";
  auto model = nerrin::load_model(folder.string(), options);
  auto tower = nerrin::VisionEncoder::load(folder.string(), "cpu", 1);
  nerrin::ChatTemplateContext context;
  context.add_generation_prompt = true;
  // The flag can change the rendered prompt, so it has to agree with what the runner renders, or
  // the two answers would start from different tokens.
  context.extra_flags["enable_thinking"] = false;
  const nerrin::ChatTemplate chatTemplate = nerrin::load_chat_template(folder.string(), &context);
  const nerrin::Tokenizer tokenizer = nerrin::Tokenizer::load((folder / "tokenizer.json").string());
  nerrin::ChatMessage message{"user", prompt, true};
  // Tells the template how many image parts to render; the loop below expects one placeholder for
  // each.
  message.image_count = static_cast<int>(images.size());
  std::vector<int> rendered = tokenizer.encode(chatTemplate.render({message}, context), false);
  std::vector<int> ids;
  std::vector<nerrin::ImageFeatures> features;
  std::vector<std::pair<int32_t, int32_t>> grids;
  std::size_t next = 0;
  // Text tokens are copied and each placeholder is repeated to the length of its image. If an
  // image takes 4 tokens, [a, IMG, b] becomes [a, IMG, IMG, IMG, IMG, b].
  for (const int id : rendered) {
    if (id != tower->image_token_id()) {
      ids.push_back(id);
      continue;
    }
    // at() throws if the template rendered more placeholders than there are images; the count
    // check after the loop catches too few.
    const InProcessVisionModel::Image& image = images.at(next++);
    ids.insert(ids.end(), static_cast<std::size_t>(tower->tokens_for(image.width, image.height)), id);
    features.push_back(tower->encode_features(nerrin::Image{image.width, image.height, image.rgb}));
    // A grid whose first side is below 1 is left out, so `grids` can be shorter than `features`.
    if (const auto grid = tower->token_grid(image.width, image.height); grid.first >= 1) grids.push_back(grid);
  }
  EXPECT_EQ(next, images.size());
  // The order matters: reset clears the position, place_images reads that position, and the
  // features must be injected before generate runs over the same ids.
  model->reset();
  model->inject(nerrin::place_images(ids, model->position(), tower->image_token_id(), tower->text_hidden_size(),
                                     features, grids));
  nerrin::SamplingParams greedy;
  // Temperature 0 takes the likeliest token each time, so the answer is repeatable and can be
  // compared with a job that also asks for 0.
  greedy.temperature = 0;
  std::vector<int> out = model->generate(ids, maxTokens, greedy, true, nullptr, {});
  return tokenizer.decode(out, true);
}

class MLXVLMRunnerTest : public ::testing::Test {
 protected:
  // The model is written once, before the first test, and deleted after the last. The tests must
  // not change the folder, since they all load from it.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("inprocess-vlm");
    vlm::testing::writeTinyVisionModel((dir_->path() / "tiny").string());
  }
  static void TearDownTestSuite() { delete dir_; }

  // What the runner needs from outside, with configuration and download replaced. The download
  // captures this fixture, so a runner must not outlive the test that made it.
  InProcessModelEnvironment environment() {
    InProcessModelEnvironment e;
    e.configuration = [](const std::optional<std::string>&, const std::optional<std::string>&) {
      return MLXModelConfiguration{kRepo, std::string(40, 'd'), "Describe the image in English"};
    };
    e.download = [this](exec::TaskContext, MLXModelConfiguration,
                        std::function<void(double)> progress) -> asio::awaitable<fs::path> {
      // Shows whether a job fetched the model: refused jobs must leave the count at 0, and a
      // second job on the same runner must not raise it.
      ++downloads_;
      progress(1.0);
      co_return dir_->path() / "tiny";
    };
    e.load.backend = "cpu";
    e.load.threads = 1;
    return e;
  }

  static TaskAssignment task(const nlohmann::json& payload) {
    TaskAssignment t;
    t.id = "vlm-1";
    t.type = "mlx_vlm";
    t.inlineInputJSON = payload.dump();
    return t;
  }

  using Run = testing::InProcessRun;
  // Passes the fixture's clock and token as they are at the time of the call, so a test can
  // exchange the clock between runs. The callback sees the record gathered so far, while the job
  // is still running.
  Run run(MLXVLMRunner& runner, TaskAssignment assignment, std::function<void(Run&)> onProgress = {}) {
    return testing::runInProcess(io_, runner, std::move(assignment), exec::TaskContext(clock_, token_),
                                 std::move(onProgress));
  }

  // Each call makes a new runner with no model loaded. A test about residency has to keep one
  // runner and run both jobs on it.
  std::shared_ptr<MLXVLMRunner> runner() { return std::make_shared<MLXVLMRunner>(io_.get_executor(), environment()); }

  static inline testing::TempDir* dir_ = nullptr;
  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  exec::CancelToken token_;
  int downloads_ = 0;
};

TEST_F(MLXVLMRunnerTest, TheAnswerIsTheEnginesOwnAndTheModelStaysResident) {
  std::vector<std::uint8_t> pixels;
  const std::string picture = noiseBMP(21, 8, 8, &pixels);
  const std::shared_ptr<MLXVLMRunner> r = runner();
  const nlohmann::json payload = {
      {"prompt", "Describe"}, {"image_b64", json::base64Encode(picture)}, {"temperature", 0}, {"max_tokens", 20}};
  const Run got = run(*r, task(payload));
  ASSERT_TRUE(got.result) << got.error;

  // Loaded apart from the runner, only to ask which size and token count the engine wants for an 8
  // by 8 picture.
  const std::shared_ptr<InProcessVisionModel> engine = InProcessVisionModel::load(dir_->path() / "tiny",
                                                                                 {"cpu", 1, 0}, clock_);
  const InProcessVisionModel::Geometry target = engine->geometry(8, 8);
  // The reference takes its images as they are, so the scaling the runner does by itself has to be
  // done here first.
  const InProcessVisionModel::Image scaled = scaledImage({8, 8, pixels}, target.width, target.height);
  const std::string want = referenceAnswer(dir_->path() / "tiny", "Describe", {scaled}, 20);
  // Two empty answers would be equal too, and the comparison below would prove nothing.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(got.document["answer"], want);
  EXPECT_EQ(got.document["object"], "vlm.result");
  EXPECT_EQ(got.document["model"], kRepo);
  EXPECT_EQ(got.document["engine"], "mlx");
  EXPECT_EQ(got.document["usage"]["images"], 1);
  // Strictly more than the picture's own tokens, because the prompt text and the template add
  // theirs.
  EXPECT_GT(got.document["usage"]["tokens_in"], target.tokens);
  EXPECT_GT(got.document["usage"]["tokens_out"], 0);
  EXPECT_EQ(got.result->engineUsed, "mlx_vlm");
  EXPECT_EQ(got.result->metering->at("images"), 1);
  EXPECT_EQ(got.progress.back(), (std::pair<double, std::optional<std::string>>{1.0, std::nullopt}));
  // Generation reports stay at or below 0.95, so progress does not look complete before the
  // closing entry of 1.0, which has no message.
  for (const auto& [fraction, message] : got.progress)
    if (message && message->starts_with("Generated ")) {
      EXPECT_LE(fraction, 0.95);
    }

  // The same runner again: the same answer without a second download, and a progress entry at 0.5
  // that says the model was already there.
  const Run again = run(*r, task(payload));
  ASSERT_TRUE(again.result) << again.error;
  EXPECT_EQ(again.document["answer"], want);
  EXPECT_EQ(downloads_, 1);
  EXPECT_NE(std::find(again.progress.begin(), again.progress.end(),
                      std::pair<double, std::optional<std::string>>{
                          0.5, std::string("Model ") + kRepo + " already resident"}),
            again.progress.end());
}

TEST_F(MLXVLMRunnerTest, StillsAreDecodedExactlyAndScaledByArea) {
  std::vector<std::uint8_t> pixels;
  const std::string small = noiseBMP(9, 8, 4, &pixels);
  const std::vector<vlm::RgbImage> decoded =
      VisionRunnerIO::decodeImages({{std::vector<std::uint8_t>(small.begin(), small.end()), std::nullopt}});
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].width, 8);
  EXPECT_EQ(decoded[0].height, 4);
  // Equality of every byte covers row order, channel order and the absence of any scaling.
  EXPECT_EQ(decoded[0].rgb, pixels);

  // Area scaling: each sample the mean of what it covers; the same size is the identity.
  const InProcessVisionModel::Image two{2, 1, {0, 10, 20, 100, 110, 121}};
  // Each channel is the mean of the two pixels: (0 + 100) / 2 = 50, (10 + 110) / 2 = 60, and (20 +
  // 121) / 2 = 70.5, which rounds up to 71.
  EXPECT_EQ(scaledImage(two, 1, 1).rgb, (std::vector<std::uint8_t>{50, 60, 71}));
  EXPECT_EQ(scaledImage(two, 2, 1).rgb, two.rgb);
  // Going from 2 to 4 pixels, each new pixel lies wholly inside one old pixel, so every old one
  // appears twice and nothing is blended.
  EXPECT_EQ(scaledImage(two, 4, 1).rgb,
            (std::vector<std::uint8_t>{0, 10, 20, 0, 10, 20, 100, 110, 121, 100, 110, 121}));
}

TEST_F(MLXVLMRunnerTest, TokenLimitScalesOnlyTheProgress) {
  struct Case {
    nlohmann::json value;
    std::int64_t limit;
  };
  // Numbers are cut to whole tokens and clamped to 16..8,192, so 4 gives 16 and 100.7 gives 100. A
  // string or null counts as not given and yields 512.
  for (const Case& c : {Case{4, 16}, Case{100000, 8192}, Case{"many", 512}, Case{100.7, 100}, Case{nullptr, 512}})
    EXPECT_EQ(MLXVLMRunner::tokenLimit(json::Json{{"max_tokens", c.value}}), c.limit) << c.value;
}

TEST_F(MLXVLMRunnerTest, RefusalsCarryTheirTexts) {
  const std::string picture = json::base64Encode(noiseBMP(3, 8, 8));
  struct Case {
    nlohmann::json payload;
    RunnerError::Kind kind;
    std::string text;
  };
  // Each payload has one thing wrong. The bad prompts come with a good picture, and the missing or
  // surplus pictures with a good prompt, so each text can be tied to its cause.
  const Case cases[] = {
      {{{"prompt", " \n\t "}, {"image_b64", picture}},
       RunnerError::Kind::executionFailed,
       "Execution failed: mlx_vlm requires 'prompt' (string) in the payload"},
      {{{"prompt", 7}, {"image_b64", picture}},
       RunnerError::Kind::executionFailed,
       "Execution failed: mlx_vlm requires 'prompt' (string) in the payload"},
      {{{"prompt", "Describe"}},
       RunnerError::Kind::executionFailed,
       "Execution failed: input_rejected: No image data found in input \u2014 provide images_b64 / image_b64 / "
       "image_url"},
      {{{"prompt", "Describe"}, {"images_b64", std::vector<std::string>(17, picture)}},
       RunnerError::Kind::executionFailed,
       "Execution failed: input_rejected: MLX VLM accepts at most 16 images per task"},
  };
  const std::shared_ptr<MLXVLMRunner> r = runner();
  for (const Case& c : cases) {
    const Run got = run(*r, task(c.payload));
    EXPECT_EQ(got.kind, c.kind) << got.error;
    EXPECT_EQ(got.error, c.text);
  }
  // Valid base64 around bytes that are no picture, so the refusal does not come from the base64
  // decoding.
  const Run garbage = run(*r, task({{"prompt", "Describe"}, {"image_b64", json::base64Encode("not an image")}}));
  EXPECT_EQ(garbage.kind, RunnerError::Kind::executionFailed);
  // An input that is no picture is left out: the job has no image.
  EXPECT_EQ(garbage.error,
            "Execution failed: input_rejected: No image data found in input \u2014 provide images_b64 / image_b64 / "
            "image_url");
  // None of these jobs reached the download: prompt and pictures are judged before the model is
  // fetched.
  EXPECT_EQ(downloads_, 0);
}

TEST_F(MLXVLMRunnerTest, EachPageOfAPdfInputIsOnePicture) {
  const std::shared_ptr<MLXVLMRunner> r = runner();
  const auto pdf = [](std::size_t pages) {
    const std::vector<std::uint8_t> bytes =
        documents::testing::textPdf(std::vector<std::vector<std::string>>(pages, {"A page"}));
    return json::base64Encode(std::string(bytes.begin(), bytes.end()));
  };
  // This job gives no filename, so the PDF has to be recognised without one; the next job names
  // its file.
  const Run one = run(*r, task({{"prompt", "Describe"}, {"input_b64", pdf(1)}, {"max_tokens", 16}}));
  ASSERT_TRUE(one.result) << one.error;
  EXPECT_EQ(one.document["usage"]["images"], 1);
  const Run two = run(*r, task({{"prompt", "Describe"}, {"input_b64", pdf(2)}, {"filename", "scan.pdf"}, {"max_tokens", 16}}));
  ASSERT_TRUE(two.result) << two.error;
  EXPECT_EQ(two.document["usage"]["images"], 2);
}

// Two pictures of one prompt reach the engine as two images in their order,
// each at its own image part of the chat template; sixteen are served.
TEST_F(MLXVLMRunnerTest, SeveralPicturesAreOnePromptInTheirOrder) {
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> second;
  const std::string a = json::base64Encode(noiseBMP(31, 8, 8, &first));
  // A different shape as well as different noise, so swapping the pictures also changes which size
  // belongs to which placeholder.
  const std::string b = json::base64Encode(noiseBMP(32, 12, 6, &second));
  const std::shared_ptr<InProcessVisionModel> engine = InProcessVisionModel::load(dir_->path() / "tiny",
                                                                                 {"cpu", 1, 0}, clock_);
  const auto scaled = [&](std::int32_t width, std::int32_t height, const std::vector<std::uint8_t>& pixels) {
    const InProcessVisionModel::Geometry target = engine->geometry(width, height);
    return scaledImage({width, height, pixels}, target.width, target.height);
  };
  const InProcessVisionModel::Image one = scaled(8, 8, first);
  const InProcessVisionModel::Image two = scaled(12, 6, second);
  const std::string forward = referenceAnswer(dir_->path() / "tiny", "Compare", {one, two}, 24);
  const std::string backward = referenceAnswer(dir_->path() / "tiny", "Compare", {two, one}, 24);
  ASSERT_NE(forward, backward);  // the order shows in the answer

  const std::shared_ptr<MLXVLMRunner> r = runner();
  const auto job = [](const std::vector<std::string>& pictures) {
    // Temperature and token limit must equal those of the reference answers: 0 and 24.
    return task({{"prompt", "Compare"}, {"images_b64", pictures}, {"temperature", 0}, {"max_tokens", 24}});
  };
  const Run got = run(*r, job({a, b}));
  ASSERT_TRUE(got.result) << got.error;
  EXPECT_EQ(got.document["answer"], forward);
  EXPECT_EQ(got.document["usage"]["images"], 2);
  EXPECT_EQ(got.result->metering->at("images"), 2);
  EXPECT_GT(got.document["usage"]["tokens_in"], engine->geometry(8, 8).tokens + engine->geometry(12, 6).tokens);
  // Run on the same runner as the job before, so the expected answer also shows that the earlier
  // order of pictures leaves no trace.
  const Run swapped = run(*r, job({b, a}));
  ASSERT_TRUE(swapped.result) << swapped.error;
  EXPECT_EQ(swapped.document["answer"], backward);

  // The highest accepted count, checked for being served and counted, not for the text of its
  // answer.
  const Run full = run(*r, job(std::vector<std::string>(16, a)));
  ASSERT_TRUE(full.result) << full.error;
  EXPECT_EQ(full.document["usage"]["images"], 16);
}

TEST_F(MLXVLMRunnerTest, CancelDuringGenerationFailsAsCancelled) {
  const std::shared_ptr<MLXVLMRunner> r = runner();
  const nlohmann::json payload = {{"prompt", "Describe"},
                                  {"image_b64", json::base64Encode(noiseBMP(5, 8, 8))},
                                  {"temperature", 0},
                                  {"max_tokens", 64}};
  // Cancels from inside the progress callback as soon as the latest message starts with
  // "Generating", so the token fires once the job has reached generation and not before it starts.
  // The message is optional and is tested before it is read.
  const Run got = run(*r, task(payload), [this](Run& run) {
    if (run.progress.back().second && run.progress.back().second->starts_with("Generating")) token_.cancel();
  });
  EXPECT_EQ(got.kind, RunnerError::Kind::cancelled) << got.error;
}

// The engine dates and judges a job's request by the job's clock: a job on a
// clock far behind or far ahead of the machine's is answered like any other.
TEST_F(MLXVLMRunnerTest, TheRequestIsDatedAndJudgedByTheJobsClock) {
  using namespace std::chrono;
  const nlohmann::json payload = {
      {"prompt", "Describe"}, {"image_b64", json::base64Encode(noiseBMP(3, 8, 8))}, {"temperature", 0}, {"max_tokens", 8}};
  for (const year_month_day day : {year(2001) / 9 / 9, year(2100) / 1 / 1}) {
    // Must be replaced before run(), which hands the current clock to the job. Each day also gets
    // a new runner, so no model loaded under the other clock is reused.
    clock_ = std::make_shared<exec::VirtualClock>(exec::WallTime(sys_days(day)));
    const Run got = run(*runner(), task(payload));
    ASSERT_TRUE(got.result) << static_cast<int>(day.year()) << ": " << got.error;
  }
  // The engine needs a clock to date requests, so loading without one is refused at once and not
  // at the first job.
  EXPECT_THROW(InProcessVisionModel::load(dir_->path() / "tiny", {"cpu", 1, 0}, nullptr), std::invalid_argument);
}

}  // namespace mlx_vlm_runner_test
}  // namespace tolvane
