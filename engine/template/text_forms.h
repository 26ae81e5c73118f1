/*
 * Declares the writers that turn template values into repr, JSON and HTML-escaped text. The append
 * functions and dump_json add to the end of the given string and keep what it already holds.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/template/value.h"

namespace nerrin {

// Options of one JSON serialisation (the tojson filter).
struct JsonStyle {
  bool ensure_ascii = false;
  bool pretty = false;
  // Written once per nesting level, and only when pretty is set.
  std::string indent;
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  bool sort_keys = false;
};

void append_repr(std::string& out, const Value& v);
void append_repr_string(std::string& out, std::string_view text);
void append_items(std::string& out, const std::vector<Value>& items, const char* open, const char* close);
void append_int(std::string& out, std::int64_t n);
void append_float(std::string& out, double x);
// A top-level call passes depth 0, so that the outermost closing bracket lands in the first
// column.
void dump_json(std::string& out, const Value& v, const JsonStyle& style, int depth);
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii);
[[noreturn]] void not_serializable(const Value& v);
std::string html_escape(std::string_view text);
void append_html_escaped(std::string& out, std::string_view text);

}  // namespace nerrin
