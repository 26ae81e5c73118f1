/*
 * Supplies inputs and result checks for several self-test workloads, and condenses a result into
 * one line of text. The checks look only at their arguments and answer either a bool or the text
 * of the first failed check, so their order decides which text is reported. They test that a key
 * exists and has the right type before reading it, because the JSON library throws otherwise. The
 * rerank and embedding inputs have a fixed order that their checks rely on by position. Nothing is
 * kept between calls, and the generated table comes out the same each time.
 */
#include "app/Runners/selftest_runners_fixtures.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unicode/unicode.h"

namespace tolvane::RunnerSelfTestFixtures {

namespace {

// Shortest text that reads back to the same double, always with a point.
std::string shortestDecimal(double value) {
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), end);
  // to_chars writes a whole value such as 3 without a point, so it becomes "3.0" here; text in
  // exponent form is left as it is.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// Works on ASCII only: six white-space characters are trimmed and A to Z lowered, so " Ready\n"
// gives "ready". Bytes of other characters pass through unchanged.
std::string trimmedLower(const std::string& text) {
  const auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out = text.substr(begin, end - begin);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The type and key tests come first because at() throws on a value that is not an object and on a
// missing key.
bool isText(const nlohmann::json& object, const char* key) {
  return object.is_object() && object.contains(key) && object.at(key).is_string();
}

// An empty array passes, so callers that go on to read the first element must check for emptiness
// or size themselves.
bool isArrayOfObjects(const nlohmann::json& value) {
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    if (!element.is_object()) return false;
  }
  return true;
}

// Numbers in decimal, Bools as 1/0, text unchanged.
std::string valueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (number == static_cast<double>(static_cast<long long>(number)) && number > -1e15 && number < 1e15) {
      // A whole float loses its point, so 30.0 prints as "30", just like the integer 30.
      return std::to_string(static_cast<long long>(number));
    }
    return shortestDecimal(number);
  }
  return value.dump();
}

