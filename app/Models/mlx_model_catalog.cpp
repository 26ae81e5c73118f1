/*
 * Holds a fixed table of models and the small vocabulary around it: wire names for kinds, storage
 * labels, default ids and aliases. A request's kind text becomes an enum value through the wire
 * names, and a kind then selects a label or a default id. Aliases and defaults are plain strings
 * that lead back to the table's id column, and the code here does not check that link, so renaming
 * a row means changing them too. The table is one function-local static that the const accessor
 * and the test-only append share, and its row order matters because lookups take the first match.
 */
#include "app/Models/mlx_model_catalog.h"

namespace tolvane {

// The returned view points at a string literal, so it stays valid for the life of the process and
// callers may keep it. The switch has no default branch, which lets compilers that check enum
// switches warn when a new kind is added without a name.
std::string_view wireName(MLXModelKind kind) noexcept {
  switch (kind) {
    case MLXModelKind::llm: return "llm";
    case MLXModelKind::vlm: return "vlm";
    case MLXModelKind::embedding: return "embedding";
    case MLXModelKind::rerank: return "rerank";
  }
  // Reached only by a value outside the four enumerators, such as a cast integer. It gives the
  // text kind's name rather than an empty view, so an out-of-range kind reads back as llm.
  return "llm";
}

// Inverts wireName by trying each kind in turn, so the spellings exist in one place and the two
// directions cannot drift apart. The match is exact: "vlm" gives the vision kind, while "VLM",
// "vlm " and an empty text give nullopt.
std::optional<MLXModelKind> mlxModelKindFromWire(std::string_view text) noexcept {
  // A new enumerator has to be added to this list as well as to wireName. Left out here, it could
  // be written to the wire but not read back, and no compiler warning about switches would point
  // to it.
  for (MLXModelKind kind : {MLXModelKind::llm, MLXModelKind::vlm, MLXModelKind::embedding, MLXModelKind::rerank}) {
    if (wireName(kind) == text) return kind;
  }
  // Unknown text is reported as nullopt and not mapped to a kind, unlike the fallback in wireName.
  // The caller therefore decides whether to refuse it or choose a kind itself.
  return std::nullopt;
}

// These labels are separate from the wire names: a vision model is "vlm" on the wire and "MLXVLM"
// here. The weights downloader spells "MLXVLM" and "MLXLLM" out itself when it checks a signed
// descriptor, and the descriptor's label also goes into the snapshot's destination. Changing a
// label here alone would make the two disagree.
std::string_view MLXModelCatalog::frameworkLabel(MLXModelKind kind) noexcept {
  switch (kind) {
    case MLXModelKind::llm: return "MLXLLM";
    case MLXModelKind::vlm: return "MLXVLM";
    case MLXModelKind::embedding: return "MLXEmbedding";
    case MLXModelKind::rerank: return "MLXRerank";
  }
  // As in wireName, a value outside the enumerators is treated as a text model, so the two
  // fallbacks agree on the same kind.
  return "MLXLLM";
}

// Each id must match a table row of the same kind character for character, since nothing here
// verifies it. The present four are rows 5, 44, 75 and 80. Removing or renaming one of those rows
// without changing this switch would leave jobs that name no model with an id that resolves to
// nothing.
std::string_view MLXModelCatalog::defaultModelID(MLXModelKind kind) noexcept {
  switch (kind) {
    // This id is written out again as the target of the "default" alias. Both have to change
    // together, or a request that says "default" and one that names no model would run different
    // models.
    case MLXModelKind::llm: return "qwen3-4b";
    // The older two-billion vision model is not offered; its successor is.
    case MLXModelKind::vlm: return "qwen3-vl-2b";
    // Row 75, the lightest embedding row: its weights are listed as 0.01 GB, against 1.14 GB for
    // bge-m3, the heaviest of that kind.
    case MLXModelKind::embedding: return "minilm-l6-v2";
    // Row 80 is the table's only rerank row, so retiring it would leave this kind without any
    // built-in model to fall back on.
    case MLXModelKind::rerank: return "qwen3-reranker-0.6b";
  }
  // A value outside the enumerators gets the text default, in line with the label and wire name
  // such a value receives.
  return "qwen3-4b";
}

// The transparent comparator std::less<> lets find take a string_view without building a
// std::string first. Keys are compared exactly, so a caller has to lower-case its input before
// looking it up. No target is itself a key, so one lookup is enough and there are no chains to
// follow. For example, "3b" gives "qwen3-4b", a four-billion id, and not one of the table's own 3b
// rows. The long last key is the lower-cased repository name of row 5.
const std::map<std::string, std::string, std::less<>>& MLXModelCatalog::aliases() {
  // Only aliases whose target this build offers: an alias to a model that
  // can never resolve would only turn a request into a confusing refusal.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"default", "qwen3-4b"}, {"small", "qwen3-4b"}, {"3b", "qwen3-4b"},
      {"4b", "qwen3-4b"},      {"qwen", "qwen3-4b"},  {"qwen3", "qwen3-4b"},
      {"qwen3-4b-instruct-2507-4bit", "qwen3-4b"},
  };
  // The map is built on the first call and is const afterwards, so the reference stays valid and
  // callers need no copy or lock.
  return table;
}

