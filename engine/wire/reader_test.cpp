/*
 * Pins the reader's exact error messages and the order of its checks, from raw bytes up to rules
 * between fields. The tests pass text to validate or a decode_ function and compare what error_of
 * returns, where "(no error)" stands for acceptance. Many inputs are made by encoding a sample
 * document and replacing a piece of its text, so they depend on the encoder's spacing and member
 * order as well as on the reader.
 */
#include "engine/wire/reader.h"

#include <gtest/gtest.h>

#include "engine/testing/error_of.h"
#include "engine/wire/sample_documents.h"

namespace nerrin::wire {
namespace {

using nerrin::testing::error_of;

// The sample start with the first `from` replaced by `to`.
std::string start_with(const std::string& from, const std::string& to) {
  std::string text = encode(testing::sample_start());
  std::size_t at = text.find(from);
  // This expectation is not fatal, so the guard below is still needed: replace would throw
  // std::out_of_range at npos. A pattern that has gone stale is printed and the sample comes back
  // unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Uses validate, so the message_type in the text picks the reader and one helper serves all the
// types.
std::string read_error(const std::string& text) {
  return error_of([&] { validate(text); });
}

TEST(WireReaderTest, DocumentChecks) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "wire: invalid JSON: invalid value"},
      {"\xEF\xBB\xBF", "wire: invalid JSON: invalid value"},
      {std::string(2097153, ' '), "wire: document exceeds the largest message limit"},
      {"{\"a\":\"\xc0\xaf\"}", "wire: document is not valid UTF-8"},
      {"[]", "wire: wire document must be a JSON object"},
      {"{} x", "wire: invalid JSON: extra data after the document"},
      {"{\"message_type\":\"start\"}", "wire: schema_version must be integer 1"},
      {"{\"schema_version\":\"1\",\"message_type\":\"start\"}", "wire: schema_version must be integer 1"},
      {"{\"schema_version\":1,\"message_type\":\"begin\"}", "wire: message_type is invalid"},
      {"{\"a\":1,\"a\":2}", "wire: duplicate JSON key: a"},
      {"{\"a\":\"\t\"}", "wire: invalid JSON: control character in string"},
      {"{\"a\":\"x", "wire: invalid JSON: unterminated string"},
      {"{\"a\":\"\\", "wire: invalid JSON: unterminated string"},
      {"{\"a\":\"\\x\"}", "wire: invalid JSON: invalid escape"},
      {"{\"a\":\"\\u12g4\"}", "wire: invalid JSON: invalid \\uXXXX escape"},
      {"{\"a\":\"\\ud800\"}", "wire: invalid JSON: invalid \\uXXXX escape"},
      {"{\"a\":1.}", "wire: invalid JSON: invalid number"},
      {"{\"a\":1e}", "wire: invalid JSON: invalid number"},
      {"{\"a\":-}", "wire: invalid JSON: invalid value"},
      {"{\"a\":01}", "wire: invalid JSON: expected ',' or '}'"},
      {"{\"a\":[1,]}", "wire: invalid JSON: invalid value"},
      {"{\"a\":[1 2]}", "wire: invalid JSON: expected ',' or ']'"},
      {"{\"a\":1,}", "wire: invalid JSON: expected a member name"},
      {"{\"a\" 1}", "wire: invalid JSON: expected ':'"},
      {"{\"a\":tru}", "wire: invalid JSON: invalid value"},
  };
  // The text is cut to 40 characters because one case is over two million spaces long.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text.substr(0, 40);
}

TEST(WireReaderTest, NestingAndValueLimits) {
  // The root object, 15 arrays and the inner [] make 17 containers, 16 of them below the root,
  // which is the deepest nesting accepted. An error about schema_version shows that the JSON
  // itself was parsed.
  std::string deep = "{\"a\":" + std::string(15, '[') + "[]" + std::string(15, ']') + "}";
  EXPECT_EQ(read_error(deep), "wire: schema_version must be integer 1");
  // One more array puts 17 levels below the root, past kMaxDepth.
  std::string deeper = "{\"a\":" + std::string(16, '[') + "[]" + std::string(16, ']') + "}";
  EXPECT_EQ(read_error(deeper), "wire: invalid JSON: nesting too deep");

  auto with_values = [](int items) {  // root object + array + items
    std::string text = "{\"a\":[";
    for (int i = 0; i < items; ++i) text += i ? ",0" : "0";
    return text + "]}";
  };
  // Root, array and 1022 items make 1024 values, exactly kMaxValues; one more item makes 1025.
  EXPECT_EQ(read_error(with_values(1022)), "wire: schema_version must be integer 1");
  EXPECT_EQ(read_error(with_values(1023)), "wire: invalid JSON: too many values");
}

