/*
 * Turns the benchmark's figures into JSON text by appending to one string that is handed from
 * helper to helper. The small helpers write a key, a text or a number, the two table helpers write
 * a run of fields, and the two to_json functions supply the tables and the brackets around them.
 * Commas are placed by hand, so code that adds a field has to know whether the step before it
 * already left one.
 */
#include "engine/bench/bench_report.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <utility>

namespace nerrin::bench {
namespace {

void number(std::string& out, double value) {
  // JSON has no literal for NaN or infinity, and printing one as a number would make the whole
  // document unreadable to a parser.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // and it ignores the locale, so the decimal mark is a point. Such a text has at most 24
  // characters, so it fits. No terminating zero is written, which is why the end pointer bounds
  // the append.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void text(std::string& out, const std::string& value) {
  out += '"';
  for (char c : value) {
    // The backslash goes in ahead of the character it escapes, so a"b comes out as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// The name is written without escaping, so it has to be a plain literal free of quotes and
// backslashes.
void key(std::string& out, const char* name) {
  out += '"';
  out += name;
  out += "\":";
}

// Named numbers or texts, each followed by a comma.
template <std::size_t N>
void number_fields(std::string& out, const std::pair<const char*, double> (&fields)[N]) {
  for (const auto& [name, value] : fields) {
    key(out, name);
    number(out, value);
    out += ',';
  }
}

// Like number_fields, this leaves a comma after the last field, so the caller must write another
// key next and not a closing bracket. The table holds pointers to avoid copying the strings; they
// must not be null and must stay valid during the call.
template <std::size_t N>
void text_fields(std::string& out, const std::pair<const char*, const std::string*> (&fields)[N]) {
  for (const auto& [name, value] : fields) {
    key(out, name);
    text(out, *value);
    out += ',';
  }
}

}  // namespace

std::string to_json(const BenchReport& report) {
  std::string out = "{";
  // A new figure needs a row in one of these tables as well as its member in the struct, since the
  // output holds just the names listed here.
  const std::pair<const char*, double> numbers[] = {
      {"threads", report.threads},
      {"memory_bandwidth_bytes_per_s", report.memory_bandwidth_bytes_per_s},
      {"int8_peak_multiply_adds_per_s", report.int8_peak_multiply_adds_per_s},
      {"float_peak_multiply_adds_per_s", report.float_peak_multiply_adds_per_s},
  };
  number_fields(out, numbers);
  const std::pair<const char*, const std::string*> texts[] = {
      {"int8_peak_instruction", &report.int8_peak_instruction},
      {"float_peak_instruction", &report.float_peak_instruction},
  };
  text_fields(out, texts);
  key(out, "models");
  out += '[';
  for (std::size_t i = 0; i < report.models.size(); ++i) {
    const ModelFigures& m = report.models[i];
    if (i > 0) out += ',';
    out += "\n {";
    key(out, "name");
    text(out, m.name);
    out += ',';
    key(out, "inputs");
    text(out, m.inputs);
    // Here the comma goes before each field, because the "inputs" text above leaves none behind.
    // Counts pass through double too: 128 is printed as 128, and 1000000000 as the shorter 1e+09,
    // which is the same number in JSON.
    const std::pair<const char*, double> figures[] = {
        {"weight_bytes", static_cast<double>(m.weight_bytes)},
        {"prompt_tokens", m.prompt_tokens},
        {"prefill_tokens_per_s", m.prefill_tokens_per_s},
        {"decode_tokens", m.decode_tokens},
        {"decode_tokens_per_s", m.decode_tokens_per_s},
        {"bytes_per_token", m.bytes_per_token},
        {"achieved_bandwidth_bytes_per_s", m.achieved_bandwidth_bytes_per_s},
        {"bandwidth_fraction", m.bandwidth_fraction},
        {"prefill_over_decode", m.prefill_over_decode},
        {"busy_core_decode_tokens_per_s", m.busy_core_decode_tokens_per_s},
        {"busy_core_fraction", m.busy_core_fraction},
        {"long_context", m.long_context},
        {"long_context_decode_tokens_per_s", m.long_context_decode_tokens_per_s},
        {"long_context_slowdown", m.long_context_slowdown},
        {"load_context", m.load_context},
        {"load_allocated_bytes", m.load_allocated_bytes},
        {"full_f32_cache_bytes", m.full_f32_cache_bytes},
        {"prefill_multiply_adds", m.prefill_multiply_adds},
        {"prefill_multiply_adds_per_s", m.prefill_multiply_adds_per_s},
        {"prefill_peak_fraction", m.prefill_peak_fraction},
        {"prefill_steady_tokens_per_s", m.prefill_steady_tokens_per_s},
        {"prefill_steady_multiply_adds_per_s", m.prefill_steady_multiply_adds_per_s},
        {"sustained_peak_multiply_adds_per_s", m.sustained_peak_multiply_adds_per_s},
        {"prefill_steady_peak_fraction", m.prefill_steady_peak_fraction},
    };
    for (const auto& [name, value] : figures) {
      out += ',';
      key(out, name);
      number(out, value);
    }
    out += ',';
    key(out, "peak_instruction");
    text(out, m.peak_instruction);
    out += ',';
    const std::pair<const char*, const std::vector<SectionFigures>*> lists[] = {{"sections", &m.sections},
                                                                                {"prefill_sections", &m.prefill_sections}};
    for (const auto& [list_name, list] : lists) {
      // The address of the list tells the first from the second: the two are separate members, so
      // their addresses differ even when both are empty, and only "prefill_sections" gets a comma
      // in front.
      if (list != lists[0].second) out += ',';
      key(out, list_name);
      out += '[';
      for (std::size_t s = 0; s < list->size(); ++s) {
        if (s > 0) out += ',';
        out += '{';
        key(out, "name");
        text(out, (*list)[s].name);
        out += ',';
        key(out, "seconds_per_token");
        number(out, (*list)[s].seconds_per_token);
        out += ',';
        key(out, "bytes_per_token");
        number(out, (*list)[s].bytes_per_token);
        out += '}';
      }
      out += ']';
    }
    out += ',';
    key(out, "co_tenant");
    out += '[';
    for (std::size_t c = 0; c < m.co_tenant.size(); ++c) {
      const CoTenantFigures& t = m.co_tenant[c];
      out += c > 0 ? ",\n  {" : "\n  {";
      // A table of one row, so that text_fields leaves the comma the rates after it need.
      const std::pair<const char*, const std::string*> load[] = {{"load", &t.load}};
      text_fields(out, load);
      const std::pair<const char*, double> rates[] = {
          {"load_average", t.load_average},
          {"quiet_decode_tokens_per_s", t.quiet_decode_tokens_per_s},
          {"beside_decode_tokens_per_s", t.beside_decode_tokens_per_s},
          {"fraction", t.fraction},
          {"jobs_per_token", t.jobs_per_token},
          {"quiet_held_up_ms_per_token", t.quiet_held_up_ms_per_token},
          {"beside_held_up_ms_per_token", t.beside_held_up_ms_per_token},
          {"quiet_blocked_waits_per_token", t.quiet_blocked_waits_per_token},
          {"beside_blocked_waits_per_token", t.beside_blocked_waits_per_token},
      };
      number_fields(out, rates);
      // The comma left by number_fields separates this field from the last rate. It is a bare true
      // or false, which neither table helper can write, and the same string closes the entry's
      // brace.
      key(out, "same_tokens");
      out += t.same_tokens ? "true}" : "false}";
    }
    out += ']';
    out += '}';
  }
  out += "]}\n";
  return out;
}

std::string to_json(const SnapshotFigures& f) {
  // The table below takes pointers to std::string, so the constant has to be a string object and
  // not a literal.
  static const std::string engine = "nerrin";
  std::string out = "{";
  const std::pair<const char*, const std::string*> texts[] = {{"engine", &engine},
                                                              {"snapshot", &f.snapshot},
                                                              {"architecture", &f.architecture},
                                                              {"inputs", &f.inputs},
                                                              {"kv", &f.kv_cache}};
  text_fields(out, texts);
  const std::pair<const char*, double> numbers[] = {
      {"threads", f.threads},
      {"vocab", f.vocab},
      {"weight_bytes", static_cast<double>(f.weight_bytes)},
      {"load_s", f.load_s},
      {"prompt_tokens", f.prompt_tokens},
      {"decode_tokens", f.decode_tokens},
      {"prefill_tokens_per_s", f.prefill_tokens_per_s},
      {"decode_tokens_per_s", f.decode_tokens_per_s},
      {"long_context", f.long_context},
      {"long_context_decode_tokens_per_s", f.long_context_decode_tokens_per_s},
  };
  number_fields(out, numbers);
  key(out, "decoded_ids");
  out += '[';
  // Token ids go through number() as doubles, which hold every 32-bit int exactly. The ids 5 and 9
  // give [5,9], and an empty list gives [].
  for (std::size_t i = 0; i < f.decoded_ids.size(); ++i) {
    if (i > 0) out += ',';
    number(out, f.decoded_ids[i]);
  }
  out += "]}\n";
  return out;
}

}  // namespace nerrin::bench
