#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/text_file.h"

namespace nerrin {

// A parsed JSON value. All members exist side by side; only the ones of the
// value's kind are meaningful. Objects are kept sorted by key (byte order);
// a parsed object also lists its keys in document order (a repeated key at
// its first place, with its last value), for output that must keep it.
struct Json {
  enum class Kind : std::int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;
  std::vector<std::string> keys_in_order;  // parsed objects only

  // Parses one document: standard JSON plus NaN, Infinity and a leading '+'.
  static Json parse(std::string_view text);

  bool as_bool() const;
  double as_number() const;
  // Truncates toward zero and saturates at the 64-bit limits; fails on a
  // fractional number or NaN.
  std::int64_t as_int() const;
  const std::string& as_string() const;
  const std::vector<Json>& as_array() const;
  const std::map<std::string, Json>& as_object() const;

  // Null when this is not an object or has no such member; never fails.
  const Json* find(const std::string& key) const;
  const Json& at(const std::string& key) const;

  // A member of the wrong kind counts as absent and yields the fallback.
  double number_or(const std::string& key, double fallback) const;
  std::int64_t int_or(const std::string& key, std::int64_t fallback) const;
  std::string string_or(const std::string& key, const std::string& fallback) const;
};

// The recursive-descent reader behind Json::parse.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : data_(text.data()), size_(text.size()) {}

  Json parse_document();
  Json parse_value(int depth);
  char peek();
  std::string parse_string();
  void expect(char c);
  double parse_number();
  std::uint16_t parse_hex4();
  static void append_utf8(std::string& out, std::uint32_t cp);

 private:
  void skip_whitespace();
  bool remaining_starts_with(std::string_view word) const;

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// True only when the member exists and holds the literal true.
bool flag(const Json& value, const char* key);

}  // namespace nerrin