namespace {
// Rows are filled by position: id, repository, revision, kind, minimum memory, weights. The first
// three are all strings, so swapping two of them still compiles and shows up only when a lookup or
// download fails. Minimum memory is set row by row and does not follow from the weights:
// llama-3.1-8b at 4.52 GB asks for 24, while minicpm4-8b at 4.6 GB asks for 16. A kind's rows are
// not contiguous either: text models fill rows 1 to 39, then return at 57, 73 and 81, so selecting
// a kind means scanning the whole table.
std::vector<MLXCatalogEntry>& catalogueTable() {
  // Revisions and weight sizes of pinned rows are written by scripts/pin-models;
  // a row the hub did not serve at the last run keeps its earlier values.
  static std::vector<MLXCatalogEntry> table = {
      {"llama-3.2-1b", "mlx-community/Llama-3.2-1B-Instruct-4bit", "030291795182a461b4112bfbdcd0dc362b417fe4", MLXModelKind::llm, 8, 0.7},  // row 1
      {"smollm3-3b", "mlx-community/SmolLM3-3B-4bit", "d9e2a3f701a3c111f2dc42c5ccdc51fe6d6af609", MLXModelKind::llm, 8, 1.74},  // row 2
      {"llama-3.2-3b", "mlx-community/Llama-3.2-3B-Instruct-4bit", "240d0f0870ce6b89aaefe79fb624d058993fc2cb", MLXModelKind::llm, 8, 1.81},  // row 3
      {"phi-4-mini", "mlx-community/Phi-4-mini-instruct-4bit", "ac8278e0a9ba39edb7b432b4299af128cb6e8003", MLXModelKind::llm, 8, 2.16},  // row 4
      {"qwen3-4b", "mlx-community/Qwen3-4B-Instruct-2507-4bit", "e49b9f104c796afa7b4ad2c52e60944741aab896", MLXModelKind::llm, 8, 2.26},  // row 5
      {"qwen3.5-4b", "mlx-community/Qwen3.5-4B-MLX-4bit", "00dd25573d7d6e2cd071e9b73eb4fc159c719b30", MLXModelKind::llm, 16, 3.03},  // row 6
      {"arex-turbo-4b", "mlx-community/AReX-Turbo-4B-4bit", "7658785e5cec6efa64048dba44bc57bc7eee9b0d", MLXModelKind::llm, 8, 2.26},  // row 7
      {"llama-3.1-8b", "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", "d2ee663c62a98eeb619a459aab020c8d94880a29", MLXModelKind::llm, 24, 4.52},  // row 8
      {"minicpm4-8b", "mlx-community/MiniCPM4-8B-4bit", "9fee1f12bd685efa5692f23610b68b7de0c91627", MLXModelKind::llm, 16, 4.6},  // row 9
      {"qwen3-8b", "mlx-community/Qwen3-8B-4bit", "05ad52fdbae9b0be4d0ebb9276f2857ddf639fe0", MLXModelKind::llm, 16, 4.62},  // row 10
      {"gemma-4-e4b", "mlx-community/gemma-4-e4b-it-4bit", "b941025b253f68f41fd33ea34294ab0e4bc1db53", MLXModelKind::llm, 16, 4.9},  // row 11
      {"gemma-3n-e4b", "mlx-community/gemma-3n-E4B-it-4bit", "586e35320213a20bca172d1f3b74d1b772d2b4de", MLXModelKind::llm, 16, 4.6},  // row 12
      {"qwen3.5-9b", "mlx-community/Qwen3.5-9B-MLX-4bit", "08d34a65cd7281b532c5b5bbdc2cdeb2c7b70b9c", MLXModelKind::llm, 24, 5.95},  // row 13
      {"gemma-3-12b", "mlx-community/gemma-3-12b-it-4bit", "55e3fa769c8f6f8c4837337871cfe80c265cf3b0", MLXModelKind::llm, 24, 8.07},  // row 14
      {"magentic-brain-8b", "mlx-community/Magentic-Brain-8B-4bit", "5a8e805e0d4fe6a280a34fca08ee40a1e0d561af", MLXModelKind::llm, 16, 4.6},  // row 15
      {"qwen3-14b", "mlx-community/Qwen3-14B-4bit", "0ab1bde36666cf6b820e076de194ff5561e441d0", MLXModelKind::llm, 24, 8.32},  // row 16
      {"gpt-oss-20b", "mlx-community/gpt-oss-20b-MXFP4-Q8", "585f63845529443277994d2d3df645df4e08effa", MLXModelKind::llm, 32, 12.08},  // row 17
      {"mistral-small-3.2-24b", "mlx-community/Mistral-Small-3.2-24B-Instruct-2506-4bit", "8d6e1651a48a3172fecdc3f6bf122006af652977", MLXModelKind::llm, 32, 13.26},  // row 18
      {"devstral-small", "mlx-community/Devstral-Small-2505-4bit", "d9da6ef8ae87032a7d182897cf268b985c818982", MLXModelKind::llm, 32, 13.26},  // row 19
      {"gemma-3-27b", "mlx-community/gemma-3-27b-it-4bit", "4dc91a8e070071e45ba48f68873ecd3a17b8777f", MLXModelKind::llm, 32, 16.87},  // row 20
      {"qwen3-coder-30b", "mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit", "c687e4254294f8cd3e80cfd4c14b5ac9e77f4383", MLXModelKind::llm, 32, 17.18},  // row 21
      {"qwen3-30b-a3b", "mlx-community/Qwen3-30B-A3B-4bit", "110cb5cbae4b114f0558201b8846cefc3bcbc588", MLXModelKind::llm, 32, 17.19},  // row 22
      {"qwen-2.5-coder-32b", "mlx-community/Qwen2.5-Coder-32B-Instruct-4bit", "eccb0c457408d37c1725bec76c9aa9d075dfa5a0", MLXModelKind::llm, 48, 18.44},  // row 23
      {"qwen3-32b", "mlx-community/Qwen3-32B-4bit", "d7b6b0e396591a67735439b3e189aa92ef54c8c7", MLXModelKind::llm, 48, 18.45},  // row 24
      {"qwen3.6-35b-a3b", "mlx-community/Qwen3.6-35B-A3B-8bit", "7120162c4c519d1a2b41b73982132efd46b68bc5", MLXModelKind::llm, 64, 37.72},  // row 25
      {"llama-3.3-70b", "mlx-community/Llama-3.3-70B-Instruct-4bit", "a25c1c5bc77ec3dbc502b62cc7d8622b98e98668", MLXModelKind::llm, 64, 39.71},  // row 26
      {"qwen3-next-80b", "mlx-community/Qwen3-Next-80B-A3B-Instruct-4bit", "61fb06684c7fb466cd793555d060cad37f97132b", MLXModelKind::llm, 64, 44.86},  // row 27
      {"glm-4.5-air", "mlx-community/GLM-4.5-Air-4bit", "d8c9d34647e6feeccd63838184d3f72719875ba3", MLXModelKind::llm, 96, 60.37},  // row 28
      {"qwen3-8b-8bit", "mlx-community/Qwen3-8B-8bit", "4e0626b4ae30851aa575210d17b56b52a6996c82", MLXModelKind::llm, 16, 8.72},  // row 29
      {"qwen3-14b-8bit", "mlx-community/Qwen3-14B-8bit", "a3ebe62748e095cc3efc7f596bb43982eeee1b01", MLXModelKind::llm, 24, 15.71},  // row 30
      {"qwen3-32b-8bit", "mlx-community/Qwen3-32B-8bit", "7caa106ce6748383e666822fa199659605491d0c", MLXModelKind::llm, 64, 34.83},  // row 31
      {"qwen3-30b-a3b-8bit", "mlx-community/Qwen3-30B-A3B-8bit", "5116060c4af685939b0e74775d28fadfda6ea71e", MLXModelKind::llm, 48, 32.46},  // row 32
      {"qwen3-coder-30b-8bit", "mlx-community/Qwen3-Coder-30B-A3B-Instruct-8bit", "340244143356cf8d5609b03823ae979d5efddd4c", MLXModelKind::llm, 48, 32.46},  // row 33
      {"llama-3.3-70b-8bit", "mlx-community/Llama-3.3-70B-Instruct-8bit", "69f142901969682929e4306901138b6338a36e86", MLXModelKind::llm, 96, 74.98},  // row 34
      {"glm-4.5-air-8bit", "mlx-community/GLM-4.5-Air-8bit", "1c76149529786da467b7d097f657e1726958e89f", MLXModelKind::llm, 128, 113.9},  // row 35
      {"qwen3-235b-a22b", "mlx-community/Qwen3-235B-A22B-4bit", "e77cf22399e1b5a111ed7371556db8f60603f031", MLXModelKind::llm, 192, 132.3},  // row 36
      {"glm-4.6", "mlx-community/GLM-4.6-4bit", "666018f327dc10f5f3a17611c46c8d5047bd0533", MLXModelKind::llm, 512, 198.58},  // row 37
      {"qwen3-coder-480b", "mlx-community/Qwen3-Coder-480B-A35B-Instruct-4bit", "83d48805207b0a0204c411f84d08707df752567a", MLXModelKind::llm, 512, 270.1},  // row 38
      {"deepseek-v3.1", "mlx-community/DeepSeek-V3.1-4bit", "75658d41aee53a4782247234c16a560fe74b74f4", MLXModelKind::llm, 512, 377.62},  // row 39
      {"glm-ocr", "mlx-community/GLM-OCR-4bit", "62bb10a3dc650f7a76cff238ccddc4255a8be3de", MLXModelKind::vlm, 16, 1.25},  // row 40
      {"glm-ocr-8bit", "mlx-community/GLM-OCR-8bit", "0fdb795193a437e7067b2bad0bf49f2d3ed00c6b", MLXModelKind::vlm, 16, 2.36},  // row 41
      {"qwen2-vl-2b", "mlx-community/Qwen2-VL-2B-Instruct-4bit", "54cd9183461fef02b417e80dbeb454b4a8b2fe26", MLXModelKind::vlm, 16, 1.25},  // row 42
      {"lfm2-vl-1.6b", "mlx-community/LFM2-VL-1.6B-4bit", "933c8eac0ea39f3930af9bf95e4271e17fe6ff08", MLXModelKind::vlm, 8, 1.02},  // row 43
      {"qwen3-vl-2b", "mlx-community/Qwen3-VL-2B-Instruct-4bit", "722256451e475a11c3503f173698eaba4469cee1", MLXModelKind::vlm, 16, 1.78},  // row 44
      {"qwen2.5-vl-3b", "mlx-community/Qwen2.5-VL-3B-Instruct-4bit", "aa483efe04345c24439745e0ec9b2c7e0d978ea2", MLXModelKind::vlm, 16, 2.99},  // row 45
      {"nanonets-ocr2-3b", "mlx-community/Nanonets-OCR2-3B-4bit", "13220118bbbac63036b83f0978b00c31ce5faf39", MLXModelKind::vlm, 16, 2.99},  // row 46
      {"smolvlm2-2.2b", "mlx-community/SmolVLM2-2.2B-Instruct-mlx", "dd53d4d36816d5844981c35072580e6c2bb07892", MLXModelKind::vlm, 8, 4.49},  // row 47
      {"qwen3-vl-4b", "mlx-community/Qwen3-VL-4B-Instruct-8bit", "2dc0881c35830de66489fd61e93b0211c60456d5", MLXModelKind::vlm, 16, 5.1},  // row 48
      {"qwen2.5-vl-7b", "mlx-community/Qwen2.5-VL-7B-Instruct-4bit", "b4e25d6b4fe5d3644f26e47250a0f0f5d67a4fa6", MLXModelKind::vlm, 24, 5.64},  // row 49
      {"olmocr-2-7b", "mlx-community/olmOCR-2-7B-1025-4bit", "97b1b553c6213952782b27650021d81bbffdfff7", MLXModelKind::vlm, 24, 5.64},  // row 50
      {"fara-7b", "mlx-community/Fara-7B-4bit", "c2c382f5d01fbed696d90f5dcc3232a3ce9caa8c", MLXModelKind::vlm, 24, 5.64},  // row 51
      {"qwen3-vl-8b", "mlx-community/Qwen3-VL-8B-Instruct-4bit", "a0affac048150785607b5b4ac0c884eec746f49d", MLXModelKind::vlm, 24, 5.76},  // row 52
      {"pixtral-12b", "mlx-community/pixtral-12b-4bit", "0c04aaf0ad069d206abb863826eb86d9c068fa2d", MLXModelKind::vlm, 24, 7.05},  // row 53
      {"fara1.5-9b", "mlx-community/Fara1.5-9B-4bit", "241325a60f27dd6cab0396e95108d06556959016", MLXModelKind::vlm, 24, 5.9},  // row 54
      {"qwen3-vl-30b-a3b", "mlx-community/Qwen3-VL-30B-A3B-Instruct-4bit", "de34589f4d5bbdec3794afb10134e5d35293b545", MLXModelKind::vlm, 32, 17.4},  // row 55
      {"qwen2.5-vl-32b", "mlx-community/Qwen2.5-VL-32B-Instruct-4bit", "fff3659c39af8ee41bda9ae4aeeae8d543d0aa6e", MLXModelKind::vlm, 48, 18.9},  // row 56
      {"qwen3-0.6b", "mlx-community/Qwen3-0.6B-4bit", "a61e73ead2ff90ef2c343d46e6da6ec4e4ccfad3", MLXModelKind::llm, 8, 0.34},  // row 57
      {"gemma-3-1b", "mlx-community/gemma-3-1b-it-4bit", "a7e91264a5c6c3855d283f6b5c9b0e0f4013ba22", MLXModelKind::llm, 8, 0.73},  // row 58
      {"gemma-4-e2b", "mlx-community/gemma-4-e2b-it-4bit", "86b58325327dee662130cb995c50e2034e8b4666", MLXModelKind::llm, 8, 3.2},  // row 59
      {"qwen2.5-coder-7b", "mlx-community/Qwen2.5-Coder-7B-Instruct-4bit", "45bbe9e3d7e0978835c48106a6cb6dc05994eff4", MLXModelKind::llm, 16, 4.3},  // row 60
      {"deepseek-r1-distill-14b", "mlx-community/DeepSeek-R1-Distill-Qwen-14B-4bit", "99e1d4a3c40d93d59319ccd32432d3f6c8a24de9", MLXModelKind::llm, 24, 8.31},  // row 61
      {"mistral-small-3.1-24b", "mlx-community/Mistral-Small-3.1-24B-Instruct-2503-4bit", "5b5bffea41b21b819137b7d54f71bc35272c6638", MLXModelKind::llm, 32, 13.26},  // row 62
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
      {"bge-small-en", "mlx-community/bge-small-en-v1.5-4bit", "5ed49b671e43f790e601fbf8a54e13b2168269dc", MLXModelKind::embedding, 8, 0.02},  // row 76
      {"e5-small-multi", "mlx-community/multilingual-e5-small-mlx", "c4da173a360df9d77c4ae1f380202dca7c1abdae", MLXModelKind::embedding, 8, 0.47},  // row 77
      {"bge-m3", "mlx-community/bge-m3-mlx-fp16", "bb8d963f65a62779bb090d966baa5ba4407a6309", MLXModelKind::embedding, 8, 1.14},  // row 78
      {"qwen3-embed-0.6b", "mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ", "588e6b8fb663d9db1b6b93b17024784d31273865", MLXModelKind::embedding, 8, 0.34},  // row 79
      {"qwen3-reranker-0.6b", "Qwen/Qwen3-Reranker-0.6B", "d882113e3bf223a33bb81970b4942074ffcf2a68", MLXModelKind::rerank, 8, 1.19},  // row 80
      {"glm-4.7-flash", "mlx-community/GLM-4.7-Flash-4bit", "931b6923758549c6365607147e9d9b4d39ed1fad", MLXModelKind::llm, 32, 16.85},  // row 81
  };
  // Returned as a mutable reference so that the test-only append can reach it. The unnamed
  // namespace keeps this function out of other translation units, which get the const view from
  // entries().
  return table;
}

}  // namespace

// Hands out the table itself and not a copy. C++ guarantees that a function-local static is
// initialised once even when several threads make the first call together, and in builds without
// the test hook nothing here changes it afterwards.
const std::vector<MLXCatalogEntry>& MLXModelCatalog::entries() { return catalogueTable(); }

#if TOLVANE_TESTING
// push_back may reallocate the vector, which invalidates references and iterators already taken
// from entries(), and it takes no lock against concurrent readers. The new row goes last, so one
// that reuses an existing id stays hidden behind the earlier row in a first-match lookup.
void MLXModelCatalog::addForTesting(MLXCatalogEntry entry) { catalogueTable().push_back(std::move(entry)); }
#endif

}  // namespace tolvane