TEST(WireReaderTest, ByteLimitOfTheType) {
  std::string text = encode(testing::sample_start());
  // The spaces go in front of the closing brace, where JSON allows whitespace, so the document
  // stays valid and size is its one fault. The total is one byte over the start limit but below
  // the general one, so the later check must catch it.
  std::string padded = text.substr(0, text.size() - 1) + std::string(1048577 - text.size(), ' ') + "}";
  ASSERT_EQ(padded.size(), 1048577u);
  EXPECT_EQ(read_error(padded), "wire: start exceeds its encoded byte limit");
}

TEST(WireReaderTest, StartFieldMessages) {
  struct Case {
    std::string from, to, message;
  };
  const Case cases[] = {
      {"\"task_id\":\"task-1\",", "\"extra\":1,", "wire: start keys invalid; missing=[task_id], unknown=[\"extra\"]"},
      {"\"task_id\":\"task-1\",", "\"task_id\":\"task-1\",\"\xc3\xa9\\u0001\":1,",
       "wire: start keys invalid; missing=[], unknown=[\"???\"]"},
      {"\"created_at_unix_ms\":1000", "\"created_at_unix_ms\":1.0", "wire: created_at_unix_ms must be an integer"},
      {"\"created_at_unix_ms\":1000", "\"created_at_unix_ms\":9223372036854775808",
       "wire: created_at_unix_ms does not fit in int64"},
      {"\"created_at_unix_ms\":1000", "\"created_at_unix_ms\":-1",
       "wire: created_at_unix_ms is outside its permitted range"},
      {"\"temperature\":1.0", "\"temperature\":NaN", "wire: sampling.temperature must be finite"},
      {"\"temperature\":1.0", "\"temperature\":1e400", "wire: sampling.temperature must be finite"},
      {"\"temperature\":1.0", "\"temperature\":\"1\"", "wire: sampling.temperature must be a number"},
      {"\"top_p\":0.95", "\"top_p\":0", "wire: sampling.top_p is outside its permitted range"},
      {"\"request_id\":\"req-1\"", "\"request_id\":\"_r\"", "wire: request_id is not a valid identifier"},
      {"\"request_id\":\"req-1\"", "\"request_id\":\"\"", "wire: request_id must be a string of length 1...128"},
      {"\"content\":\"Hello\"", "\"content\":\"a\\u0000\"", "wire: messages[0].content must not contain NUL"},
      {"\"role\":\"user\"", "\"role\":\"tool\"", "wire: messages[0].role is unsupported in v1"},
      {"\"operation\":\"llm.generate\"", "\"operation\":\"x\"", "wire: unsupported start operation"},
      {"\"runtime_revision\":\"a", "\"runtime_revision\":\"A", "wire: runtime_revision must be 64 lowercase hex characters"},
      {"\"revision\":\"0", "\"revision\":\"0a", "wire: model.revision must be a 40- or 64-character lowercase hex revision"},
      {"\"artifact_digest\":\"sha256", "\"artifact_digest\":\"sha512", "wire: model.artifact_digest must be sha256:<64 lowercase hex>"},
      {"\"adapter_id\":\"base\"", "\"adapter_id\":\"Base\"", "wire: model.adapter_id is invalid"},
      {"\"sampling\":{\"temperature\":1.0,\"top_p\":0.95,\"seed\":null,\"stop\":[]}", "\"sampling\":[]",
       "wire: sampling must be an object"},
      {"\"stop\":[]", "\"stop\":[\"a\",\"a\"]", "wire: sampling.stop must be unique"},
      {"\"stop\":[]", "\"stop\":[\"\"]", "wire: sampling.stop[] must be a string of length 1...128"},
      {"\"stop\":[]", "\"stop\":[\"a\",\"b\",\"c\",\"d\",\"e\"]", "wire: sampling.stop must contain 0...4 items"},
      {"\"stop\":[]", "\"stop\":[\"\xc3\xa9\",\"e\xcc\x81\"]", "(no error)"},
      {"\"seed\":null", "\"seed\":-9223372036854775808", "(no error)"},
      {"\"batch_size\":1", "\"batch_size\":1.0", "(no error)"},
      {"\"batch_size\":1", "\"batch_size\":2", "wire: objective.batch_size must be 1 in v1"},
      {"\"workload_class\":\"interactive\"", "\"workload_class\":\"x\"", "wire: objective.workload_class is invalid"},
      {"\"ssd_offload\":\"disabled\"", "\"ssd_offload\":\"on\"", "wire: ssd_offload must be disabled in v1"},
      {"\"max_runtime_memory_bytes\":268435456", "\"max_runtime_memory_bytes\":268435456,\"max_resident_weight_bytes\":268435457",
       "wire: resident weight ceiling cannot exceed runtime memory ceiling"},
      {"\"deployment_mode\":\"supported\"", "\"deployment_mode\":\"x\"", "wire: deployment_mode must be supported in v1"},
      {"\"schema_version\":1", "\"schema_version\":1.0", "(no error)"},
      {"\"content\":\"Hello\"", "\"content\":\"\\ud83d\\ude00\"", "(no error)"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(start_with(c.from, c.to)), c.message) << c.to;
}

TEST(WireReaderTest, DecodesEscapes) {
  // The surrogate pair must join into one code point, U+1F600, and come out as the four bytes F0
  // 9F 98 80. The escaped slash becomes a plain one.
  Start s = decode_start(start_with("\"content\":\"Hello\"", "\"content\":\"\\t\\ud83d\\ude00\\u00e9\\/\""));
  EXPECT_EQ(s.messages[0].content, "\t\xf0\x9f\x98\x80\xc3\xa9/");
}

TEST(WireReaderTest, VisionStartRules) {
  Start s = testing::sample_start();
  s.operation = "vlm.generate";
  // 2 * 2 * 3 = 12 bytes, so the unmodified document is consistent and each replacement below
  // brings in a single fault.
  s.image = ImageDescriptor{2, 2, 12};
  std::string text = encode(s);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    // There is no guard here: if the encoder stopped writing this piece, find would give npos and
    // replace would throw.
    t.replace(t.find(from), from.size(), to);
    return read_error(t);
  };
  // 11 lies inside the permitted range of byte_length, so it is the product rule that has to fail.
  EXPECT_EQ(replaced("\"byte_length\":12", "\"byte_length\":11"), "wire: image.byte_length must be width * height * 3");
  EXPECT_EQ(replaced("\"format\":\"rgb8\"", "\"format\":\"rgba\""), "wire: image.format must be rgb8");
  EXPECT_EQ(replaced(",\"byte_length\":12", ""), "wire: image keys invalid; missing=[byte_length], unknown=[]");
}

