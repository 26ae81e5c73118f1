/*
 * Turns Start, Control, Event and Receipt structs into compact JSON documents. Each encode feeds
 * its fields in a fixed order to a Writer, which places commas and escapes strings, then passes
 * the finished text through checked, so the reader's rules are applied to the text and not
 * repeated field by field here. Encoding a Start adds one comparison of its stop strings
 * afterwards. The Writer does not track nesting: each begin call needs its matching end before
 * finish.
 */
#include "engine/wire/documents.h"

#include <charconv>
#include <cmath>

#include "engine/text/unicode.h"
#include "engine/wire/contract_error.h"
#include "engine/wire/reader.h"

namespace nerrin::wire {
namespace {

// Compact JSON text; members are written in the order they are given.
class Writer {
 public:
  explicit Writer(MessageType type) {
    out_ = "{\"schema_version\":1,\"message_type\":\"";
    out_ += name(type);
    out_ += '"';
    // The header already wrote two members, so the next one needs a comma.
    first_ = false;
  }

  void begin_object(std::string_view key) {
    this->key(key);
    out_ += '{';
    // Set after key(), which clears the flag; the first member inside must not get a comma.
    first_ = true;
  }
  void begin_array(std::string_view key) {
    this->key(key);
    out_ += '[';
    first_ = true;
  }
  void begin_item() {
    separate();
    out_ += '{';
    first_ = true;
  }
  void end_object() {
    out_ += '}';
    // The enclosing object or array now holds at least this element, so whatever follows needs a
    // comma. This is why one flag is enough for any depth.
    first_ = false;
  }
  void end_array() {
    out_ += ']';
    first_ = false;
  }

  void member(std::string_view key, std::string_view text) {
    this->key(key);
    string(text);
  }
  // Without this overload a string literal would pick the bool one, because pointer to bool is a
  // built-in conversion and beats the conversion to string_view, and the member would read true.
  void member(std::string_view key, const char* text) { member(key, std::string_view(text)); }
  void member(std::string_view key, int64_t value) {
    this->key(key);
    out_ += std::to_string(value);
  }
  void member(std::string_view key, double value) {
    this->key(key);
    number(value);
  }
  void member(std::string_view key, bool value) {
    this->key(key);
    out_ += value ? "true" : "false";
  }
  // Leaves the key out when there is no value; nullable below keeps the key and writes null. The
  // two give different documents, so choose by what the contract expects of the member.
  template <typename T>
  void optional(std::string_view key, const std::optional<T>& value) {
    if (value) member(key, *value);
  }
  template <typename T>
  void nullable(std::string_view key, const std::optional<T>& value) {
    if (value) {
      member(key, *value);
    } else {
      this->key(key);
      out_ += "null";
    }
  }
  void item(std::string_view text) {
    separate();
    string(text);
  }

  // Closes the root object and moves the text out, so the writer is finished after this call.
  std::string finish() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  // Called before each key, array item and item object. For "stop":["a","b"] the flag is true at
  // "a", which gets no comma, and false at "b", which does.
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  // The key is copied without escaping, so pass only plain literals. The parameter hides the
  // method's name here and in the callers, hence their this->key.
  void key(std::string_view key) {
    separate();
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

  void number(double value) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value)) reject("cannot encode a non-finite number");
    char buffer[64];
    // Writes the shortest text that reads back as the same double, at most 24 characters, so the
    // buffer has room to spare.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out_ += text;
    // Keeps a whole number recognisable as floating point: 1 becomes 1.0, while 0.5 and 1e+30 stay
    // as they are.
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }

  // Copies valid multi-byte UTF-8 sequences unchanged and escapes only quotes, backslashes and
  // control characters below 0x20.
  void string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (std::size_t i = 0; i < text.size();) {
      // As plain char may be signed, bytes from 0x80 up could otherwise turn negative and miss the
      // UTF-8 branch.
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        std::size_t length = unicode::utf8_sequence_length(text, i);
        if (length == 0) reject("cannot encode a string that is not valid UTF-8");
        out_.append(text.substr(i, length));
        // Steps over the whole sequence; the continue skips the single-byte step at the end of the
        // loop.
        i += length;
        continue;
      }
      switch (c) {
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 15];
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
    }
    out_ += '"';
  }

  std::string out_;
  bool first_ = true;
};

// Every written document must pass the reader.
std::string checked(std::string text) {
  validate(text);
  return text;
}

}  // namespace

const char* name(MessageType type) {
  switch (type) {
    case MessageType::Start: return "start";
    case MessageType::Control: return "control";
    case MessageType::Event: return "event";
    case MessageType::Receipt: return "receipt";
  }
  return "start";
}

// In bytes: 1 MiB, 16 KiB, 128 KiB and 2 MiB. A value outside the enumeration gives 0.
std::size_t byte_limit(MessageType type) {
  switch (type) {
    case MessageType::Start: return 1048576;
    case MessageType::Control: return 16384;
    case MessageType::Event: return 131072;
    case MessageType::Receipt: return 2097152;
  }
  return 0;
}

std::string encode(const Start& start) {
  Writer w(MessageType::Start);
  w.member("request_id", start.request_id);
  w.member("task_id", start.task_id);
  w.member("operation", start.operation);
  w.member("runtime_revision", start.runtime_revision);
  w.member("created_at_unix_ms", start.created_at_unix_ms);
  w.member("deadline_unix_ms", start.deadline_unix_ms);
  w.begin_object("model");
  w.member("id", start.model.id);
  w.member("revision", start.model.revision);
  w.member("artifact_digest", start.model.artifact_digest);
  w.member("adapter_id", start.model.adapter_id);
  w.member("quantization", start.model.quantization);
  w.end_object();
  w.begin_array("messages");
  for (const Message& message : start.messages) {
    w.begin_item();
    w.member("role", message.role);
    w.member("content", message.content);
    w.end_object();
  }
  w.end_array();
  w.begin_object("sampling");
  w.member("temperature", start.sampling.temperature);
  w.member("top_p", start.sampling.top_p);
  // An unset seed is written as null, unlike the unset objective and memory limits, whose keys are
  // dropped.
  w.nullable("seed", start.sampling.seed);
  w.begin_array("stop");
  for (const std::string& stop : start.sampling.stop) w.item(stop);
  w.end_array();
  w.end_object();
  w.begin_object("objective");
  w.member("workload_class", start.objective.workload_class);
  w.member("context_tokens", start.objective.context_tokens);
  w.member("max_output_tokens", start.objective.max_output_tokens);
  w.member("batch_size", start.objective.batch_size);
  w.optional("target_ttft_ms", start.objective.target_ttft_ms);
  w.optional("min_decode_tokens_per_second", start.objective.min_decode_tokens_per_second);
  w.end_object();
  w.begin_object("memory");
  w.member("max_runtime_memory_bytes", start.memory.max_runtime_memory_bytes);
  w.optional("max_resident_weight_bytes", start.memory.max_resident_weight_bytes);
  w.member("ssd_offload", start.memory.ssd_offload);
  w.end_object();
  w.member("deployment_mode", start.deployment_mode);
  // Fills and closes an object that the caller has opened, since a single image opens under a key
  // and a list entry opens as an array item.
  const auto descriptor = [&w](const ImageDescriptor& image) {
    w.member("format", "rgb8");
    // The braces select the int64_t overload; a narrower integer would fit int64_t, double and
    // bool equally well and not compile.
    w.member("width", int64_t{image.width});
    w.member("height", int64_t{image.height});
    w.member("byte_length", image.byte_length);
    w.end_object();
  };
  if (start.image) {
    w.begin_object("image");
    descriptor(*start.image);
  }
  // An empty list leaves the key out instead of writing an empty array.
  if (!start.images.empty()) {
    w.begin_array("images");
    for (const ImageDescriptor& image : start.images) {
      w.begin_item();
      descriptor(image);
    }
    w.end_array();
  }
  std::string text = checked(w.finish());
  // Runs after encoding, which has already rejected invalid UTF-8, so nfc receives well-formed
  // text. Each pair is compared once: three strings give 0-1, 0-2 and 1-2. U+00E9 and "e" followed
  // by U+0301 differ in bytes but have the same NFC form and are refused.
  const auto& stop = start.sampling.stop;
  for (std::size_t i = 0; i < stop.size(); ++i) {
    for (std::size_t j = i + 1; j < stop.size(); ++j) {
      if (unicode::nfc(stop[i]) == unicode::nfc(stop[j])) {
        reject("cannot encode sampling.stop strings that are canonically equivalent");
      }
    }
  }
  return text;
}

