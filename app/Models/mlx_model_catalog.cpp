#include "app/Models/mlx_model_catalog.h"

namespace tolvane {

std::string_view wireName(MLXModelKind kind) noexcept {
  switch (kind) {
    case MLXModelKind::llm: return "llm";
    case MLXModelKind::vlm: return "vlm";
    case MLXModelKind::embedding: return "embedding";
    case MLXModelKind::rerank: return "rerank";
  }
  return "llm";
}

std::optional<MLXModelKind> mlxModelKindFromWire(std::string_view text) noexcept {
  for (MLXModelKind kind : {MLXModelKind::llm, MLXModelKind::vlm, MLXModelKind::embedding, MLXModelKind::rerank}) {
    if (wireName(kind) == text) return kind;
  }
  return std::nullopt;
}

const std::vector<MLXCatalogEntry>& MLXModelCatalog::entries() {
  // Revisions are placeholders until a release pins its models.
  static const std::vector<MLXCatalogEntry> table = {
      {"llama-3.2-1b", "mlx-community/Llama-3.2-1B-Instruct-4bit", "030291795182a461b4112bfbdcd0dc362b417fe4", MLXModelKind::llm, 8, 0.7},  // row 1
      {"llama-3.2-3b", "mlx-community/Llama-3.2-3B-Instruct-4bit", "240d0f0870ce6b89aaefe79fb624d058993fc2cb", MLXModelKind::llm, 8, 1.81},  // row 3
      {"phi-4-mini", "mlx-community/Phi-4-mini-instruct-4bit", "ac8278e0a9ba39edb7b432b4299af128cb6e8003", MLXModelKind::llm, 8, 2.16},  // row 4
      {"qwen3-4b", "mlx-community/Qwen3-4B-Instruct-2507-4bit", "e49b9f104c796afa7b4ad2c52e60944741aab896", MLXModelKind::llm, 8, 2.26},  // row 5
      {"qwen3.5-4b", "mlx-community/Qwen3.5-4B-MLX-4bit", "00dd25573d7d6e2cd071e9b73eb4fc159c719b30", MLXModelKind::llm, 16, 3.03},  // row 6
      {"llama-3.1-8b", "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", "d2ee663c62a98eeb619a459aab020c8d94880a29", MLXModelKind::llm, 24, 4.52},  // row 8
      {"qwen3.5-9b", "mlx-community/Qwen3.5-9B-MLX-4bit", "08d34a65cd7281b532c5b5bbdc2cdeb2c7b70b9c", MLXModelKind::llm, 24, 5.95},  // row 13
      {"gpt-oss-20b", "mlx-community/gpt-oss-20b-MXFP4-Q8", "585f63845529443277994d2d3df645df4e08effa", MLXModelKind::llm, 32, 12.08},  // row 17
      {"mistral-small-3.2-24b", "mlx-community/Mistral-Small-3.2-24B-Instruct-2506-4bit", "8d6e1651a48a3172fecdc3f6bf122006af652977", MLXModelKind::llm, 32, 13.26},  // row 18
      {"qwen3-coder-30b", "mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit", "c687e4254294f8cd3e80cfd4c14b5ac9e77f4383", MLXModelKind::llm, 32, 17.18},  // row 21
      {"qwen3.6-35b-a3b", "mlx-community/Qwen3.6-35B-A3B-8bit", "7120162c4c519d1a2b41b73982132efd46b68bc5", MLXModelKind::llm, 64, 37.72},  // row 25
      {"glm-4.6", "mlx-community/GLM-4.6-4bit", "666018f327dc10f5f3a17611c46c8d5047bd0533", MLXModelKind::llm, 512, 198.58},  // row 37
      {"qwen3-coder-480b", "mlx-community/Qwen3-Coder-480B-A35B-Instruct-4bit", "83d48805207b0a0204c411f84d08707df752567a", MLXModelKind::llm, 512, 270.1},  // row 38
      {"deepseek-v3.1", "mlx-community/DeepSeek-V3.1-4bit", "75658d41aee53a4782247234c16a560fe74b74f4", MLXModelKind::llm, 512, 377.62},  // row 39
      {"glm-ocr", "mlx-community/GLM-OCR-4bit", "62bb10a3dc650f7a76cff238ccddc4255a8be3de", MLXModelKind::vlm, 16, 1.25},  // row 40
      {"qwen2-vl-2b", "mlx-community/Qwen2-VL-2B-Instruct-4bit", "54cd9183461fef02b417e80dbeb454b4a8b2fe26", MLXModelKind::vlm, 16, 1.25},  // row 42
      {"qwen3-vl-2b", "mlx-community/Qwen3-VL-2B-Instruct-4bit", "722256451e475a11c3503f173698eaba4469cee1", MLXModelKind::vlm, 16, 1.78},  // row 44
      {"qwen3-vl-4b", "mlx-community/Qwen3-VL-4B-Instruct-8bit", "2dc0881c35830de66489fd61e93b0211c60456d5", MLXModelKind::vlm, 16, 5.1},  // row 48
      {"qwen2.5-vl-7b", "mlx-community/Qwen2.5-VL-7B-Instruct-4bit", "b4e25d6b4fe5d3644f26e47250a0f0f5d67a4fa6", MLXModelKind::vlm, 24, 5.64},  // row 49
      {"olmocr-2-7b", "mlx-community/olmOCR-2-7B-1025-4bit", "97b1b553c6213952782b27650021d81bbffdfff7", MLXModelKind::vlm, 24, 5.64},  // row 50
      {"qwen3-vl-8b", "mlx-community/Qwen3-VL-8B-Instruct-4bit", "a0affac048150785607b5b4ac0c884eec746f49d", MLXModelKind::vlm, 24, 5.76},  // row 52
      {"qwen3-0.6b", "mlx-community/Qwen3-0.6B-4bit", "a61e73ead2ff90ef2c343d46e6da6ec4e4ccfad3", MLXModelKind::llm, 8, 0.34},  // row 57
      {"devstral-small-2-24b", "mlx-community/Devstral-Small-2-24B-Instruct-2512-4bit", "3aba1a188ee36cf39506345cacdb8ddac69a5d38", MLXModelKind::llm, 32, 15.1},  // row 63
      {"gemma-4-26b-a4b", "mlx-community/gemma-4-26b-a4b-it-4bit", "d8804934d59ba3baf3345e4f31777dc63ddb70a4", MLXModelKind::llm, 32, 15.34},  // row 64
      {"qwen3.6-27b", "mlx-community/Qwen3.6-27B-4bit", "9b749d4df5e3ac9087ca250a8264b4d9fa6737cb", MLXModelKind::llm, 32, 16.05},  // row 65
      {"gemma-4-31b", "mlx-community/gemma-4-31b-it-4bit", "516a76963273adb6d9c332ef90e8fc610390eb31", MLXModelKind::llm, 48, 18.41},  // row 66
      {"qwen3.6-35b-a3b-4bit", "mlx-community/Qwen3.6-35B-A3B-4bit", "7a0b407af0f75a128e8dfcbc34bcb986a8cdc64e", MLXModelKind::llm, 48, 20.4},  // row 67
      {"qwen3-coder-next", "mlx-community/Qwen3-Coder-Next-4bit", "6fb7d793159ab52f31891a27b989866fae65a065", MLXModelKind::llm, 96, 44.84},  // row 68
      {"gpt-oss-120b", "mlx-community/gpt-oss-120b-MXFP4-Q8", "2855b82cd56b6218ee5ca78e05b22fa4c50164c2", MLXModelKind::llm, 128, 63.39},  // row 69
      {"qwen3.5-397b-a17b", "mlx-community/Qwen3.5-397B-A17B-4bit", "df7a746bb1f758c6c0d1ea6f6cb41a2ecb06633d", MLXModelKind::llm, 384, 223.86},  // row 70
      {"gemma-4-31b-vision", "mlx-community/gemma-4-31b-it-8bit", "bbd958ea7c40a8b2f82fec32b6ba505c8dfa5e2c", MLXModelKind::vlm, 96, 33.76},  // row 71
      {"qwen3.8-27b-vision-8bit", "mlx-community/Qwen3.8-27B-8bit", "f8a82093bfe9ded861ccdd0da71700ba96460b5f", MLXModelKind::vlm, 64, 29.5},  // row 72
      {"qwen3.8-27b", "mlx-community/Qwen3.8-27B-4bit", "2a419772752ce6b12f2b6b17447a70bda39fec7e", MLXModelKind::llm, 32, 16.05},  // row 73
      {"gemma-4-12b", "mlx-community/gemma-4-12B-it-qat-OptiQ-4bit", "f3f253a30b6c3e0ee9fb50d91e674956e4ab4413", MLXModelKind::llm, 24, 9.0},  // row 74
      {"minilm-l6-v2", "mlx-community/all-MiniLM-L6-v2-4bit", "6139e764500f66deada5e38b65633c6a70ac4136", MLXModelKind::embedding, 8, 0.01},  // row 75
      {"qwen3-reranker-0.6b", "Qwen/Qwen3-Reranker-0.6B", "d882113e3bf223a33bb81970b4942074ffcf2a68", MLXModelKind::rerank, 8, 1.19},  // row 80
      {"glm-4.7-flash", "mlx-community/GLM-4.7-Flash-4bit", "931b6923758549c6365607147e9d9b4d39ed1fad", MLXModelKind::llm, 32, 16.85},  // row 81
  };
  return table;
}

}  // namespace tolvane