// The list form: images in order, bounded in count and in bytes, each entry
// checked as the single form is and named by its place.
TEST(WireReaderTest, VisionStartImageList) {
  Start s = testing::sample_start();
  s.operation = "vlm.generate";
  // The two entries differ in shape and size (12 and 9 bytes), so a swapped order would show in
  // the checks on the second one.
  s.images = {ImageDescriptor{2, 2, 12}, ImageDescriptor{1, 3, 9}};
  const std::string text = encode(s);
  const Start back = decode_start(text);
  // The list form must not fill the single image field.
  EXPECT_FALSE(back.image);
  ASSERT_EQ(back.images.size(), 2u);
  EXPECT_EQ(back.images[1].height, 3);
  EXPECT_EQ(back.images[1].byte_length, 9);

  // Takes everything from the images member to the end of the text, closing brace included. This
  // works because images is the last member written.
  const std::string list = text.substr(text.find(",\"images\":"));
  // The largest entry possible, 5592405 * 1 * 3 = 16777215 bytes. Four of them come to 67108860,
  // just within the joint limit of 67108864; five come to 83886075.
  const std::string entry = R"({"format":"rgb8","width":5592405,"height":1,"byte_length":16777215})";
  const auto with = [&](const std::string& to) {
    std::string t = text;
    // The replaced tail included the root's closing brace, so it is added back here and the cases
    // leave it out.
    t.replace(t.find(list), list.size(), to + "}");
    return read_error(t);
  };
  const auto repeated = [&](std::size_t n, const std::string& item) {
    std::string out = ",\"images\":[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out + "]";
  };
  const std::string small = R"({"format":"rgb8","width":1,"height":1,"byte_length":3})";
  struct Case {
    std::string images;
    std::string message;
  };
  // Covers both sides of the count limit, 16 and 17 entries, with tiny images so that the byte
  // limit stays out of play. The faulty entries stand second to show that the index in the message
  // is that of the entry. The last case sends both forms at once.
  const Case cases[] = {
      {repeated(16, small), "(no error)"},
      {repeated(17, small), "wire: images must contain 1...16 items"},
      {",\"images\":[]", "wire: images must contain 1...16 items"},
      {repeated(4, entry), "(no error)"},
      {repeated(5, entry), "wire: images exceed 67108864 bytes together"},
      {",\"images\":[" + small + R"(,{"format":"rgb8","width":2,"height":2,"byte_length":11}])",
       "wire: images[1].byte_length must be width * height * 3"},
      {",\"images\":[" + small + R"(,{"format":"rgb8","width":1,"height":1}])",
       "wire: images[1] keys invalid; missing=[byte_length], unknown=[]"},
      {R"(,"image":)" + small + repeated(1, small), "wire: start takes image or images, not both"},
  };
  for (const Case& c : cases) EXPECT_EQ(with(c.images), c.message) << c.images.substr(0, 60);

  std::string llm = text;
  // 14 is the length of "vlm.generate" with its two quotes. The images stay in place, so the
  // operation is now what makes them an error.
  llm.replace(llm.find("\"vlm.generate\""), 14, "\"llm.generate\"");
  EXPECT_EQ(read_error(llm), "wire: llm.generate does not take an image");
}