std::string encode(const Control& control) {
  Writer w(MessageType::Control);
  w.member("control_id", control.control_id);
  w.member("action", control.action);
  w.optional("target_request_id", control.target_request_id);
  w.member("issued_at_unix_ms", control.issued_at_unix_ms);
  return checked(w.finish());
}

// The optional members are written whenever they are set; nothing in this function ties them to
// `kind`.
std::string encode(const Event& event) {
  Writer w(MessageType::Event);
  w.member("request_id", event.request_id);
  w.member("sequence", event.sequence);
  w.member("kind", event.kind);
  w.member("emitted_at_unix_ms", event.emitted_at_unix_ms);
  w.optional("progress", event.progress);
  w.optional("text_delta", event.text_delta);
  w.optional("generated_tokens_delta", event.generated_tokens_delta);
  w.optional("queue_position", event.queue_position);
  w.optional("queue_depth", event.queue_depth);
  w.optional("message", event.message);
  return checked(w.finish());
}

std::string encode(const Receipt& receipt) {
  Writer w(MessageType::Receipt);
  w.member("request_id", receipt.request_id);
  w.member("terminal_sequence", receipt.terminal_sequence);
  w.member("status", receipt.status);
  w.member("finish_reason", receipt.finish_reason);
  w.member("completed_at_unix_ms", receipt.completed_at_unix_ms);
  w.optional("output_text", receipt.output_text);
  w.begin_object("usage");
  w.member("prompt_tokens", receipt.usage.prompt_tokens);
  w.member("completion_tokens", receipt.usage.completion_tokens);
  // Written as given, not computed from the two counts above.
  w.member("total_tokens", receipt.usage.total_tokens);
  w.end_object();
  const Metrics& m = receipt.metrics;
  w.begin_object("metrics");
  w.member("queue_ms", m.queue_ms);
  // These three keys are present even without a measurement, with null as the value.
  w.nullable("ttft_ms", m.ttft_ms);
  w.nullable("inter_token_latency_ms", m.inter_token_latency_ms);
  w.nullable("decode_tokens_per_second", m.decode_tokens_per_second);
  w.member("peak_memory_bytes", m.peak_memory_bytes);
  w.member("maximum_batch_size", m.maximum_batch_size);
  w.end_object();
  const Execution& e = receipt.execution;
  w.begin_object("execution");
  w.member("backend", e.backend);
  w.member("route", e.route);
  w.member("plan_id", e.plan_id);
  w.begin_array("evidence_ids");
  for (const std::string& id : e.evidence_ids) w.item(id);
  w.end_array();
  w.member("fallback_used", e.fallback_used);
  w.optional("fallback_reason", e.fallback_reason);
  w.end_object();
  // The whole object is left out when the receipt carries no failure.
  if (receipt.failure) {
    const Failure& f = *receipt.failure;
    w.begin_object("failure");
    w.member("code", f.code);
    w.member("stage", f.stage);
    w.member("retryable", f.retryable);
    w.member("message", f.message);
    w.end_object();
  }
  return checked(w.finish());
}

}  // namespace nerrin::wire
