/*
 * Builds a model whose parts must agree on their numbers: the tokenizer gains the image frame
 * tokens, the config names the middle one as its image token, and the tower tensors share the
 * config's sizes. writeTinyVisionModel puts the tokenizer and template files down first, then the
 * config and tensors, in the same directory. The two request builders touch no disk: they fill
 * request records with temperature 0, so that sampling is greedy.
 */
#include "compute-service/VisionLanguage/tiny_vision_model_test_support.h"

#include <vector>

#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/testing/tiny_model_directory.h"
#include "engine/text/tokenizer_test_support.h"
#include "engine/vision/tower_test_support.h"

namespace tolvane::vlm::testing {

void writeTinyVisionModel(const std::string& directory) {
  const std::vector<std::string> frame{"<|begin_of_image|>", "<|image|>", "<|end_of_image|>"};
  std::string tokenizer = nerrin::tokenizer_test::byte_level_bpe_json(0);
  std::string added;
  for (std::size_t k = 0; k < frame.size(); ++k) {
    // Each entry opens with a comma because it is spliced in behind one already in the list. The
    // ids run 257, 258, 259, so "<|image|>" at k = 1 lands on kTinyImageToken; reordering the
    // frame would break that match.
    added += ",{\"id\":" + std::to_string(257 + k) + ",\"content\":\"" + frame[k] +
             "\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":true}";
  }
  // After "<|endoftext|>" (256), in id order.
  tokenizer.insert(tokenizer.find("}]", tokenizer.find("\"added_tokens\":[")) + 1, added);

  nerrin::testing::TinyModelDirectory files(directory);
  files.set_file("tokenizer.json", tokenizer);
  files.set_file("tokenizer_config.json", R"({"eos_token":"<|endoftext|>"})");
  files.set_file("chat_template.jinja",
                 "{% for m in messages %}<|im_start|>{{ m.role }}\n{% if m.content is string %}{{ m.content }}"
                 "{% else %}{% for c in m.content %}{% if c.type == 'image' %}" +
                     frame[0] + frame[1] + frame[2] +
                     "{% else %}{{ c.text }}{% endif %}{% endfor %}"
                     "{% endif %}<|im_end|>\n{% endfor %}<|im_start|>assistant\n");
  files.set_file("preprocessor_config.json",
                 R"({"min_pixels":16,"max_pixels":4096,"size":{"shortest_edge":16,"longest_edge":8192}})");
  files.write();

  // The sizes depend on one another: a hidden size of 32 over 2 heads gives 16 per head, and the
  // rotary sections 2 + 3 + 3 make up half of that, 8. The tower's out_hidden_size equals the text
  // hidden_size, so image features fit where token embeddings go.
  const std::string config =
      R"({"model_type":"glm_ocr","image_token_id":)" + std::to_string(kTinyImageToken) +
      R"(,"eos_token_id":256,"text_config":{"model_type":"glm_ocr_text","vocab_size":320,"hidden_size":32,)"
      R"("intermediate_size":48,"num_hidden_layers":2,"num_attention_heads":2,"num_key_value_heads":1,)"
      R"("rope_parameters":{"rope_type":"default","mrope_section":[2,3,3]}},)"
      R"("vision_config":{"model_type":"glm_ocr_vision","hidden_size":16,"out_hidden_size":32,)"
      R"("num_heads":2,"depth":2,"intermediate_size":24,"patch_size":2}})";
  // Output width and patch size repeat out_hidden_size and patch_size of the config above; change
  // them together.
  const nerrin::vision_test::TowerTensors tower = nerrin::vision_test::glm_ocr_tensors({.out = 32, .patch = 2}, 10);
  nerrin::testing::TinyModel model(config);
  for (const auto& [name, t] : tower.tensors) model.put_values(name, t.first, t.second);
  model.write(directory);
}

XPCMLXVLMRequest visionLanguageRequest(std::string taskID, std::string prompt, std::int64_t maxTokens,
                                       std::string modelID) {
  XPCMLXVLMRequest r;
  r.taskID = std::move(taskID);
  r.modelID = std::move(modelID);
  r.signedManifestJSON = "{\"signed\":true}";
  r.prompt = std::move(prompt);
  r.maxTokens = maxTokens;
  r.temperature = 0;
  return r;
}

XPCCoreMLVisionRequest captionRequest(std::string taskID, std::string prompt, std::int64_t maxTokens) {
  XPCCoreMLVisionRequest r;
  r.taskID = std::move(taskID);
  r.modelID = kTinyModelID;
  r.signedManifestJSON = "{\"signed\":true}";
  r.prompt = std::move(prompt);
  r.maxTokens = maxTokens;
  r.temperature = 0;
  return r;
}

}  // namespace tolvane::vlm::testing