TEST(WireReaderTest, TypeMismatch) {
  std::string event = encode(testing::sample_event(0, "accepted"));
  // The event is valid, as the next line confirms, so the error comes from the type comparison and
  // not from the control's key set.
  EXPECT_EQ(error_of([&] { decode_control(event); }), "wire: expected a control document, not event");
  EXPECT_EQ(validate(event), MessageType::Event);
}

TEST(WireReaderTest, EventAndReceiptRules) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Left open on purpose: each event case appends its kind, time and extra fields and closes the
  // object.
  const std::string head = "{\"schema_version\":1,\"message_type\":\"event\",\"request_id\":\"r\",\"sequence\":0,";
  const std::string receipt = encode(testing::sample_receipt(0));
  // Edits a valid completed receipt, so what fails is the rule the edit touches. The pattern must
  // occur in the encoded text, or replace throws.
  auto in_receipt = [&](const std::string& from, const std::string& to) {
    std::string t = receipt;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // In the events, progress on an accepted event fails on the allowed fields, while 1.5 on a
  // progress event gets that far and fails on its range. In the receipts, the cancelled case
  // changes status and finish_reason together; changing one alone would stop at the consistency
  // check and never reach the missing failure. fallback_used as 0 shows that numbers do not pass
  // for booleans.
  const Case cases[] = {
      {head + "\"kind\":\"x\",\"emitted_at_unix_ms\":0}", "wire: event.kind is invalid"},
      {head + "\"kind\":\"accepted\",\"emitted_at_unix_ms\":0,\"progress\":0.5}",
       "wire: event fields are invalid for kind accepted"},
      {head + "\"kind\":\"text_delta\",\"emitted_at_unix_ms\":0,\"text_delta\":\"a\"}",
       "wire: event kind text_delta is missing required fields"},
      {head + "\"kind\":\"progress\",\"emitted_at_unix_ms\":0,\"progress\":1.5}",
       "wire: progress is outside its permitted range"},
      {in_receipt("\"finish_reason\":\"stop\"", "\"finish_reason\":\"error\""),
       "wire: receipt status and finish_reason are inconsistent"},
      {in_receipt(",\"output_text\":\"hi\"", ""), "wire: completed receipt requires output_text and forbids failure"},
      {in_receipt("\"status\":\"completed\",\"finish_reason\":\"stop\"", "\"status\":\"cancelled\",\"finish_reason\":\"cancelled\""),
       "wire: non-completed receipt requires failure"},
      {in_receipt("\"evidence_ids\":[]", "\"evidence_ids\":[\"a\",\"a\"]"), "wire: execution.evidence_ids must be unique"},
      {in_receipt("\"fallback_used\":false", "\"fallback_used\":true"),
       "wire: fallback_reason is required when fallback_used is true"},
      {in_receipt("\"fallback_used\":false", "\"fallback_used\":false,\"fallback_reason\":\"x\""),
       "wire: fallback_reason is forbidden when fallback_used is false"},
      {in_receipt("\"backend\":\"cpu\"", "\"backend\":\"gpu\""), "wire: execution.backend is invalid"},
      {in_receipt("\"route\":\"batch_generator\"", "\"route\":\"x\""), "wire: execution.route is invalid"},
      {in_receipt("\"ttft_ms\":null", "\"ttft_ms\":-1"), "wire: metrics.ttft_ms is outside its permitted range"},
      {in_receipt("\"decode_tokens_per_second\":null", "\"decode_tokens_per_second\":0"),
       "wire: metrics.decode_tokens_per_second is outside its permitted range"},
      {in_receipt("\"fallback_used\":false", "\"fallback_used\":0"), "wire: execution.fallback_used must be a boolean"},
      {in_receipt("\"usage\":{", "\"usage\":{\"x\":1,"), "wire: usage keys invalid; missing=[], unknown=[\"x\"]"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace nerrin::wire
