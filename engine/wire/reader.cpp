/*
 * Turns the text of one wire message into a typed Start, Control, Event or Receipt, or rejects it
 * at the first broken rule. parse checks the bytes and the envelope (size, UTF-8, JSON,
 * schema_version, message_type) and yields a Value tree with its type. The read_ function for that
 * type then checks the key set before it copies fields out, because at() dereferences without a
 * test and relies on that check. Rules that join several fields, such as token sums or image
 * sizes, run once their fields have been read. validate and the decode_ functions share this path,
 * and no state outlives a call.
 */
#include "engine/wire/reader.h"

#include <string>

#include "engine/text/unicode.h"
#include "engine/wire/field_checks.h"
#include "engine/wire/json_value.h"

namespace nerrin::wire {
namespace {

using check::Bound;
using check::Range;

// The types parse recognises, matched through name(). A new type needs an entry here as well as a
// reader and a case in validate, or its documents end as "message_type is invalid".
constexpr MessageType kTypes[] = {MessageType::Start, MessageType::Control, MessageType::Event, MessageType::Receipt};

// The parsed document with the type its message_type named. The value still holds the whole root
// object, which is why the readers list schema_version and message_type among their required keys.
struct Root {
  Value value;
  MessageType type;
};

// Only present for keys that the key-set check has already required.
const Value& at(const Value& object, std::string_view name) { return *object.member(name); }

// Works from the raw bytes inwards, and this order decides which error a document with several
// faults reports: {"message_type":"start"} fails on schema_version before its type is looked at.
// Key sets are left to the readers.
Root parse(std::string_view text) {
  // This bound comes before any scan, because the limit of the actual type is not known until the
  // document has been parsed.
  if (text.size() > kLargestMessageBytes) reject("document exceeds the largest message limit");
  // body loses one leading byte order mark while text keeps it, so both size limits count those
  // three bytes. A document of the mark alone leaves an empty body, which parse_json rejects.
  std::string_view body = text;
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  for (std::size_t pos = 0; pos < body.size();) {
    // A length of 0 marks a malformed sequence. It has to be rejected here, since adding it to pos
    // would hold the loop at the same byte forever. Otherwise pos jumps a whole character at a
    // time, by 2 for "é".
    std::size_t length = unicode::utf8_sequence_length(body, pos);
    if (length == 0) reject("document is not valid UTF-8");
    pos += length;
  }
  // Start is a placeholder until the loop below finds a match; known tells a placeholder from a
  // real start.
  Root root{parse_json(body), MessageType::Start};
  if (root.value.kind != Value::Kind::Object) reject("wire document must be a JSON object");
  const Value* version = root.value.member("schema_version");
  // The number is compared by value, so 1, 1.0 and 1e0 pass, while the string "1" fails on its
  // kind. The null test comes first because a missing key gives no pointer to follow.
  if (version == nullptr || version->kind != Value::Kind::Number || std::strtod(version->text.c_str(), nullptr) != 1.0) {
    reject("schema_version must be integer 1");
  }
  const Value* type = root.value.member("message_type");
  bool known = false;
  if (type != nullptr && type->kind == Value::Kind::String) {
    for (MessageType t : kTypes) {
      if (type->text == name(t)) {
        root.type = t;
        known = true;
      }
    }
  }
  if (!known) reject("message_type is invalid");
  // The second limit, now for the type that was found. A start of 1048577 bytes gets past the
  // first bound and stops here.
  if (text.size() > byte_limit(root.type)) reject(std::string(name(root.type)) + " exceeds its encoded byte limit");
  return root;
}

// Settles the type before any key set is checked, so a valid event handed to decode_control is
// reported as an event and not as a control with wrong keys.
Value root_of(std::string_view text, MessageType wanted) {
  Root root = parse(text);
  if (root.type != wanted) {
    reject(std::string("expected a ") + name(wanted) + " document, not " + name(root.type));
  }
  // The move is spelled out because a member of a local, unlike a whole local, is not moved
  // implicitly on return; without it the tree would be copied.
  return std::move(root.value);
}

// Fetches a sub-object that the caller already knows to be present, and checks its kind before its
// keys. The result refers into the parent's tree and is valid only while that tree lives.
// Afterwards at() may be used for the required keys; optional ones need member().
const Value& nested(const Value& parent, std::string_view key, check::Names required, check::Names optional = {}) {
  const Value& value = at(parent, key);
  check::object(value, key);
  check::exact(value, key, required, optional);
  return value;
}

// The first character must be a lowercase ASCII letter or digit; later ones may also be '-', '.'
// or '_'. So "base-1.2" passes, while "Base" and "-base" fail. Separators may repeat or end the
// text, and the length is left to the caller.
bool is_adapter_id(std::string_view text) {
  auto lower_alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
  if (text.empty() || !lower_alnum(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!lower_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// The lists are short (at most 16 items), so a pairwise scan is enough.
void reject_repeats(const std::vector<std::string>& items, std::string_view message) {
  // Items are compared byte for byte without Unicode normalisation, so "é" as one code point
  // differs from "e" plus a combining accent. Starting j past i visits each pair once: 4 items
  // take 6 comparisons, 0 or 1 item none.
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      if (items[i] == items[j]) reject(message);
    }
  }
}

Model read_model(const Value& root) {
  const Value& v = nested(root, "model", {"id", "revision", "artifact_digest", "adapter_id", "quantization"});
  Model model;
  model.id = check::identifier(at(v, "id"), "model.id");
  model.revision = check::string(at(v, "revision"), "model.revision", 1, 64);
  // The string check admits 1 to 64 characters, so the two exact lengths are enforced here: 41 hex
  // digits get past it and stop at this line.
  if (!check::is_lower_hex(model.revision, 40) && !check::is_lower_hex(model.revision, 64)) {
    reject("model.revision must be a 40- or 64-character lowercase hex revision");
  }
  model.artifact_digest = check::string(at(v, "artifact_digest"), "model.artifact_digest", 1, 71);
  // The limit of 71 above is 7 characters of prefix plus 64 digits. The prefix test must stay on
  // the left: it proves there are at least 7 characters, and substr(7) would throw
  // std::out_of_range on a shorter string such as "abc".
  if (model.artifact_digest.rfind("sha256:", 0) != 0 || !check::is_lower_hex(model.artifact_digest.substr(7), 64)) {
    reject("model.artifact_digest must be sha256:<64 lowercase hex>");
  }
  model.adapter_id = check::string(at(v, "adapter_id"), "model.adapter_id", 1, 64);
  if (!is_adapter_id(model.adapter_id)) reject("model.adapter_id is invalid");
  model.quantization = check::string(at(v, "quantization"), "model.quantization", 1, 64);
  return model;
}

// Keeps the messages in document order and bounds them twice, one by one and then together.
std::vector<Message> read_messages(const Value& root) {
  const auto& items = check::array(at(root, "messages"), "messages", 1, 128);
  std::vector<Message> messages;
  std::size_t total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The zero-based index goes into the errors, as in "messages[0].role is unsupported in v1".
    std::string path = "messages[" + std::to_string(i) + "]";
    check::object(items[i], path);
    check::exact(items[i], path, {"role", "content"});
    Message message;
    message.role = check::choice(at(items[i], "role"), {"system", "user", "assistant"}, path + ".role is unsupported in v1");
    message.content = check::string(at(items[i], "content"), path + ".content", 1, 65536);
    total += check::code_points(message.content);
    messages.push_back(std::move(message));
  }
  // Counted in code points, not bytes. Eight messages of 65536 ASCII characters make exactly
  // 524288 and pass; one more character in a ninth is too many.
  if (total > 524288) reject("combined message content exceeds 524288 characters");
  return messages;
}

// Serves both the single image and the list entries; path is what tells them apart in errors,
// "image" or "images[1]".
ImageDescriptor read_image(const Value& v, const std::string& path) {
  check::exact(v, path, {"format", "width", "height", "byte_length"});
  // The result is dropped because rgb8 is the one format accepted. The factor 3 in the size rule
  // below rests on it.
  check::choice(at(v, "format"), {"rgb8"}, path + ".format must be rgb8");
  ImageDescriptor image;
  // 5592405 * 3 is 16777215, so a strip one pixel wide of this length still fits the byte_length
  // ceiling. The range also makes the narrowing to int32_t lossless.
  image.width = static_cast<int32_t>(check::integer(at(v, "width"), path + ".width", 1, 5592405));
  image.height = static_cast<int32_t>(check::integer(at(v, "height"), path + ".height", 1, 5592405));
  image.byte_length = check::integer(at(v, "byte_length"), path + ".byte_length", 3, 16777216);
  // Widening the first operand makes the whole product 64-bit. Two sides at their maximum give
  // about 9.4e13, far beyond int32_t. A 2 by 2 image must state 12.
  if (image.byte_length != int64_t{image.width} * image.height * 3) reject(path + ".byte_length must be width * height * 3");
  return image;
}

// The list form: the images of one prompt in order, their bytes back to back in one attachment.
std::vector<ImageDescriptor> read_images(const Value& v) {
  const auto& items = check::array(v, "images", 1, kMaxStartImages);
  std::vector<ImageDescriptor> images;
  int64_t total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    images.push_back(read_image(items[i], "images[" + std::to_string(i) + "]"));
    total += images.back().byte_length;
  }
  // Each entry is already held to 16777216 bytes and the count is bounded, so total cannot
  // overflow before this comparison.
  if (total > kMaxStartImageBytes) reject("images exceed " + std::to_string(kMaxStartImageBytes) + " bytes together");
  return images;
}

Sampling read_sampling(const Value& root) {
  const Value& v = nested(root, "sampling", {"temperature", "top_p", "seed", "stop"});
  Sampling sampling;
  sampling.temperature = check::number(at(v, "temperature"), "sampling.temperature", Range{0, Bound::Closed, 2, Bound::Closed});
  // Unlike temperature, which may equal either end of its range, top_p excludes 0 and includes 1.
  sampling.top_p = check::number(at(v, "top_p"), "sampling.top_p", Range{0, Bound::Open, 1, Bound::Closed});
  const Value& seed = at(v, "seed");
  // The key is required but may be null, which leaves the field unset. A number must be an
  // integer, with no narrower range than int64.
  if (seed.kind != Value::Kind::Null) sampling.seed = check::integer(seed, "sampling.seed");
  for (const Value& item : check::array(at(v, "stop"), "sampling.stop", 0, 4)) {
    sampling.stop.push_back(check::string(item, "sampling.stop[]", 1, 128));
  }
  reject_repeats(sampling.stop, "sampling.stop must be unique");
  return sampling;
}

Objective read_objective(const Value& root) {
  const Value& v = nested(root, "objective", {"workload_class", "context_tokens", "max_output_tokens", "batch_size"},
                          {"target_ttft_ms", "min_decode_tokens_per_second"});
  Objective objective;
  objective.workload_class = check::choice(at(v, "workload_class"), {"interactive", "throughput", "background"},
                                           "objective.workload_class is invalid");
  objective.context_tokens = check::integer(at(v, "context_tokens"), "objective.context_tokens", 1, 131072);
  objective.max_output_tokens = check::integer(at(v, "max_output_tokens"), "objective.max_output_tokens", 1, 8192);
  // Read as a number and not as an integer, so 1.0 passes as well as 1. The value is compared and
  // dropped; Objective receives nothing from it.
  if (check::number(at(v, "batch_size"), "objective.batch_size", Range{}) != 1.0) {
    reject("objective.batch_size must be 1 in v1");
  }
  // The two targets are optional: a missing key leaves the field as constructed, and a present one
  // must be above zero.
  if (const Value* t = v.member("target_ttft_ms")) {
    objective.target_ttft_ms = check::number(*t, "objective.target_ttft_ms", check::kPositive);
  }
  if (const Value* m = v.member("min_decode_tokens_per_second")) {
    objective.min_decode_tokens_per_second =
        check::number(*m, "objective.min_decode_tokens_per_second", check::kPositive);
  }
  return objective;
}

Memory read_memory(const Value& root) {
  const Value& v = nested(root, "memory", {"max_runtime_memory_bytes", "ssd_offload"}, {"max_resident_weight_bytes"});
  Memory memory;
  // Read before the resident ceiling, which is measured against it.
  memory.max_runtime_memory_bytes =
      check::integer(at(v, "max_runtime_memory_bytes"), "memory.max_runtime_memory_bytes", 268435456);
  if (const Value* r = v.member("max_resident_weight_bytes")) {
    memory.max_resident_weight_bytes = check::integer(*r, "memory.max_resident_weight_bytes", 1);
    // Equal ceilings pass; 268435457 resident against 268435456 runtime does not.
    if (*memory.max_resident_weight_bytes > memory.max_runtime_memory_bytes) {
      reject("resident weight ceiling cannot exceed runtime memory ceiling");
    }
  }
  memory.ssd_offload = check::choice(at(v, "ssd_offload"), {"disabled"}, "ssd_offload must be disabled in v1");
  return memory;
}

Start read_start(const Value& root) {
  // This has to run first: the at() calls below are valid only for keys it has required. image and
  // images are optional here, and their rules follow once the operation and messages are known.
  check::exact(root, "start",
               {"schema_version", "message_type", "request_id", "task_id", "operation", "runtime_revision",
                "created_at_unix_ms", "deadline_unix_ms", "model", "messages", "sampling", "objective", "memory",
                "deployment_mode"},
               {"image", "images"});
  Start start;
  start.request_id = check::identifier(at(root, "request_id"), "request_id");
  start.task_id = check::identifier(at(root, "task_id"), "task_id");
  start.operation = check::choice(at(root, "operation"), {"llm.generate", "vlm.generate"}, "unsupported start operation");
  start.runtime_revision = check::string(at(root, "runtime_revision"), "runtime_revision", 1, 64);
  if (!check::is_lower_hex(start.runtime_revision, 64)) reject("runtime_revision must be 64 lowercase hex characters");
  start.created_at_unix_ms = check::integer(at(root, "created_at_unix_ms"), "created_at_unix_ms", 0);
  start.deadline_unix_ms = check::integer(at(root, "deadline_unix_ms"), "deadline_unix_ms", 1);
  // Both times are non-negative, so the subtraction cannot overflow. With creation at 1000 the
  // deadline may run from 1001 to 86401000.
  if (start.deadline_unix_ms <= start.created_at_unix_ms ||
      start.deadline_unix_ms - start.created_at_unix_ms > 86400000) {
    reject("deadline must be after creation and no more than 24 hours later");
  }
  start.model = read_model(root);
  start.messages = read_messages(root);
  const Value* image = root.member("image");
  const Value* images = root.member("images");
  // Presence of the key is what counts, whatever its value, and the two forms exclude each other
  // under either operation.
  if (image != nullptr && images != nullptr) reject("start takes image or images, not both");
  if (start.operation == "vlm.generate") {
    // Either image form satisfies this rule, so a list of several images is accepted too. The size
    // test guards the access to messages[0], and the messages must have been read before this
    // point.
    if ((image == nullptr && images == nullptr) || start.messages.size() != 1 || start.messages[0].role != "user") {
      reject("vlm.generate requires one image and one user message");
    }
    if (image != nullptr) start.image = read_image(*image, "image");
    else start.images = read_images(*images);
  } else if (image != nullptr || images != nullptr) {
    reject("llm.generate does not take an image");
  }
  start.sampling = read_sampling(root);
  start.objective = read_objective(root);
  start.memory = read_memory(root);
  start.deployment_mode =
      check::choice(at(root, "deployment_mode"), {"supported"}, "deployment_mode must be supported in v1");
  return start;
}

Control read_control(const Value& root) {
  check::exact(root, "control", {"schema_version", "message_type", "control_id", "action", "issued_at_unix_ms"},
               {"target_request_id"});
  Control control;
  control.control_id = check::identifier(at(root, "control_id"), "control_id");
  control.issued_at_unix_ms = check::integer(at(root, "issued_at_unix_ms"), "issued_at_unix_ms", 0);
  control.action = check::choice(at(root, "action"), {"cancel", "drain"}, "control.action is invalid");
  const Value* target = root.member("target_request_id");
  // Presence of the target is tied to the action in both directions: cancel without one fails, and
  // so does drain with one.
  if (control.action == "cancel") {
    if (target == nullptr) reject("cancel requires target_request_id");
    control.target_request_id = check::identifier(*target, "target_request_id");
  } else if (target != nullptr) {
    reject("drain must not include target_request_id");
  }
  return control;
}

// Which optional fields an event may or must carry comes from its row in kEventKinds, not from
// code here. Values are checked after that, so a field that does not belong to the kind is
// reported before its content is looked at.
Event read_event(const Value& root) {
  check::exact(root, "event", {"schema_version", "message_type", "request_id", "sequence", "kind", "emitted_at_unix_ms"},
               {"progress", "text_delta", "generated_tokens_delta", "queue_position", "queue_depth", "message"});
  Event event;
  event.request_id = check::identifier(at(root, "request_id"), "request_id");
  event.sequence = check::integer(at(root, "sequence"), "sequence", 0);
  event.emitted_at_unix_ms = check::integer(at(root, "emitted_at_unix_ms"), "emitted_at_unix_ms", 0);
  const Value& kind = at(root, "kind");
  const EventKind* row = nullptr;
  for (const EventKind& k : kEventKinds) {
    if (kind.kind == Value::Kind::String && kind.text == k.name) row = &k;
  }
  // A kind that is not a string also leaves row null. The lines below dereference row, so they
  // depend on reject not returning.
  if (row == nullptr) reject("event.kind is invalid");
  event.kind = row->name;
  // The position in this list is the bit number in the allowed and required masks of kEventKinds.
  // Reordering it, or adding a name without extending the loop and the masks, would check the
  // wrong fields.
  static constexpr const char* kFieldNames[] = {"progress",       "text_delta",  "generated_tokens_delta",
                                                "queue_position", "queue_depth", "message"};
  // Bit i is set when field i is present: progress (bit 0) with queue_depth (bit 4) gives 1 + 16 =
  // 17.
  uint32_t present = 0;
  for (uint32_t i = 0; i < 6; ++i) {
    if (root.member(kFieldNames[i]) != nullptr) present |= 1u << i;
  }
  // The first mask keeps fields that are present but not allowed, the second those required but
  // absent. An event with both faults reports the first.
  if ((present & ~row->allowed) != 0) reject(std::string("event fields are invalid for kind ") + row->name);
  if ((row->required & ~present) != 0) reject(std::string("event kind ") + row->name + " is missing required fields");
  if (const Value* v = root.member("progress")) {
    event.progress = check::number(*v, "progress", Range{0, Bound::Closed, 1, Bound::Closed});
  }
  if (const Value* v = root.member("text_delta")) event.text_delta = check::string(*v, "text_delta", 1, 65536);
  if (const Value* v = root.member("generated_tokens_delta")) {
    event.generated_tokens_delta = check::integer(*v, "generated_tokens_delta", 0, 8192);
  }
  if (const Value* v = root.member("queue_position")) event.queue_position = check::integer(*v, "queue_position", 0);
  if (const Value* v = root.member("queue_depth")) event.queue_depth = check::integer(*v, "queue_depth", 0);
  if (const Value* v = root.member("message")) event.message = check::string(*v, "message", 1, 1024);
  return event;
}

// Reads a metric whose key must be present but whose value may be null, which becomes an empty
// optional. Despite its name, minimum is a whole Range.
std::optional<double> nullable_metric(const Value& metrics, std::string_view key, Range minimum) {
  const Value& v = at(metrics, key);
  if (v.kind == Value::Kind::Null) return std::nullopt;
  return check::number(v, "metrics." + std::string(key), minimum);
}

Receipt read_receipt(const Value& root) {
  check::exact(root, "receipt",
               {"schema_version", "message_type", "request_id", "terminal_sequence", "status", "finish_reason",
                "completed_at_unix_ms", "usage", "metrics", "execution"},
               {"output_text", "failure"});
  Receipt receipt;
  receipt.request_id = check::identifier(at(root, "request_id"), "request_id");
  receipt.terminal_sequence = check::integer(at(root, "terminal_sequence"), "terminal_sequence", 0);
  receipt.completed_at_unix_ms = check::integer(at(root, "completed_at_unix_ms"), "completed_at_unix_ms", 0);

  const Value& status = at(root, "status");
  const Value& reason = at(root, "finish_reason");
  // The accepted pairs are listed in full, so no separate check of either word is needed:
  // "completed" goes with "stop" or "length", and "completed" with "error" is refused.
  bool consistent = status.kind == Value::Kind::String && reason.kind == Value::Kind::String &&
                    ((status.text == "completed" && (reason.text == "stop" || reason.text == "length")) ||
                     (status.text == "rejected" && reason.text == "rejected") ||
                     (status.text == "cancelled" && reason.text == "cancelled") ||
                     (status.text == "failed" && reason.text == "error"));
  if (!consistent) reject("receipt status and finish_reason are inconsistent");
  receipt.status = status.text;
  receipt.finish_reason = reason.text;

  // A completed receipt needs output_text and must not have failure; the other statuses need
  // failure. The presence test comes before nested, which would otherwise dereference a null
  // member.
  if (receipt.status != "completed") {
    if (root.member("failure") == nullptr) reject("non-completed receipt requires failure");
    const Value& f = nested(root, "failure", {"code", "stage", "retryable", "message"});
    Failure failure;
    failure.code = check::identifier(at(f, "code"), "failure.code");
    failure.stage = check::choice(at(f, "stage"), {"not_started", "running", "partial_output"}, "failure.stage is invalid");
    failure.retryable = check::boolean(at(f, "retryable"), "failure.retryable");
    failure.message = check::string(at(f, "message"), "failure.message", 1, 1024);
    if (receipt.status == "rejected" && failure.stage != "not_started") {
      reject("rejected receipt failure stage must be not_started");
    }
    receipt.failure = std::move(failure);
  } else if (root.member("output_text") == nullptr || root.member("failure") != nullptr) {
    reject("completed receipt requires output_text and forbids failure");
  }
  // Outside the branches because a non-completed receipt may also carry output. Zero length is
  // allowed, so a completed receipt can have an empty text but not a missing one.
  if (const Value* v = root.member("output_text")) receipt.output_text = check::string(*v, "output_text", 0, 1048576);

  // The total is redundant and must agree: 5 prompt and 2 completion tokens require a total of 7.
  const Value& u = nested(root, "usage", {"prompt_tokens", "completion_tokens", "total_tokens"});
  receipt.usage.prompt_tokens = check::integer(at(u, "prompt_tokens"), "usage.prompt_tokens", 0);
  receipt.usage.completion_tokens = check::integer(at(u, "completion_tokens"), "usage.completion_tokens", 0);
  receipt.usage.total_tokens = check::integer(at(u, "total_tokens"), "usage.total_tokens", 0);
  // Compared without overflow: both addends are non-negative.
  if (receipt.usage.total_tokens < receipt.usage.prompt_tokens ||
      receipt.usage.total_tokens - receipt.usage.prompt_tokens != receipt.usage.completion_tokens) {
    reject("usage.total_tokens must equal prompt_tokens + completion_tokens");
  }

  const Value& m = nested(root, "metrics",
                          {"queue_ms", "ttft_ms", "inter_token_latency_ms", "decode_tokens_per_second",
                           "peak_memory_bytes", "maximum_batch_size"});
  receipt.metrics.queue_ms = check::number(at(m, "queue_ms"), "metrics.queue_ms", check::kNonNegative);
  // An unmeasured value is sent as null. This matters for decode_tokens_per_second, whose range
  // excludes 0.
  receipt.metrics.ttft_ms = nullable_metric(m, "ttft_ms", check::kNonNegative);
  receipt.metrics.inter_token_latency_ms = nullable_metric(m, "inter_token_latency_ms", check::kNonNegative);
  receipt.metrics.decode_tokens_per_second = nullable_metric(m, "decode_tokens_per_second", check::kPositive);
  receipt.metrics.peak_memory_bytes = check::integer(at(m, "peak_memory_bytes"), "metrics.peak_memory_bytes", 0);
  receipt.metrics.maximum_batch_size = check::integer(at(m, "maximum_batch_size"), "metrics.maximum_batch_size", 1);

  const Value& e =
      nested(root, "execution", {"backend", "route", "plan_id", "evidence_ids", "fallback_used"}, {"fallback_reason"});
  Execution& execution = receipt.execution;
  execution.backend = check::choice(at(e, "backend"), {"mlx", "metal", "coreml", "ane", "cpu", "hybrid"},
                                    "execution.backend is invalid");
  execution.route = check::choice(at(e, "route"), {"batch_generator", "direct_single_sequence", "native_phase_program"},
                                  "execution.route is invalid");
  execution.plan_id = check::identifier(at(e, "plan_id"), "execution.plan_id");
  for (const Value& item : check::array(at(e, "evidence_ids"), "execution.evidence_ids", 0, 16)) {
    execution.evidence_ids.push_back(check::identifier(item, "execution.evidence_ids[]"));
  }
  reject_repeats(execution.evidence_ids, "execution.evidence_ids must be unique");
  execution.fallback_used = check::boolean(at(e, "fallback_used"), "execution.fallback_used");
  const Value* fallback = e.member("fallback_reason");
  // The flag decides whether the reason must be there or must not, so a reason beside false is an
  // error and is not ignored.
  if (execution.fallback_used) {
    if (fallback == nullptr) reject("fallback_reason is required when fallback_used is true");
    execution.fallback_reason = check::string(*fallback, "execution.fallback_reason", 1, 512);
  } else if (fallback != nullptr) {
    reject("fallback_reason is forbidden when fallback_used is false");
  }
  return receipt;
}

}  // namespace

// Runs the full reader for the type and discards the result, so it accepts exactly what the
// matching decode_ function accepts.
MessageType validate(std::string_view text) {
  Root root = parse(text);
  switch (root.type) {
    case MessageType::Start: read_start(root.value); break;
    case MessageType::Control: read_control(root.value); break;
    case MessageType::Event: read_event(root.value); break;
    case MessageType::Receipt: read_receipt(root.value); break;
  }
  return root.type;
}

// The tree from root_of is a temporary that lives until the reader returns, which covers the
// references the reader holds into it. The other three work the same way.
Start decode_start(std::string_view text) { return read_start(root_of(text, MessageType::Start)); }
Control decode_control(std::string_view text) { return read_control(root_of(text, MessageType::Control)); }
Event decode_event(std::string_view text) { return read_event(root_of(text, MessageType::Event)); }
Receipt decode_receipt(std::string_view text) { return read_receipt(root_of(text, MessageType::Receipt)); }

}  // namespace nerrin::wire