// Lower-cased words: runs of letters and digits (with their marks).
std::vector<std::string> wordsOf(std::string_view text) {
  // Lowering the whole text first makes the later word comparison ignore case.
  const std::string lower = unicode::toLower(text);
  std::vector<std::string> words;
  std::string current;
  std::size_t i = 0;
  while (i < lower.size()) {
    const auto lead = static_cast<unsigned char>(lower[i]);
    // The lead byte alone gives the length of the sequence. This relies on valid UTF-8, which
    // isExpectedTranscript checks before calling.
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six more. For the
    // bytes C3 A9, 3 shifted by six is 192, plus 41 gives 233, which is U+00E9.
    char32_t codePoint = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length && i + k < lower.size(); ++k) {
      codePoint = (codePoint << 6) | (static_cast<unsigned char>(lower[i + k]) & 0x3F);
    }
    // Any other character ends the current word and is dropped, so "Hello, world!" gives "hello"
    // and "world", and "don't" gives "don" and "t".
    if (unicode::isLetterMarkOrNumber(codePoint)) {
      current.append(lower, i, length);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
    i += length;
  }
  // Text that ends in a word has no separator after it, so the last word is added here.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

// Compares the two texts as word lists, so case, punctuation and spacing may differ, but a
// missing, extra or reordered word fails. An empty text, or one above 16384 bytes, fails on either
// side.
bool isExpectedTranscript(const nlohmann::json& result, std::string_view reference) {
  constexpr std::size_t kMaxBytes = 16384;
  if (!isText(result, "text")) return false;
  const std::string text = result.at("text").get<std::string>();
  if (text.empty() || reference.empty() || text.size() > kMaxBytes || reference.size() > kMaxBytes) return false;
  if (!unicode::isValidUtf8(text) || !unicode::isValidUtf8(reference)) return false;
  const auto expected = wordsOf(reference);
  // A reference made only of punctuation has no words; without the first test it would match a
  // transcript that has none either.
  return !expected.empty() && wordsOf(text) == expected;
}

// The engine is checked twice, in two spellings: the `engine` argument and the "engine" field
// inside the result. Both depend on `expectNerrin` and both must match.
bool isCachedVisionResult(const nlohmann::json& result, std::string_view modelId, std::string_view engine,
                          const std::optional<std::map<std::string, double>>& metering, bool expectNerrin) {
  if (engine != (expectNerrin ? "mlx_vlm:nerrin_xpc_no_network" : "mlx_vlm:xpc_no_network")) return false;
  const auto textIs = [&](const char* key, std::string_view value) {
    return isText(result, key) && result.at(key).get<std::string>() == value;
  };
  if (!textIs("engine", expectNerrin ? "nerrin:xpc_no_network" : "mlx:xpc_no_network")) return false;
  if (!textIs("object", "vlm.result") || !textIs("model", modelId)) return false;
  // An answer of nothing but white space counts as missing.
  if (!isText(result, "answer") || unicode::trimWhitespace(result.at("answer").get<std::string>()).empty()) return false;
  if (!metering) return false;
  const auto meter = [&](const char* key) {
    const auto found = metering->find(key);
    return found == metering->end() ? std::nullopt : std::optional<double>(found->second);
  };
  const auto images = meter("images");
  const auto tokensIn = meter("tokens_in");
  const auto tokensOut = meter("tokens_out");
  // A meter that is absent is an empty optional, which never equals 1.0, so a missing image count
  // fails like a wrong one.
  return images == 1.0 && tokensIn && *tokensIn > 0 && tokensOut && *tokensOut > 0;
}

// The document that answers the query is the second one, at index 1. rerankFailure expects three
// documents, this model and the top score at that index, so the two must change together.
nlohmann::json rerankPayload() {
  return nlohmann::json{{"query", "What is the capital of France?"},
                        {"documents",
                         {"Bananas are an excellent source of potassium.", "Paris is the capital and largest city of France.",
                          "The stock market closed lower after the earnings report."}},
                        {"model", "qwen3-reranker-0.6b"}};
}

// Checks engine, model, metering, row count, each row and finally the ranking. Later steps use
// at() on what earlier ones have shown to exist, so the order matters for more than the reported
// text.
std::optional<std::string> rerankFailure(const nlohmann::json& result, std::string_view engine,
                                         std::optional<double> pairs, std::optional<double> tokens) {
  constexpr const char* kModel = "qwen3-reranker-0.6b";
  if (engine != "mlx_rerank:mlx_llm") return "unexpected engine";
  const auto textIs = [](const nlohmann::json& object, const char* key, std::string_view value) {
    return isText(object, key) && object.at(key).get<std::string>() == value;
  };
  if (!textIs(result, "model", kModel) || !textIs(result, "object", "list") || !result.contains("tolvane") ||
      !textIs(result.at("tolvane"), "backend", "mlx_rerank") || !textIs(result.at("tolvane"), "model_id", kModel)) {
    return "model mismatch";
  }
  // The isfinite test is needed because infinity equals its own floor and would otherwise count as
  // a whole number.
  const bool tokensOk = tokens && std::isfinite(*tokens) && *tokens > 0 && *tokens == std::floor(*tokens);
  const auto numberIs = [](const nlohmann::json& object, const char* key, double value) {
    return object.is_object() && object.contains(key) && object.at(key).is_number() && object.at(key).get<double>() == value;
  };
  if (!pairs || *pairs != 3 || !tokensOk || !result.contains("usage") || !numberIs(result.at("usage"), "prompt_tokens", *tokens) ||
      !numberIs(result.at("usage"), "total_tokens", *tokens)) {
    return "metering mismatch";
  }
  if (!result.contains("results") || !isArrayOfObjects(result.at("results")) || result.at("results").size() != 3) {
    return "input/output count mismatch";
  }
  std::array<double, 3> scores{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& element = result.at("results").at(i);
    // The index must equal the row's position, so results have to arrive in input order and not
    // sorted by score.
    const bool indexOk = element.contains("index") && element.at("index").is_number() &&
                         element.at("index").get<double>() == static_cast<double>(i);
    const bool scoreOk = element.contains("relevance_score") && element.at("relevance_score").is_number() &&
                         std::isfinite(element.at("relevance_score").get<double>()) &&
                         element.at("relevance_score").get<double>() >= 0 && element.at("relevance_score").get<double>() <= 1;
    if (!indexOk || !scoreOk) return "malformed score or index";
    scores[i] = element.at("relevance_score").get<double>();
  }
  // The second document must beat both others strictly and also exceed 0.5: scores of 0.1, 0.9 and
  // 0.2 pass, while 0.1, 0.4 and 0.2 fail although the right one leads.
  if (!(scores[1] > scores[0] && scores[1] > scores[2] && scores[1] > 0.5)) return "relevant document does not rank first";
  return std::nullopt;
}

// EmbeddingSelfTestFixture::failure reads these by position: the last must repeat the first, and
// the second must be closer to the first than the third is.
nlohmann::json embeddingInput() {
  return nlohmann::json{"The cat sits on the mat.", "A kitten rests on a rug.",
                        "The stock market closed lower after the earnings report.", "The cat sits on the mat."};
}

// Builds a header and 120 rows, 60 for each label. The alpha values lie from 0 up to 0.999 and the
// beta values are shifted by 3, so the two groups never overlap and a classifier can tell them
// apart.
std::string syntheticCSV() {
  std::uint64_t state = 42;
  const auto next = [&state] {
    // Unsigned arithmetic wraps at 64 bits by definition, so the fixed seed gives the same
    // sequence on every platform.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat in short cycles, so the value is taken from bit 33
    // upwards, then reduced to steps of 0.001 below 1.
    return static_cast<double>((state >> 33) % 1000) / 1000.0;
  };
  std::string csv = "x,y,label";
  for (const auto& [label, offset] : {std::pair<const char*, double>{"alpha", 0.0}, {"beta", 3.0}}) {
    for (int row = 0; row < 60; ++row) {
      // x and y are drawn in separate statements to fix their order; within one expression the
      // compiler could make the two calls in either order.
      const double x = next() + offset;
      const double y = next() + offset;
      // The line feed goes before each row, so the text does not end with one.
      csv += "\n" + shortestDecimal(x) + "," + shortestDecimal(y) + "," + label;
    }
  }
  return csv;
}

// Expects exactly one choice that stopped normally, holding an assistant message whose text is the
// single word "ready" in any case, with white space around it allowed; "Ready." fails because of
// the point.
std::optional<std::string> readyAnswerFailure(const nlohmann::json& result, std::string_view modelId,
                                              std::string_view expectedEngine) {
  if (!isText(result, "model") || result.at("model").get<std::string>() != modelId) return "model mismatch";
  if (!isText(result, "engine") || result.at("engine").get<std::string>() != expectedEngine) return "engine mismatch";
  if (!result.contains("choices") || !isArrayOfObjects(result.at("choices")) || result.at("choices").size() != 1) {
    return "choice count mismatch";
  }
  const auto& choice = result.at("choices").at(0);
  if (!isText(choice, "finish_reason") || choice.at("finish_reason").get<std::string>() != "stop") {
    return "completion did not stop normally";
  }
  if (!choice.contains("message") || !choice.at("message").is_object()) return "message shape mismatch";
  const auto& message = choice.at("message");
  // The mere presence of "tool_calls" fails the message, even if its value is null or an empty
  // list.
  if (!isText(message, "role") || message.at("role").get<std::string>() != "assistant" || message.contains("tool_calls")) {
    return "message shape mismatch";
  }
  if (!isText(message, "content")) return "missing text";
  if (trimmedLower(message.at("content").get<std::string>()) != "ready") return "answer mismatch";
  return std::nullopt;
}

// Collects "key=value" parts, separated by spaces, for whichever known fields the result has.
// Absent fields are skipped, so one function serves results of many shapes; a result that is not
// an object gives an empty string.
std::string summarize(const nlohmann::json& result) {
  std::string out;
  const auto add = [&out](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (!result.is_object()) return out;
  // Guards the reads of element 0 both here and in the rerank count further down.
  const bool firstResult = result.contains("results") && isArrayOfObjects(result.at("results")) && !result.at("results").empty();
  if (firstResult) {
    const auto& r = result.at("results").at(0);
    for (const char* key : {"label_count", "animal_count", "hand_count", "document_count", "rectangle_count", "person_count",
                            "person_coverage", "foreground_coverage"}) {
      if (r.contains(key)) add(std::string(key) + "=" + valueText(r.at(key)));
    }
    if (r.contains("attention") && isArrayOfObjects(r.at("attention"))) {
      add("attention=" + std::to_string(r.at("attention").size()));
    }
    if (r.contains("labels") && isArrayOfObjects(r.at("labels")) && !r.at("labels").empty() && isText(r.at("labels").at(0), "label")) {
      add("top_label=" + r.at("labels").at(0).at("label").get<std::string>());
    }
    if (isText(r, "mask_b64")) add("mask=present");
    if (r.contains("depth_min") && r.contains("depth_max") && r.at("depth_min").is_number() && r.at("depth_max").is_number()) {
      const double low = r.at("depth_min").get<double>();
      const double high = r.at("depth_max").get<double>();
      char text[128];
      std::snprintf(text, sizeof text, "depth_range=%.4f..%.4f", low, high);
      add(text);
      // Compares the full values, not the four decimals printed: 0.50001 and 0.50002 show the same
      // range yet count as varying. Equal or reversed bounds are marked as flat.
      add(low < high ? "depth=varying" : "depth=FLAT(suspect)");
    }
    if (r.contains("scale") && r.contains("width") && r.contains("height")) {
      add("scale=" + valueText(r.at("scale")) + " out=" + valueText(r.at("width")) + "x" + valueText(r.at("height")));
    }
    // The number is the length of the base64 text, not of the decoded image.
    if (isText(r, "depth_png_b64")) add("depth_png=" + std::to_string(r.at("depth_png_b64").get<std::string>().size()) + "b64");
    if (isText(r, "image_b64")) add("image=" + std::to_string(r.at("image_b64").get<std::string>().size()) + "b64");
  }
  for (const char* key : {"page_count", "output_lufs", "output_duration_seconds", "validation_accuracy", "training_accuracy",
                          "sampled_frames", "output_bytes", "codec"}) {
    if (result.contains(key)) add(std::string(key) + "=" + valueText(result.at(key)));
  }
  if (firstResult && result.at("results").at(0).contains("score")) {
    add("rerank_results=" + std::to_string(result.at("results").size()));
  }
  if (isText(result, "text") && !result.at("text").get<std::string>().empty()) {
    // Shows only the length, in user-perceived characters, so "hello" gives "text[5]"; the page
    // texts below are printed in full.
    add("text[" + std::to_string(unicode::graphemeCount(result.at("text").get<std::string>())) + "]");
  }
  if (result.contains("pages") && isArrayOfObjects(result.at("pages"))) {
    add("ocr_pages=" + std::to_string(result.at("pages").size()));
    std::string joined;
    // A separate flag is used because `joined` stays empty after a first page with empty text: the
    // pages "" and "b" must give "|b", not "b".
    bool first = true;
    for (const auto& page : result.at("pages")) {
      // A page without text is left out of the joined text but still counts in "ocr_pages".
      if (!isText(page, "text")) continue;
      if (!first) joined += "|";
      joined += page.at("text").get<std::string>();
      first = false;
    }
    if (!joined.empty()) add("ocr_text=" + joined);
  }
  for (const char* key : {"scenes", "trajectories", "pairs", "thumbnails"}) {
    if (result.contains(key) && isArrayOfObjects(result.at(key))) add(std::string(key) + "=" + std::to_string(result.at(key).size()));
  }
  // Covers labels at the top level of the result; those inside the first entry of "results" were
  // handled above.
  if (result.contains("labels") && isArrayOfObjects(result.at("labels")) && !result.at("labels").empty() &&
      isText(result.at("labels").at(0), "label")) {
    add("top_label=" + result.at("labels").at(0).at("label").get<std::string>());
  }
  return out;
}

}  // namespace tolvane::RunnerSelfTestFixtures
