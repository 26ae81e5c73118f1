/*
 * Turns values into text in three forms: the repr form, JSON, and HTML-escaped text. append_repr
 * and dump_json walk nested values recursively, share one per-thread depth counter, and append to
 * a string the caller supplies. Output size is checked against the render budget as that string
 * grows, and the string escapers work out their full size before writing. An error thrown midway
 * can leave a partial result in the caller's string.
 */
#include "engine/template/text_forms.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "engine/template/render_meter.h"
#include "engine/template/string_helpers.h"
#include "engine/text/unicode.h"

namespace nerrin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first, padding with zeros: value 10 with 2
// digits takes shifts 4 and 0 and gives "0a". Bits above the requested width are dropped.
void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Bounds the recursion of repr and JSON: a namespace can be made to hold
// itself, and printing it must fail rather than overflow the stack.
class RecursionGuard {
 public:
  // The count is reset before the throw because a constructor that throws never gets its
  // destructor run. The guards of the outer calls are still destroyed during unwinding, and they
  // then find zero.
  RecursionGuard() {
    if (++depth_ > static_cast<int>(kMaxValueDepth) + 1) {
      depth_ = 0;
      runtime_fail("values nested too deeply");
    }
  }
  // The check keeps the count from going negative when the outer guards unwind after a reset to
  // zero.
  ~RecursionGuard() {
    if (depth_ > 0) --depth_;
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

 private:
  // One counter per thread covers both repr and JSON, so renders on different threads do not add
  // to each other's depth.
  static thread_local int depth_;
};

thread_local int RecursionGuard::depth_ = 0;

// Categories Zs, Zl, Zp, Cc, Cf, Cs, Co and Cn are numbered 22 and up.
constexpr int kFirstUnprintableCategory = 22;

}  // namespace

// The longest 64-bit integer takes 20 characters with its sign, so the buffer always suffices.
// to_chars writes no terminating null, hence the explicit end pointer.
void append_int(std::string& out, std::int64_t n) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

// Splits the number into bare digits and a decimal exponent, then lays them out again. Exponents
// from -4 to 15 give plain notation with at least one digit after the point, and others give
// exponent notation, so 1e15 prints as 1000000000000000.0 but 1e16 as 1e+16.
void append_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // Zero needs its own branch because -0.0 is not less than 0, so the sign test further down would
  // lose its minus; signbit sees it.
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back as the same double.
  char buffer[64];
  // Without a precision to_chars yields the shortest digits that round-trip. The scientific form
  // keeps digits and exponent apart, and taking the absolute value leaves the sign to be written
  // separately.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_at = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars does not accept a leading plus sign, so the parse starts after it; a minus sign is
  // kept and parsed.
  std::from_chars(text.data() + e_at + (text[e_at + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (x < 0) out.push_back('-');
  const int count = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    // For 0.0001 the digits are "1" and the exponent is -4, so three zeros go between "0." and the
    // 1.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent < count - 1) {
      // The point falls inside the digits: 123.45 has digits "12345" and exponent 2, so three
      // digits come before the point and two after.
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      // The number is whole, and zeros fill the places the digits do not reach: 100 has the single
      // digit "1" and exponent 2, so two zeros follow, then ".0" marks it as a float.
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    }
    return;
  }
  // The point appears only when there is a second digit, so 1e16 stays "1e+16" while 1.5e-5
  // becomes "1.5e-05". The exponent has at least two digits.
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  char tail[16];
  std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += tail;
}

void append_repr_string(std::string& out, std::string_view text) {
  const bool apostrophe = text.find('\'') != std::string_view::npos;
  const bool double_quote = text.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text has an apostrophe and no double quote. With both
  // present, single quotes are used and the apostrophes are escaped.
  const char quote = apostrophe && !double_quote ? '"' : '\'';
  out.push_back(quote);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const char32_t c = code_point_at(text, at, &length);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      append_hex(out, c, 2);
    } else if (c >= 0x80 && static_cast<int>(unicode::category(c)) >= kFirstUnprintableCategory) {
      if (c < 0x100) {
        out += "\\x";
        append_hex(out, c, 2);
      } else if (c < 0x10000) {
        out += "\\u";
        append_hex(out, c, 4);
      } else {
        out += "\\U";
        append_hex(out, c, 8);
      }
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  out.push_back(quote);
}

// The caller supplies both brackets, which lets one loop serve lists, tuples and the dict views.
// It takes no recursion guard itself, since each element goes through append_repr, which does.
void append_items(std::string& out, const std::vector<Value>& items, const char* open, const char* close) {
  out += open;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_repr(out, items[i]);
  }
  out += close;
}

