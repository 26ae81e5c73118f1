/*
 * Applies the filters of a chat template, the part after "|" in an expression. Renderer::filter is
 * the entry: it hands filters that work on sequences to sequence_filter and the rest to
 * scalar_filter. There each case first binds the arguments to named slots, which rejects surplus
 * or unknown ones, then reads the value and builds a new one. Sizes that an argument can inflate
 * are announced to reserve_output before the memory is taken, and finished texts of such filters
 * pass check_size. Failures leave through runtime_fail or fail_undefined, not through a return
 * value.
 */
#include "engine/template/renderer.h"

#include <cmath>
#include <limits>

#include "engine/template/string_helpers.h"
#include "engine/template/template_space.h"
#include "engine/template/text_forms.h"

namespace nerrin {
namespace {

constexpr const char* kTooBig = "integers beyond 64 bits are not supported";

// The same set Python's str.splitlines breaks at, which is wider than CR and LF.
bool is_line_break(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

// Calls `line` with each line of a text as indent sees them: terminators
// dropped, CR LF one break.
template <class Line>
void for_each_line(std::string_view text, Line&& line) {
  // Start of the line being collected. "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", and
  // an empty text gives no line.
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const char32_t c = code_point_at(text, at, &length);
    if (!is_line_break(c)) {
      // length is the character's size in bytes, so the scan moves by whole characters and no
      // slice cuts one in two.
      at += length;
      continue;
    }
    line(text.substr(start, at - start));
    at += length;
    // Without this the LF of a CR LF pair would count as a second, empty line.
    if (c == 0x0D && at < text.size() && text[at] == '\n') ++at;
    start = at;
  }
  if (start < text.size()) line(text.substr(start));
}

// Truncates toward zero, so -4.9 becomes -4. An infinite number is an error, but the string 'inf'
// gives the fallback, as does NaN from either source.
Value float_to_int(double f, bool from_string, const Value& fallback) {
  if (std::isinf(f) && !from_string) runtime_fail("cannot convert float infinity to integer");
  if (!std::isfinite(f)) return fallback;
  // Casting a double outside the range of int64 is undefined, so this must come first. The upper
  // bound is exclusive because 2^63 - 1 has no exact double, while -2^63 has one and is allowed.
  if (f < -9223372036854775808.0 || f >= 9223372036854775808.0) runtime_fail(kTooBig);
  return Value::integer(static_cast<std::int64_t>(std::trunc(f)));
}

// Raises the first letter of each word and lowers the rest: "hello wORLD-x (ab" becomes "Hello
// World-X (Ab". An apostrophe does not start a word, so "they're" becomes "They're".
std::string title_filter(std::string_view text) {
  require_caseless(text);
  std::string out;
  out.reserve(text.size());
  bool word_start = true;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const char32_t c = code_point_at(text, at, &length);
    if (is_template_space(c) || c == '(' || c == '-' || c == '<' || c == '[' || c == '{') {
      out.append(text.substr(at, length));
      word_start = true;
    } else if (c < 0x80) {
      char b = static_cast<char>(c);
      // ASCII letters differ by 32 between the cases; digits and punctuation fall through both
      // tests unchanged.
      if (word_start && b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
      if (!word_start && b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      out.push_back(b);
      word_start = false;
    } else {
      out.append(text.substr(at, length));
      // A non-ASCII character is copied as it is but counts as the word's first, so an ASCII
      // letter after it is lowered.
      word_start = false;
    }
    at += length;
  }
  return out;
}

}  // namespace

// Booleans pass too, as 1 or 0, since is_integer holds for them.
std::int64_t Renderer::int_arg(const Value& v, const char* fname) {
  if (v.is_integer()) return v.as_int();
  runtime_fail(std::string(fname) + "() expects an integer, not '" + type_name(v) + "'");
}

// Returns a reference to the text that v holds, not a copy, so do not keep it longer than v.
const std::string& Renderer::str_arg(const Value& v, const char* fname) {
  if (v.kind == Value::Str) return *v.text;
  runtime_fail(std::string(fname) + "() expects a string, not '" + type_name(v) + "'");
}

// An empty slot means the caller left the argument out; an explicit none fills the slot and
// passes.
const Value& Renderer::required(const Slots& slots, std::size_t i, const char* fname) {
  if (!slots[i].has_value()) runtime_fail(std::string(fname) + "() is missing a required argument");
  return *slots[i];
}

Value Renderer::filter(FilterId id, Value value, Args args) {
  switch (id) {
    case FilterId::First:
    case FilterId::Last:
    case FilterId::Length:
    case FilterId::List:
    case FilterId::Items:
    case FilterId::Join:
    case FilterId::Map:
    case FilterId::Select:
    case FilterId::Reject:
    case FilterId::SelectAttr:
    case FilterId::RejectAttr:
    case FilterId::Reverse:
    case FilterId::Sort:
    case FilterId::Unique: return sequence_filter(id, std::move(value), args);
    default:
      // Takes Upper as the highest id. A filter added after it in the enumeration would be refused
      // here until this bound is changed.
      if (static_cast<int>(id) > static_cast<int>(FilterId::Upper)) runtime_fail("unknown filter");
      return scalar_filter(id, std::move(value), args);
  }
}

// Even filters without parameters call bind, since that is what makes 'a' | upper(1) an error.
Value Renderer::scalar_filter(FilterId id, Value value, Args& args) {
  switch (id) {
    case FilterId::Abs: {
      bind(args, {}, 0, "abs");
      if (value.kind == Value::Float) return Value::real(std::fabs(value.payload.real));
      if (value.is_integer()) {
        const std::int64_t n = value.as_int();
        // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
        if (n == std::numeric_limits<std::int64_t>::min()) runtime_fail(kTooBig);
        return Value::integer(n < 0 ? -n : n);
      }
      runtime_fail(std::string("bad operand type for abs(): '") + type_name(value) + "'");
    }
    case FilterId::Default: {
      Slots slots = bind(args, {"default_value", "boolean"}, 0, "default");
      // Without the boolean flag only an undefined value is replaced, so none and '' stay. With
      // it, falsy values are replaced as well.
      if (value.kind != Value::Undefined && (!flag(slots, 1) || truthy(value))) return value;
      if (slots[0].has_value()) return std::move(*slots[0]);
      return str_value(std::string());
    }
    case FilterId::Escape: {
      bind(args, {}, 0, "escape");
      // Text already marked as markup is returned as it is, so escaping twice does not turn "&lt;"
      // into "&amp;lt;".
      if (value.markup()) return value;
      return str_value(html_escape(to_str(value)), true);
    }
    case FilterId::Safe: {
      bind(args, {}, 0, "safe");
      if (value.markup()) return value;
      // Leaves the characters alone and only sets the markup flag, which a later escape respects.
      return str_value(to_str(value), true);
    }
    case FilterId::String: {
      bind(args, {}, 0, "string");
      return soft_str(value);
    }
    case FilterId::Float: {
      Slots slots = bind(args, {"default"}, 0, "float");
      // Returned just as given, not converted: 'x' | float(1) prints 1, not 1.0.
      const Value fallback = slots[0].has_value() ? std::move(*slots[0]) : Value::real(0.0);
      switch (value.kind) {
        case Value::Str: {
          double parsed = 0;
          return py_parse_float(*value.text, &parsed) ? Value::real(parsed) : fallback;
        }
        // fail_undefined throws, so control does not run on into the cases below.
        case Value::Undefined: fail_undefined(value);
        case Value::Bool:
        case Value::Int: return Value::real(static_cast<double>(value.as_int()));
        case Value::Float: return value;
        default: return fallback;
      }
    }
    case FilterId::Int: {
      Slots slots = bind(args, {"default", "base"}, 0, "int");
      const Value fallback = slots[0].has_value() ? *slots[0] : Value::integer(0);
      switch (value.kind) {
        case Value::Str: {
          const std::int64_t base = slots[1].has_value() ? int_arg(*slots[1], "int") : 10;
          std::int64_t parsed = 0;
          // The integer form is tried first, then the float form: '42' stops here, while '4.9' and
          // '1e3' go on to give 4 and 1000.
          if (py_parse_int(*value.text, base, &parsed)) return Value::integer(parsed);
          double real = 0;
          if (py_parse_float(*value.text, &real)) return float_to_int(real, true, fallback);
          return fallback;
        }
        case Value::Undefined: fail_undefined(value);
        case Value::Bool:
        case Value::Int: return Value::integer(value.as_int());
        case Value::Float: return float_to_int(value.payload.real, false, fallback);
        default: return fallback;
      }
    }
    case FilterId::Indent: {
      Slots slots = bind(args, {"width", "first", "blank"}, 0, "indent");
      if (value.kind == Value::Undefined) fail_undefined(value);
      if (value.kind != Value::Str) runtime_fail(std::string("indent expects a string, not '") + type_name(value) + "'");
      std::string indentation = "    ";
      if (slots[0].has_value()) {
        // A string serves as the indentation itself, so indent('> ') quotes the lines.
        if (slots[0]->kind == Value::Str) {
          indentation = *slots[0]->text;
        } else {
          const std::int64_t width = int_arg(*slots[0], "indent");
          // A negative width becomes 0; cast directly, it would turn into a huge unsigned number.
          const std::uint64_t spaces = width > 0 ? static_cast<std::uint64_t>(width) : 0;
          reserve_output(spaces);
          indentation.assign(static_cast<std::size_t>(spaces), ' ');
        }
      }
      const bool first = flag(slots, 1);
      const bool blank = flag(slots, 2);
      // The extra break saves a trailing one: "a\n" becomes "a\n\n", splits into "a" and "", and
      // joins back to "a\n".
      const std::string text = *value.text + "\n";
      // The result's size first: every line but the first gets a break, and
      // the indentation where it is due.
      std::uint64_t lines = 0, kept = 0, indented = first ? 1 : 0;
      for_each_line(std::string_view(text), [&](std::string_view line) {
        if (lines > 0 && (blank || !line.empty())) ++indented;
        kept += line.size();
        ++lines;
      });
      spend_scan(text.size());
      // For 'a\nb\n\nc' with width 2 there are 4 lines, 3 characters kept and 2 lines indented, so
      // 3 + 3 + 2 * 2 = 10 bytes.
      const std::uint64_t size = kept + (lines > 0 ? lines - 1 : 0) + indented * indentation.size();
      reserve_output(size);
      std::string out;
      out.reserve(static_cast<std::size_t>(size));
      if (first) out += indentation;
      std::uint64_t at = 0;
      // The second pass has to decide on breaks and indentation exactly as the first one did, or
      // the reserved size no longer fits the text.
      for_each_line(std::string_view(text), [&](std::string_view line) {
        if (at++ > 0) {
          out.push_back('\n');
          if (blank || !line.empty()) out += indentation;
        }
        out += line;
      });
      check_size(out.size());
      return str_value(std::move(out), value.markup());
    }
    case FilterId::Capitalize:
    case FilterId::Lower:
    case FilterId::Title:
    case FilterId::Upper: {
      // The four filters share one name here, so their argument errors all speak of case().
      bind(args, {}, 0, "case");
      const Value text = soft_str(value);
      std::string mapped;
      if (id == FilterId::Lower) mapped = py_lower(*text.text);
      if (id == FilterId::Upper) mapped = py_upper(*text.text);
      if (id == FilterId::Capitalize) mapped = py_capitalize(*text.text);
      if (id == FilterId::Title) mapped = title_filter(*text.text);
      return str_value(std::move(mapped), text.markup());
    }
    case FilterId::Replace: {
      Slots slots = bind(args, {"old", "new", "count"}, 0, "replace");
      // -1 means no limit, and an explicit none keeps it.
      std::int64_t count = -1;
      if (slots[2].has_value() && slots[2]->kind != Value::None) count = int_arg(*slots[2], "replace");
      const std::string text = value.kind == Value::Str ? *value.text : to_str(value);
      const Value& old_value = required(slots, 0, "replace");
      const Value& new_value = required(slots, 1, "replace");
      const std::string old_text = old_value.kind == Value::Str ? *old_value.text : to_str(old_value);
      const std::string new_text = new_value.kind == Value::Str ? *new_value.text : to_str(new_value);
      std::string out = replace(text, old_text, new_text, count);
      check_size(out.size());
      // The markup flag is not passed on, unlike in indent, trim and the case filters.
      return str_value(std::move(out));
    }
    case FilterId::Tojson: {
      Slots slots = bind(args, {"ensure_ascii", "indent", "separators", "sort_keys"}, 0, "tojson");
      JsonStyle style;
      style.ensure_ascii = flag(slots, 0);
      if (slots[1].has_value() && slots[1]->kind != Value::None) {
        style.pretty = true;
        // A line break follows each item in this layout, so the separator loses its trailing
        // space. This has to run before the separators argument is read, which may override it.
        style.item_separator = ",";
        if (slots[1]->kind == Value::Str) {
          style.indent = *slots[1]->text;
        } else {
          const std::int64_t width = int_arg(*slots[1], "tojson");
          const std::uint64_t spaces = width > 0 ? static_cast<std::uint64_t>(width) : 0;
          reserve_output(spaces);
          style.indent.assign(static_cast<std::size_t>(spaces), ' ');
        }
      }
      if (slots[2].has_value() && slots[2]->kind != Value::None) {
        const std::vector<Value> pair = iterate(*slots[2]);
        if (pair.size() != 2) runtime_fail("tojson separators must be a pair of strings");
        style.item_separator = str_arg(pair[0], "tojson");
        style.key_separator = str_arg(pair[1], "tojson");
      }
      style.sort_keys = flag(slots, 3);
      std::string out;
      dump_json(out, value, style, 0);
      check_size(out.size());
      return str_value(std::move(out));
    }
    case FilterId::Trim: {
      Slots slots = bind(args, {"chars"}, 0, "trim");
      const Value text = soft_str(value);
      // Left empty, the set makes py_strip remove whitespace; an explicit none does the same as no
      // argument.
      CharSet set;
      if (slots[0].has_value() && slots[0]->kind != Value::None) set = CharSet(str_arg(*slots[0], "trim"));
      // A view into text, which must therefore stay alive until the copy below is made.
      const std::string_view kept = py_strip(*text.text, set, true, true);
      if (kept.size() == text.text->size()) return text;  // nothing to strip: share the text
      return str_value(std::string(kept), text.markup());
    }
    default: runtime_fail("unknown filter");
  }
}

}  // namespace nerrin
