/*
 * Runs image requests on tiny models written to a temporary directory, first through the C
 * functions of the loaded library and then through the C++ service. The parameterized test
 * computes the expected greedy tokens by calling loader, tower, placement and decoder directly,
 * then sends the same image as a start document and compares the receipt. Documents arrive through
 * a callback into a mutex-guarded collector, so a test waits for the receipt before it reads them.
 * The model revision and artifact digest in the configuration and in the start document are the
 * same filler strings and have to stay equal. The last tests cover failed creation, refused
 * requests and geometry queries.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "engine/c_api/library_test_support.h"
#include "engine/c_api/nerrin.h"
#include "engine/loading/load_model.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/service/service_options.h"
#include "engine/service/service_test_support.h"
#include "engine/template/chat_template.h"
#include "engine/testing/temp_dir.h"
#include "engine/text/tokenizer.h"
#include "engine/vision/place_images.h"
#include "engine/vision/tiny_siglip.h"
#include "engine/vision/tower_test_support.h"
#include "engine/wire/reader.h"

namespace {

using nerrin::service_test::Collected;

// The sink given to the C start function, with ctx being the Collected of that request. It takes
// the lock because the test thread may be waiting on the same object, and it copies the text, so
// nothing here depends on the json buffer after the call returns.
void collect(void* ctx, const char* json, size_t len) {
  auto* got = static_cast<Collected*>(ctx);
  std::lock_guard lock(got->mutex);
  got->documents.emplace_back(json, len);
}

// The vision-language families the end-to-end test runs.
enum class Family { gemma3_siglip, qwen3_vl, glm_ocr, gemma4 };

// Each family's image frame in the prompt: the special tokens its template
// writes for an image item (ids 257...; the middle one is the image token).
const std::vector<std::string>& frame_of(Family family) {
  // The lists are static because the function returns a reference to one of them.
  static const std::vector<std::string> qwen{"<|vision_start|>", "<|image_pad|>", "<|vision_end|>"};
  static const std::vector<std::string> glm{"<|begin_of_image|>", "<|image|>", "<|end_of_image|>"};
  static const std::vector<std::string> gemma4{"<|image>", "<|image|>", "<image|>"};
  // Each family other than Qwen3-VL and GLM-OCR gets the last list. The TinyVlm constructor does
  // not ask for a Gemma 3 frame, since that family marks the image with a plain "@".
  return family == Family::qwen3_vl ? qwen : family == Family::glm_ocr ? glm : gemma4;
}

// A tiny vision-language model: byte-level chat files, a decoder and its
// tower. Gemma 3 + SigLIP marks the image with "@" and makes 4 tokens of an
// 8x8 image with no grid. The others put their image frame in the prompt as
// special tokens: Qwen3-VL (2 x 2 token grid, grid rotary positions, two
// deepstack row sets), GLM-OCR (2 x 2 grid), Gemma 4 (4 tokens, no grid).
struct TinyVlm {
  // Holds the model files. Every loader in these tests reads from this path, so the TinyVlm has to
  // outlive the services and models built on it.
  nerrin::testing::TempDir dir;
  // Stays -1 until the constructor has written the tokenizer files and can settle the id.
  int image_token = -1;

  // The order matters: the chat files come first, then the family's tokenizer and template replace
  // them on disk, then the image token id is settled, and only then can the model configuration
  // that carries this id be built and written with the tensors.
  explicit TinyVlm(Family family = Family::gemma3_siglip) {
    nerrin::service_test::write_chat_files(dir.path());
    nerrin::testing::TinyModelDirectory files(dir.path());
    if (family == Family::gemma3_siglip) {
      // An image message has a list as its content, whose second item is the text, so "Describe"
      // with an image renders as "@Describe". A message without an image has a string and renders
      // as it is.
      files.set_file("chat_template.jinja",
                     "{% for m in messages %}{% if m.content is string %}{{ m.content }}"
                     "{% else %}@{{ m.content[1].text }}{% endif %}{% endfor %}");
    } else {
      const std::vector<std::string>& frame = frame_of(family);
      // The base tokenizer ends at id 256, so three frame tokens take 257, 258 and 259, all below
      // the vocab_size of 320 in the configurations.
      std::string tokenizer = nerrin::tokenizer_test::byte_level_bpe_json(0);
      std::string added;
      // After "<|endoftext|>" (256), in id order.
      for (std::size_t k = 0; k < frame.size(); ++k) {
        // Each entry starts with a comma because it follows an entry that is already in the array.
        added += ",{\"id\":" + std::to_string(257 + k) + ",\"content\":\"" + frame[k] +
                 "\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,"
                 "\"special\":true}";
      }
      // Finds the first "}]" after the opening of added_tokens, which closes the last entry and
      // the array. The + 1 puts the insertion point between the two characters, so the new entries
      // land inside the array.
      tokenizer.insert(tokenizer.find("}]", tokenizer.find("\"added_tokens\":[")) + 1, added);
      files.set_file("tokenizer.json", tokenizer);
      // The three frame tokens are written with nothing between them, which is why the test can
      // later look for 257, 258, 259 as one unbroken run.
      files.set_file("chat_template.jinja",
                     "{% for m in messages %}<|im_start|>{{ m.role }}\n{% if m.content is string %}{{ m.content }}"
                     "{% else %}{% for c in m.content %}{% if c.type == 'image' %}" +
                         frame[0] + frame[1] + frame[2] +
                         "{% else %}{{ c.text }}{% endif %}{% endfor %}"
                         "{% endif %}<|im_end|>\n{% endfor %}<|im_start|>assistant\n");
    }
    // An 8x8 image has 64 pixels, which lies between min_pixels 16 and max_pixels 4096. The file
    // is written for each family.
    files.set_file("preprocessor_config.json",
                   R"({"min_pixels":16,"max_pixels":4096,"size":{"shortest_edge":16,"longest_edge":8192}})");
    // Has to run before the tokenizer is loaded on the next line, because that load reads
    // tokenizer.json from the directory.
    files.write();
    nerrin::Tokenizer tokenizer = nerrin::Tokenizer::load(dir.file("tokenizer.json"));
    // "@" is an ordinary token whose id depends on the tokenizer, so it is looked up. For the
    // framed families the image token is the middle of the three, 257 + 1 = 258.
    image_token = family == Family::gemma3_siglip ? tokenizer.encode("@", false).at(0) : 258;
    const std::string token = std::to_string(image_token);
    std::string config;
    nerrin::vision_test::TowerTensors tower;
    if (family == Family::gemma3_siglip) {
      // text_hidden has to equal the decoder's hidden_size of 32, since the tower's output rows
      // take the place of token embeddings.
      nerrin::vision_test::TinySiglip siglip(nerrin::vision_test::TinySiglipSpec{.text_hidden = 32, .image_token = image_token});
      config = R"({"model_type":"gemma3","vocab_size":320,"text_config":{"model_type":"gemma3_text",)"
               R"("vocab_size":320,"hidden_size":32,"intermediate_size":48,"num_hidden_layers":2,)"
               R"("num_attention_heads":4,"num_key_value_heads":2,"head_dim":8},)" +
               siglip.vision_config_members() + "}";
      // Moves the SigLIP tensors into the common shape-and-values form, so that one loop below can
      // store the tower of any family.
      for (const auto& [name, t] : siglip.tensors) tower.tensors[name] = {t.shape, t.values};
    } else if (family == Family::qwen3_vl) {
      // The mrope sections add up to half the head dimension: 3 + 3 + 2 = 8 for a head_dim of 16.
      // The tower's out_hidden_size has to equal the decoder's hidden_size, here 32, and the
      // tensors built below use the same width.
      config = R"({"model_type":"qwen3_vl","image_token_id":)" + token +
               R"(,"text_config":{"model_type":"qwen3_vl_text","vocab_size":320,"hidden_size":32,)"
               R"("intermediate_size":48,"num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,)"
               R"("head_dim":16,"rope_scaling":{"rope_type":"default","mrope_section":[3,3,2],"mrope_interleaved":true}},)"
               R"("vision_config":{"depth":3,"hidden_size":16,"intermediate_size":24,"num_heads":2,"out_hidden_size":32,)"
               R"("patch_size":2,"num_position_embeddings":9,"deepstack_visual_indexes":[0,2]}})";
      tower = nerrin::vision_test::qwen_tensors({.family = 0, .out = 32}, 9);
    } else if (family == Family::glm_ocr) {
      // No head_dim is given, so it follows from 32 / 2 heads = 16, and the sections 2 + 3 + 3 = 8
      // cover half of it. With a patch size of 2 an 8x8 image has 4 x 4 patches, which become the
      // 2 x 2 token grid.
      config = R"({"model_type":"glm_ocr","image_token_id":)" + token +
               R"(,"text_config":{"model_type":"glm_ocr_text","vocab_size":320,"hidden_size":32,)"
               R"("intermediate_size":48,"num_hidden_layers":2,"num_attention_heads":2,"num_key_value_heads":1,)"
               R"("rope_parameters":{"rope_type":"default","mrope_section":[2,3,3]}},)"
               R"("vision_config":{"model_type":"glm_ocr_vision","hidden_size":16,"out_hidden_size":32,)"
               R"("num_heads":2,"depth":2,"intermediate_size":24,"patch_size":2}})";
      tower = nerrin::vision_test::glm_ocr_tensors({.out = 32, .patch = 2}, 10);
    } else {
      // Patches of 2 pixels make a 4 x 4 field of an 8x8 image, and pooling by 2 leaves 2 x 2 = 4
      // tokens, in line with vision_soft_tokens_per_image.
      config = R"({"model_type":"gemma4","image_token_id":)" + token +
               R"(,"vision_soft_tokens_per_image":4,"text_config":{"model_type":"gemma4_text","vocab_size":320,)"
               R"("hidden_size":32,"intermediate_size":48,"num_hidden_layers":5,"num_attention_heads":4,)"
               R"("num_key_value_heads":2,"head_dim":8,"global_head_dim":16},)"
               R"("vision_config":{"model_type":"gemma4_vision","hidden_size":16,"intermediate_size":24,)"
               R"("num_hidden_layers":2,"num_attention_heads":2,"head_dim":8,"patch_size":2,"pooling_kernel_size":2,)"
               R"("position_embedding_size":6,"standardize":true}})";
      tower = nerrin::vision_test::gemma4_tensors({.text = 32}, 11);
    }
    // Decoder and tower tensors go into one model directory, because load_model and
    // VisionEncoder::load are both given the same path.
    nerrin::testing::TinyModel model(config);
    for (const auto& [name, t] : tower.tensors) model.put_values(name, t.first, t.second);
    model.write(dir.path());
  }
};

// 192 bytes are 8 x 8 pixels of 3 channels. The standard fixes the output of mt19937, and no
// distribution is used, so a seed gives the same image on every platform.
nerrin::Image test_image(std::uint32_t seed) {
  std::mt19937 rng(seed);
  nerrin::Image image{8, 8, std::vector<std::uint8_t>(192)};
  for (auto& b : image.bytes) b = static_cast<std::uint8_t>(rng() & 0xFF);
  return image;
}

// The reference path: the engine's C++ pieces called one by one.
// The user message "Describe" with an image, rendered and encoded as the service does.
std::vector<int> rendered_prompt(const TinyVlm& vlm) {
  nerrin::ChatTemplateContext context;
  context.add_generation_prompt = true;
  // The loader receives the context by pointer and render reads it afterwards, so loading has to
  // come first.
  const nerrin::ChatTemplate chat_template = nerrin::load_chat_template(vlm.dir.path(), &context);
  // The third member of the message marks it as carrying an image, which makes the template see a
  // list as its content.
  const std::string text = chat_template.render({{"user", "Describe", true}}, context);
  return nerrin::Tokenizer::load(vlm.dir.file("tokenizer.json")).encode(text, false);
}

// With max_tokens 0: the logits of the prompt's last position instead (as floats' bits in ints).
std::vector<int> reference_tokens(const TinyVlm& vlm, const nerrin::Image& image, int max_tokens) {
  // Backend and context length repeat the service configuration in the test, so that both paths
  // run the same computation.
  nerrin::LoadOptions options;
  options.backend = "cpu";
  options.max_context = 256;
  auto model = nerrin::load_model(vlm.dir.path(), options);
  auto tower = nerrin::VisionEncoder::load(vlm.dir.path(), "cpu", 1);
  const std::vector<int> rendered = rendered_prompt(vlm);
  std::vector<int> prompt = rendered;
  // The render has one placeholder, and the decoder needs one position for each image token. With
  // a count of 4, three copies are inserted before the existing one, which makes four in a row.
  // The iterator is invalid after the insertion.
  const auto placeholder = std::find(prompt.begin(), prompt.end(), vlm.image_token);
  const int count = tower->tokens_for(image.width, image.height);
  prompt.insert(placeholder, static_cast<std::size_t>(count - 1), vlm.image_token);
  std::vector<nerrin::ImageFeatures> features{tower->encode_features(image)};
  std::vector<std::pair<int32_t, int32_t>> grids;
  // Families without a token grid report a first value below 1. Their list stays empty, so
  // place_images gets no grid for them.
  if (const auto grid = tower->token_grid(image.width, image.height); grid.first >= 1) grids.push_back(grid);
  // The image rows are placed relative to model->position(), so the model is reset before that is
  // read. The injection in turn has to come before the prompt is prefilled or generated from.
  model->reset();
  model->inject(nerrin::place_images(prompt, model->position(), tower->image_token_id(), tower->text_hidden_size(),
                                     features, grids));
  if (max_tokens == 0) {
    const float* logits = model->prefill(prompt.data(), static_cast<int>(prompt.size()));
    // One int for each vocabulary entry. Copying the raw bits lets the caller compare two logit
    // rows exactly with vector equality, and relies on int and float having the same size.
    std::vector<int> bits(static_cast<std::size_t>(model->vocab_size()));
    std::memcpy(bits.data(), logits, bits.size() * sizeof(float));
    return bits;
  }
  // Temperature 0 matches the "temperature":0.0 of the start document. Sampling at random would
  // leave the two paths nothing to compare.
  nerrin::SamplingParams greedy;
  greedy.temperature = 0;
  return model->generate(prompt, max_tokens, greedy, true, nullptr, {});
}

// Builds the request for the configured "vlm" model. with_image changes two places: the operation
// becomes vlm.generate, and an image member is appended, whose text also closes the document. The
// id is pasted in without escaping, so it has to be plain text. The deadline is one second after
// the creation time, both far in the future.
std::string start_document(const std::string& id, int max_tokens, bool with_image) {
  return std::string(R"({"schema_version":1,"message_type":"start","request_id":")") + id +
         R"(","task_id":"t","operation":")" + (with_image ? "vlm" : "llm") + R"(.generate","runtime_revision":")" +
         std::string(64, 'a') +
         R"(","created_at_unix_ms":4102444799000,"deadline_unix_ms":4102444800000,"model":{"id":"vlm","revision":")" +
         std::string(40, '0') + R"(","artifact_digest":"sha256:)" + std::string(64, 'f') +
         R"(","adapter_id":"base","quantization":"bf16"},"messages":[{"role":"user","content":"Describe"}],)"
         R"("sampling":{"temperature":0.0,"top_p":1.0,"seed":null,"stop":[]},)"
         R"("objective":{"workload_class":"interactive","context_tokens":256,"max_output_tokens":)" +
         std::to_string(max_tokens) +
         R"(,"batch_size":1},"memory":{"max_runtime_memory_bytes":268435456,"ssd_offload":"disabled"},)"
         R"("deployment_mode":"supported")" +
         (with_image ? R"(,"image":{"format":"rgb8","width":8,"height":8,"byte_length":192}})" : "}");
}

using nerrin::service_test::wait_for_receipt;

// LibraryTest supplies handle_, the opened library, and WithParamInterface supplies the family
// through GetParam.
class CImageGenerationTest : public nerrin::c_api_test::LibraryTest,
                             public ::testing::WithParamInterface<Family> {};

// Indexed by the enum value, so the names have to keep the order of Family. GoogleTest accepts
// only letters, digits and underscores in these names, and they have to be unique.
std::string family_name(const ::testing::TestParamInfo<Family>& info) {
  static const char* const names[] = {"Gemma3Siglip", "Qwen3Vl", "GlmOcr", "Gemma4"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Families, CImageGenerationTest,
                         ::testing::Values(Family::gemma3_siglip, Family::qwen3_vl, Family::glm_ocr, Family::gemma4),
                         family_name);

// Generates with the reference path first, then asks the service for the same image and prompt,
// and compares counts and decoded text. A second request with a 6x8 image runs beside it to show
// the refusal.
TEST_P(CImageGenerationTest, TokensEqualTheReferencePath) {
  ASSERT_NE(handle_, nullptr) << dlerror();
  // Each bind gives the test a callable named after the function with an underscore at the end.
  NERRIN_BIND(nerrin_service_create);
  NERRIN_BIND(nerrin_service_start_rgb);
  NERRIN_BIND(nerrin_service_image_geometry);
  NERRIN_BIND(nerrin_service_free);
  NERRIN_BIND(nerrin_last_error);
  TinyVlm vlm(GetParam());
  const nerrin::Image image = test_image(21);
  const int max_tokens = 6;
  const std::vector<int> want = reference_tokens(vlm, image, max_tokens);
  // The image reaches the decoder: another image gives other logits.
  ASSERT_NE(reference_tokens(vlm, test_image(22), 0), reference_tokens(vlm, image, 0));
  nerrin::Tokenizer tokenizer = nerrin::Tokenizer::load(vlm.dir.file("tokenizer.json"));

  // accepts_rgb_images is needed for image requests; without it the service refuses them, as
  // RefusalsAndGeometry shows.
  const std::string model = R"({"id":"vlm","revision":")" + std::string(40, '0') + R"(","artifact_digest":"sha256:)" +
                            std::string(64, 'f') + R"(","directory":")" + vlm.dir.path() + R"(","accepts_rgb_images":true})";
  const std::string config = R"({"backend":"cpu","max_context":256,"text_flush_ms":0,"models":[)" + model + "]}";
  nerrin_service* service = nullptr;
  ASSERT_EQ(nerrin_service_create_(config.data(), config.size(), &service), 0) << nerrin_last_error_();

  int32_t w = 0, h = 0, tokens = 0;
  const std::string revision(40, '0'), digest = "sha256:" + std::string(64, 'f');
  ASSERT_EQ(nerrin_service_image_geometry_(service, "vlm", revision.c_str(), digest.c_str(), nullptr, 8, 8, &w, &h,
                                           &tokens),
            0)
      << nerrin_last_error_();
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 8);
  EXPECT_EQ(tokens, 4);

  // One collector for each request keeps their documents apart. Both have to outlive the service,
  // which holds their addresses until it is freed.
  Collected got, wrong_size;
  const std::string start = start_document("img", max_tokens, true);
  ASSERT_EQ(nerrin_service_start_rgb_(service, start.data(), start.size(), image.bytes.data(), image.bytes.size(),
                                      collect, &got),
            0)
      << nerrin_last_error_();
  // An image of another size is refused at admission with the tower's message.
  std::string other = start_document("other", max_tokens, true);
  // The counts are the lengths of the replaced texts, 9 and 17 characters. The byte length follows
  // the width, 6 x 8 x 3 = 144, so the document agrees with itself and only the size is left to
  // refuse.
  other.replace(other.find(R"("width":8)"), 9, R"("width":6)");
  other.replace(other.find(R"("byte_length":192)"), 17, R"("byte_length":144)");
  // The call still returns 0: the refusal arrives later as a receipt and is not an error of the
  // start function.
  ASSERT_EQ(nerrin_service_start_rgb_(service, other.data(), other.size(), image.bytes.data(), 144, collect, &wrong_size),
            0)
      << nerrin_last_error_();
  // Both receipts are awaited before the service is freed, because freeing may cancel a request
  // that is still running. EXPECT is used so that the service is freed even when a wait fails.
  EXPECT_TRUE(wait_for_receipt(got));
  EXPECT_TRUE(wait_for_receipt(wrong_size));
  nerrin_service_free_(service);

  nerrin::wire::Receipt r = got.checked_receipt("img");
  ASSERT_EQ(r.status, "completed") << got.documents.back();
  // The one placeholder became the tower's 4 tokens, in place.
  const std::vector<int> rendered = rendered_prompt(vlm);
  EXPECT_EQ(std::count(rendered.begin(), rendered.end(), vlm.image_token), 1);
  if (GetParam() != Family::gemma3_siglip) {
    const std::vector<int> framed{257, 258, 259};  // the family's frame around its image token
    EXPECT_NE(std::search(rendered.begin(), rendered.end(), framed.begin(), framed.end()), rendered.end());
  }
  // One placeholder turns into 4 tokens, which adds 3: a render of 9 tokens would be counted as
  // 12.
  EXPECT_EQ(r.usage.prompt_tokens, static_cast<int64_t>(rendered.size()) + 3);
  EXPECT_EQ(r.usage.completion_tokens, static_cast<int64_t>(want.size()));
  // A receipt without output text compares as an empty string, so it fails the comparison instead
  // of throwing.
  EXPECT_EQ(r.output_text.value_or(""), tokenizer.decode(want, false));

  nerrin::wire::Receipt refused = wrong_size.receipt();
  EXPECT_EQ(refused.status, "rejected");
  ASSERT_TRUE(refused.failure.has_value());
  EXPECT_EQ(refused.failure->code, "image-geometry");
  // In the order of Family, which indexes it. Three towers need sides that are multiples of a
  // fixed size or an exact size, and a width of 6 satisfies none of them.
  static const char* const messages[] = {
      "nerrin: this model takes 8x8 images, not 6x8",
      "nerrin: a 6x8 image is not an accepted size: sides must be multiples of 4 (resize to target_size)",
      "nerrin: glm_ocr vision: resize the image to multiples of 4",
      "nerrin: a 6x8 image is not an accepted size: sides must be multiples of 4 (resize to target_size)"};
  EXPECT_EQ(refused.failure->message, messages[static_cast<int>(GetParam())]);
}

}  // namespace

namespace {

nerrin::ServiceOptions image_service_options(const std::string& dir, bool accepts_images) {
  return nerrin::ServiceOptions::from_json(nerrin::Json::parse(
      R"({"backend":"cpu","max_context":256,"text_flush_ms":0,"models":[{"id":"vlm","revision":")" +
      std::string(40, '0') + R"(","artifact_digest":"sha256:)" + std::string(64, 'f') + R"(","directory":")" + dir +
      R"(","accepts_rgb_images":)" + (accepts_images ? "true" : "false") + "}]}"));
}

// Runs one request to its end. The sink refers to the local collector, so the wait has to come
// before the return.
nerrin::wire::Receipt run_to_receipt(nerrin::Service& service, const std::string& start, const nerrin::Image& image) {
  Collected got;
  service.start(start, got.sink(), image.bytes);
  EXPECT_TRUE(wait_for_receipt(got));
  return got.receipt();
}

// A directory with a text model alone is configured for images. The error has to come from the
// constructor, before any request is made.
TEST(ServiceImageTest, ImageModelWithoutTowerFailsCreation) {
  nerrin::testing::TempDir dir;
  nerrin::service_test::write_served_model(dir.path());
  try {
    nerrin::Service service(image_service_options(dir.path(), true));
    FAIL() << "created";
  } catch (const nerrin::Error& e) {
    EXPECT_STREQ(e.what(), "nerrin: service: the configured image model has no vision encoder");
  }
}

TEST(ServiceImageTest, RefusalsAndGeometry) {
  TinyVlm vlm;
  const nerrin::Image image = test_image(3);
  const std::string revision(40, '0'), digest = "sha256:" + std::string(64, 'f');
  {
    // Not configured for images: the tower is not loaded and images are refused.
    nerrin::Service text_only(image_service_options(vlm.dir.path(), false));
    nerrin::wire::Receipt r = run_to_receipt(text_only, start_document("a", 2, true), image);
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(r.failure->code, "unsupported-image-input");
    EXPECT_THROW(text_only.image_geometry("vlm", revision, digest, "", 8, 8), nerrin::Error);
  }
  nerrin::Service service(image_service_options(vlm.dir.path(), true));
  struct Case {
    const char* what;
    std::string content;
    const char* code;
  };
  // The template writes one "@" itself, so "Look @ this" renders as "@Look @ this" with two
  // placeholders, and the service could not tell which one stands for the image.
  const Case cases[] = {
      {"second placeholder in the text", "Look @ this", "image-placeholder-count"},
      {"prompt too long with the image's tokens", std::string(250, 'x'), "context-exceeded"},
  };
  for (const Case& c : cases) {
    std::string start = start_document("b", 2, true);
    // 20 is the length of the replaced member, "content":"Describe" with its quotes. The new text
    // is not escaped, so the cases hold no quotes or backslashes.
    start.replace(start.find(R"("content":"Describe")"), 20, R"("content":")" + c.content + "\"");
    nerrin::wire::Receipt r = run_to_receipt(service, start, image);
    ASSERT_TRUE(r.failure.has_value()) << c.what;
    EXPECT_EQ(r.failure->code, c.code) << c.what;
  }
  // A text request with no image bytes still completes on a service set up for images, here after
  // two refused requests.
  EXPECT_EQ(run_to_receipt(service, start_document("c", 2, false), {}).status, "completed");
  // Turns either outcome into a string, so that success and failure can be checked with the same
  // comparison.
  auto geometry_error = [&](int w, int h) {
    try {
      service.image_geometry("vlm", revision, digest, "", w, h);
    } catch (const nerrin::Error& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(geometry_error(0, 5), "nerrin: service: image dimensions must be positive");
  // A geometry query accepts 5x5 and reports 4 tokens, while the test above shows that a start
  // request with pixels of a size the tower does not take is refused.
  EXPECT_EQ(geometry_error(5, 5), "(no error)");
  EXPECT_EQ(service.image_geometry("vlm", revision, digest, "", 5, 5).tokens, 4);
}

}  // namespace