// Recurses through append_items for lists and directly for dicts and namespaces. Kinds without a
// text form raise an error, even when nested inside a printable container.
void append_repr(std::string& out, const Value& v) {
  const RecursionGuard guard;
  // A list can hold one large string many times: its text form is checked as it grows.
  require_room(out.size());
  switch (v.kind) {
    case Value::Undefined: out += "Undefined"; return;
    case Value::None: out += "None"; return;
    case Value::Bool: out += v.payload.boolean ? "True" : "False"; return;
    case Value::Int: append_int(out, v.payload.integer); return;
    case Value::Float: append_float(out, v.payload.real); return;
    case Value::Str:
      // For strings the flag marks markup, which prints as Markup('a') so that it can be told from
      // a plain 'a'.
      if (v.flag) out += "Markup(";
      append_repr_string(out, *v.text);
      if (v.flag) out += ")";
      return;
    case Value::List: {
      const ListObject& list = v.list();
      switch (list.flavor) {
        // A single-element tuple needs its trailing comma, as in (1,), because (1) would read as a
        // parenthesised number.
        case Flavor::Tuple: append_items(out, list.items, "(", list.items.size() == 1 ? ",)" : ")"); return;
        case Flavor::Range:
          out += "range(";
          // Prints the stored bounds, not the elements, so a long range stays short. The step
          // appears only when it is not 1: range(3, 5) but range(0, 10, 2).
          append_int(out, list.start);
          out += ", ";
          append_int(out, list.stop);
          if (list.step != 1) {
            out += ", ";
            append_int(out, list.step);
          }
          out += ")";
          return;
        case Flavor::DictItems: append_items(out, list.items, "dict_items([", "])"); return;
        case Flavor::DictKeys: append_items(out, list.items, "dict_keys([", "])"); return;
        case Flavor::DictValues: append_items(out, list.items, "dict_values([", "])"); return;
        case Flavor::Generator: runtime_fail("printing a generator is not supported");
        default: append_items(out, list.items, "[", "]"); return;
      }
    }
    case Value::Dict: {
      out += "{";
      bool first = true;
      for (const auto& pair : v.dict().items) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, pair.first);
        out += ": ";
        append_repr(out, pair.second);
      }
      out += "}";
      return;
    }
    case Value::Namespace: {
      out += "<Namespace {";
      bool first = true;
      for (const auto& attribute : v.ns().attributes) {
        if (!first) out += ", ";
        first = false;
        // Attribute names are plain strings, not Values, so they take the string form directly and
        // come out quoted like dict keys.
        append_repr_string(out, attribute.first);
        out += ": ";
        append_repr(out, attribute.second);
      }
      out += "}>";
      return;
    }
    default: runtime_fail(std::string("printing a ") + type_name(v) + " object is not supported");
  }
}

void not_serializable(const Value& v) {
  runtime_fail(std::string("Object of type ") + type_name(v) + " is not JSON serializable");
}

namespace {

// The bytes append_json_string writes for `text`: charged before it writes
// them, so that a short text of control characters (six bytes each) cannot
// grow far past the budget before the result is measured.
std::uint64_t json_string_size(std::string_view text, bool ensure_ascii) {
  // Starts at 2 for the surrounding quotes. The cases here must stay in step with those in
  // append_json_string, or the room checked would differ from the bytes written.
  std::uint64_t size = 2;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const char32_t c = code_point_at(text, at, &length);
    switch (c) {
      case '\b': case '\t': case '\n': case '\f': case '\r': case '"': case '\\': size += 2; break;
      default:
        if (c < 0x20 || (ensure_ascii && c > 0x7E)) {
          size += c > 0xFFFF ? 12 : 6;
        } else {
          size += length;
        }
    }
    at += length;
  }
  return size;
}

std::uint64_t html_escaped_size(std::string_view text) {
  // Starts from the plain length and adds only what escaping gains: "<a>" is 3 bytes plus 3 for
  // each bracket, 9 in total.
  std::uint64_t size = text.size();
  for (char c : text) {
    if (c == '<' || c == '>') size += 3;                 // &lt; &gt;
    if (c == '&' || c == '"' || c == '\'') size += 4;  // &amp; &#34; &#39;
  }
  return size;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  // Both checks come before the first write, so when the budget is exceeded the output is left as
  // it was.
  spend_scan(text.size());
  require_room(out.size() + json_string_size(text, ensure_ascii));
  out.push_back('"');
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const char32_t c = code_point_at(text, at, &length);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || (ensure_ascii && c > 0x7E)) {
          if (c > 0xFFFF) {
            const char32_t v = c - 0x10000;
            out += "\\u";
            append_hex(out, 0xD800 + (v >> 10), 4);
            out += "\\u";
            append_hex(out, 0xDC00 + (v & 0x3FF), 4);
          } else {
            out += "\\u";
            append_hex(out, c, 4);
          }
        } else {
          out.append(text.substr(at, length));
        }
    }
    at += length;
  }
  out.push_back('"');
}

namespace {

// NaN and the infinities are written as bare words, which strict JSON parsers reject. Finite
// numbers share the repr layout, so 1.0 keeps its ".0".
void json_number(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x < 0 ? "-Infinity" : "Infinity";
  } else {
    append_float(out, x);
  }
}

// JSON object keys have to be strings, so scalar keys are converted and quoted: 1 becomes "1" and
// none becomes "null". Tuples and other kinds fail even where a dict could hold them.
void json_key(std::string& out, const Value& key, const JsonStyle& style) {
  switch (key.kind) {
    case Value::Str: append_json_string(out, *key.text, style.ensure_ascii); return;
    case Value::None: out += "\"null\""; return;
    case Value::Bool: out += key.payload.boolean ? "\"true\"" : "\"false\""; return;
    case Value::Int:
      out.push_back('"');
      append_int(out, key.payload.integer);
      out.push_back('"');
      return;
    case Value::Float:
      out.push_back('"');
      json_number(out, key.payload.real);
      out.push_back('"');
      return;
    default:
      runtime_fail(std::string("keys must be str, int, float, bool or None, not ") + type_name(key));
  }
}

// Starts a new line in pretty mode and does nothing otherwise. The depth is that of whatever comes
// next, so a closing bracket passes its container's own depth and lines up with the line that
// opened it.
void json_break(std::string& out, const JsonStyle& style, int depth) {
  if (!style.pretty) return;
  // A wide indent times a deep nesting is charged before it is written.
  require_room(out.size() + 1 + style.indent.size() * static_cast<std::uint64_t>(depth));
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) out += style.indent;
}

}  // namespace

// The depth argument serves only indentation; the guard counts recursion on its own. Elements are
// written one level deeper than their container.
void dump_json(std::string& out, const Value& v, const JsonStyle& style, int depth) {
  const RecursionGuard guard;
  require_room(out.size());
  switch (v.kind) {
    case Value::None: out += "null"; return;
    case Value::Bool: out += v.payload.boolean ? "true" : "false"; return;
    case Value::Int: append_int(out, v.payload.integer); return;
    case Value::Float: json_number(out, v.payload.real); return;
    case Value::Str: append_json_string(out, *v.text, style.ensure_ascii); return;
    case Value::List: {
      const ListObject& list = v.list();
      // Ranges, dict views and generators share the List kind but are refused here; only real
      // lists and tuples become arrays.
      if (list.flavor != Flavor::List && list.flavor != Flavor::Tuple) not_serializable(v);
      // An empty list stays "[]" even in pretty mode, with no line break between the brackets.
      if (list.items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < list.items.size(); ++i) {
        // The separator is written before the line break, so in pretty mode a separator ending in
        // a space leaves that space at the end of the line.
        if (i > 0) out += style.item_separator;
        json_break(out, style, depth + 1);
        dump_json(out, list.items[i], style, depth + 1);
      }
      json_break(out, style, depth);
      out.push_back(']');
      return;
    }
    case Value::Dict: {
      const auto& items = v.dict().items;
      if (items.empty()) {
        out += "{}";
        return;
      }
      // Sorting pointers leaves the dict in its own order and avoids copying keys and values.
      std::vector<const std::pair<Value, Value>*> pairs;
      pairs.reserve(items.size());
      for (const auto& pair : items) pairs.push_back(&pair);
      if (style.sort_keys) {
        // Keys are ordered by the template's own "<", so a dict mixing keys such as 1 and 'a'
        // raises its error instead of being sorted. The stable sort keeps keys that compare equal
        // in their stored order.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) {
          return py_order(CmpOp::Lt, a->first, b->first);
        });
      }
      out.push_back('{');
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out += style.item_separator;
        json_break(out, style, depth + 1);
        json_key(out, pairs[i]->first, style);
        out += style.key_separator;
        dump_json(out, pairs[i]->second, style, depth + 1);
      }
      json_break(out, style, depth);
      out.push_back('}');
      return;
    }
    // Undefined values end here too, so they raise an error instead of being written as null.
    default: not_serializable(v);
  }
}

// An ampersand is escaped wherever it stands, so text that is already escaped gets escaped again:
// "&lt;" turns into "&amp;lt;".
void append_html_escaped(std::string& out, std::string_view text) {
  spend_scan(text.size());
  require_room(out.size() + html_escaped_size(text));
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  // Escaping never shortens text, so the input length is a lower bound for the result.
  out.reserve(text.size());
  append_html_escaped(out, text);
  return out;
}

}  // namespace nerrin
