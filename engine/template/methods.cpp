/*
 * Carries out method calls on template values, the dict and list ones directly and the string ones
 * through string_method(). Arguments are bound to slots, checked, then used. Splits and
 * replacements run a sizing pass before the building pass, so that their cost is charged ahead of
 * the work. String positions are code points towards the template and bytes inside, with Text
 * converting between them. The markup flag of a string passes on to the strings made from it, and
 * plain text joined or substituted into markup is escaped.
 */
#include "engine/template/renderer.h"

#include <algorithm>

#include "engine/template/string_helpers.h"
#include "engine/template/template_space.h"
#include "engine/template/text_forms.h"

namespace nerrin {
namespace {

// What one piece of a split holds beside its text: its place while the text
// is cut, then the list slot and the shared string it becomes.
constexpr std::uint64_t kPieceBytes = sizeof(std::string_view) + sizeof(Value) + sizeof(std::string) + 32;

// The pieces of a split. A first pass only counts them, so that all of them
// are charged before any is stored: a text of millions of tiny pieces fails
// at once instead of after building them.
struct Pieces {
  bool counting = true;
  std::uint64_t count = 0;
  std::vector<std::string_view> items;

  void add(std::string_view piece) {
    if (counting) {
      ++count;
    } else {
      items.push_back(piece);
    }
  }
  // A split from the right finds its pieces last first.
  void reverse() {
    if (!counting) std::reverse(items.begin(), items.end());
  }
};

// Runs `split` twice over the same input, once to count and once to store. `split` must yield the
// same pieces both times, or the charge and the reserved size would not match what is stored.
template <class Split>
std::vector<std::string_view> charged_split(Split&& split) {
  Pieces pieces;
  split(pieces);
  spend_bytes(pieces.count * kPieceBytes);
  pieces.counting = false;
  pieces.items.reserve(static_cast<std::size_t>(pieces.count));
  split(pieces);
  return std::move(pieces.items);
}

// Pieces of a white-space split, as byte ranges of the text.
void split_whitespace(std::string_view text, std::int64_t maxsplit, bool from_right, Pieces& pieces) {
  auto space_at = [&](std::size_t at, std::size_t* length) { return is_template_space(code_point_at(text, at, length)); };
  auto previous_start = [&](std::size_t end) {
    // Needs end > 0. Steps back over UTF-8 continuation bytes (10xxxxxx) to the first byte of the
    // code point that ends at `end`.
    std::size_t at = end - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  if (!from_right) {
    std::size_t at = 0;
    std::int64_t taken = 0;
    for (;;) {
      std::size_t length = 0;
      while (at < text.size() && space_at(at, &length)) at += length;
      if (at >= text.size()) break;
      // The limit is tested after the white space is skipped, so the rest starts at a word but
      // keeps its trailing spaces: '  a b  c ' with maxsplit 1 gives 'a' and 'b  c '. A negative
      // maxsplit means no limit.
      if (maxsplit >= 0 && taken >= maxsplit) {
        pieces.add(text.substr(at));
        break;
      }
      const std::size_t start = at;
      while (at < text.size() && !space_at(at, &length)) at += length;
      pieces.add(text.substr(start, at - start));
      ++taken;
    }
    return;
  }
  std::size_t end = text.size();
  std::int64_t taken = 0;
  for (;;) {
    std::size_t length = 0;
    while (end > 0 && space_at(previous_start(end), &length)) end = previous_start(end);
    if (end == 0) break;
    // Mirror case: the rest loses its trailing white space but keeps the leading one, so the same
    // text split from the right gives '  a b' and 'c'.
    if (maxsplit >= 0 && taken >= maxsplit) {
      pieces.add(text.substr(0, end));
      break;
    }
    std::size_t start = end;
    while (start > 0 && !space_at(previous_start(start), &length)) start = previous_start(start);
    pieces.add(text.substr(start, end - start));
    end = start;
    ++taken;
  }
  pieces.reverse();
}

// Cuts at non-overlapping matches of `sep` and keeps empty pieces: 'a,,b' gives 'a', '' and 'b',
// and an empty text gives one empty piece. `sep` must not be empty, as the search would find it at
// the same place again and never advance.
void split_separator(std::string_view text, std::string_view sep, std::int64_t maxsplit, bool from_right,
                     Pieces& pieces) {
  std::int64_t cuts = 0;
  if (!from_right) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t at = (maxsplit >= 0 && cuts >= maxsplit) ? std::string_view::npos : text.find(sep, start);
      if (at == std::string_view::npos) {
        pieces.add(text.substr(start));
        return;
      }
      pieces.add(text.substr(start, at - start));
      start = at + sep.size();
      ++cuts;
    }
  }
  std::size_t end = text.size();
  for (;;) {
    std::size_t at = std::string_view::npos;
    // A match must end at or before `end`, hence the latest start of end - sep.size(). The size
    // test comes first because that unsigned subtraction would wrap around for a shorter
    // remainder.
    if ((maxsplit < 0 || cuts < maxsplit) && end >= sep.size()) at = text.rfind(sep, end - sep.size());
    if (at == std::string_view::npos) {
      pieces.add(text.substr(0, end));
      break;
    }
    pieces.add(text.substr(at + sep.size(), end - at - sep.size()));
    end = at;
    ++cuts;
  }
  pieces.reverse();
}

}  // namespace

std::string Renderer::replace(const std::string& text, const std::string& old, const std::string& replacement,
                              std::int64_t count) {
  // The result's size first, charged before a byte of it is built: an empty
  // `old` puts `replacement` beside every code point.
  std::uint64_t insertions = 0;
  if (!old.empty()) {
    for (std::size_t at = text.find(old); at != std::string::npos && (count < 0 || insertions < static_cast<std::uint64_t>(count));
         at = text.find(old, at + old.size()))
      ++insertions;
  } else {
    // One place before each code point and one after the last, so 'ab' has 3. Continuation bytes
    // are not counted.
    std::uint64_t points = 1;
    for (const char c : text) points += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    insertions = count < 0 ? points : std::min(points, static_cast<std::uint64_t>(count));
  }
  spend_scan(text.size());
  // The counted matches do not overlap, so insertions * old.size() is at most text.size() and the
  // subtraction cannot wrap. Replacing 'a' by 'bc' twice in 'aaa' gives 3 - 2 + 4 = 5.
  const std::uint64_t size = text.size() - insertions * old.size() + insertions * replacement.size();
  reserve_output(size);
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  if (!old.empty()) {
    std::size_t start = 0;
    std::int64_t done = 0;
    while (count < 0 || done < count) {
      const std::size_t at = text.find(old, start);
      if (at == std::string::npos) break;
      out.append(text, start, at - start);
      out += replacement;
      start = at + old.size();
      ++done;
    }
    out.append(text, start, std::string::npos);
    return out;
  }
  std::int64_t done = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (count >= 0 && done >= count) break;
    out += replacement;
    ++done;
    std::size_t length = 0;
    code_point_at(text, at, &length);
    out.append(text, at, length);
    at += length;
  }
  // Bytes are left only when the count ran out early. Otherwise the place after the last code
  // point gets its replacement if the count allows: 'ab' with count 2 gives '-a-b', with count 3
  // '-a-b-'.
  if (at < text.size()) {
    out.append(text, at, std::string::npos);
  } else if (count < 0 || done < count) {
    out += replacement;
  }
  return out;
}

// Turns the optional start and end in slots 1 and 2 into code-point indices. Negative values count
// from the end and stop at 0: with length 5, -2 becomes 3 and -9 becomes 0. An end past the text
// is cut to its length, but a start past it is kept, so callers must compare end - start with the
// length they need before slicing.
void Renderer::adjust_indices(const Slots& slots, std::size_t length, std::int64_t* start, std::int64_t* end) {
  const auto len = static_cast<std::int64_t>(length);
  *start = slots[1].has_value() && slots[1]->kind != Value::None ? int_arg(*slots[1], "slice index") : 0;
  *end = slots[2].has_value() && slots[2]->kind != Value::None ? int_arg(*slots[2], "slice index") : len;
  if (*end > len) {
    *end = len;
  } else if (*end < 0) {
    *end += len;
    if (*end < 0) *end = 0;
  }
  if (*start < 0) {
    *start += len;
    if (*start < 0) *start = 0;
  }
}

// Chooses by the kind of the receiver first, then by name. A dict or list method that no branch
// takes falls through to the failure at the end.
Value Renderer::call_method(const MethodObject& method, Args args) {
  const Value& self = method.self;
  const std::string& name = method.name;
  if (self.kind == Value::Str) return string_method(self, name, args);
  if (self.kind == Value::Dict) {
    const DictObject& dict = self.dict();
    if (name == "items" || name == "keys" || name == "values") {
      bind(args, {}, 0, name.c_str());
      std::vector<Value> items;
      items.reserve(dict.items.size());
      for (const auto& pair : dict.items) {
        if (name == "items") {
          items.push_back(list_value({pair.first, pair.second}, Flavor::Tuple));
        } else {
          items.push_back(name == "keys" ? pair.first : pair.second);
        }
      }
      return list_value(std::move(items),
                        name == "items" ? Flavor::DictItems : name == "keys" ? Flavor::DictKeys : Flavor::DictValues);
    }
    if (name == "get") {
      Slots slots = bind(args, {"key", "default"}, 2, "get");
      const Value& key = required(slots, 0, "get");
      // An unhashable key such as a list is an error here rather than a miss that would return the
      // default.
      if (!hashable(key)) runtime_fail(std::string("unhashable type: '") + type_name(key) + "'");
      const std::ptrdiff_t at = find_key(dict, key);
      if (at >= 0) return dict.items[static_cast<std::size_t>(at)].second;
      return slots[1].has_value() ? std::move(*slots[1]) : Value::none();
    }
  }
  if (self.kind == Value::List && name == "count") {
    Slots slots = bind(args, {"value"}, 1, "count");
    const Value& needle = required(slots, 0, "count");
    std::int64_t n = 0;
    for (const Value& item : self.list().items) {
      if (py_equal(item, needle)) ++n;
    }
    return Value::integer(n);
  }
  runtime_fail("unsupported method '" + name + "' of a " + type_name(self));
}

// `text` refers into `self`, and the pieces and windows below are views of it, so they are copied
// into new strings for the result.
Value Renderer::string_method(const Value& self, const std::string& name, Args& args) {
  const std::string& text = *self.text;
  const bool markup = self.markup();
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    Slots slots = bind(args, {"chars"}, 1, name.c_str());
    CharSet set;
    if (slots[0].has_value() && slots[0]->kind != Value::None) set = CharSet(str_arg(*slots[0], name.c_str()));
    const std::string_view kept = py_strip(text, set, name != "rstrip", name != "lstrip");
    if (kept.size() == text.size()) return self;
    return str_value(std::string(kept), markup);
  }
  if (name == "split" || name == "rsplit") {
    Slots slots = bind(args, {"sep", "maxsplit"}, 0, name.c_str());
    const std::int64_t maxsplit = slots[1].has_value() ? int_arg(*slots[1], name.c_str()) : -1;
    const bool from_right = name == "rsplit";
    std::vector<std::string_view> pieces;
    if (!slots[0].has_value() || slots[0]->kind == Value::None) {
      pieces = charged_split([&](Pieces& out) { split_whitespace(text, maxsplit, from_right, out); });
    } else {
      const std::string& sep = str_arg(*slots[0], name.c_str());
      if (sep.empty()) runtime_fail("empty separator");
      pieces = charged_split([&](Pieces& out) { split_separator(text, sep, maxsplit, from_right, out); });
    }
    std::vector<Value> items;
    items.reserve(pieces.size());
    for (std::string_view piece : pieces) items.push_back(str_value(std::string(piece), markup));
    return list_value(std::move(items), Flavor::List);
  }
  if (name == "startswith" || name == "endswith") {
    Slots slots = bind(args, {"prefix", "start", "end"}, 3, name.c_str());
    const Value& prefix = required(slots, 0, name.c_str());
    const Text view(text);
    std::int64_t start = 0, end = 0;
    adjust_indices(slots, view.length(), &start, &end);
    const bool tuple = prefix.kind == Value::List && prefix.flavor() == Flavor::Tuple;
    // A lone prefix is wrapped so that both forms share the loop. Candidates are type-checked as
    // they are reached: for 'hello', ('h', 1) matches before the 1 is seen, while (1, 'h') fails.
    const std::vector<Value> single = tuple ? std::vector<Value>{} : std::vector<Value>{prefix};
    for (const Value& candidate : tuple ? prefix.list().items : single) {
      const std::string& wanted = str_arg(candidate, name.c_str());
      const auto length = static_cast<std::int64_t>(Text(wanted).length());
      // Also skips when start lies past end, which keeps the casts below from turning a negative
      // index into a huge one.
      if (end - start < length) continue;
      const std::int64_t from = name == "startswith" ? start : end - length;
      if (view.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(from + length)) == wanted) return Value::boolean(true);
    }
    return Value::boolean(false);
  }
  if (name == "replace") {
    // The third argument of bind() is how many leading parameters refuse a keyword: count=1 works
    // on a plain string but is rejected on markup.
    Slots slots = markup ? bind(args, {"old", "new", "count"}, 3, "replace")
                         : bind(args, {"old", "new", "count"}, 2, "replace");
    const std::string& old = str_arg(required(slots, 0, "replace"), "replace");
    const Value& new_value = required(slots, 1, "replace");
    const std::string& replacement = str_arg(new_value, "replace");
    const std::int64_t count = slots[2].has_value() ? int_arg(*slots[2], "replace") : -1;
    // A plain replacement is escaped before replace() runs, so the size charged there is that of
    // the escaped text.
    std::string out = (markup && !new_value.markup()) ? replace(text, old, html_escape(replacement), count)
                                                      : replace(text, old, replacement, count);
    check_size(out.size());
    return str_value(std::move(out), markup);
  }
  if (name == "upper" || name == "lower" || name == "title" || name == "capitalize") {
    bind(args, {}, 0, name.c_str());
    if (name == "upper") return str_value(py_upper(text), markup);
    if (name == "lower") return str_value(py_lower(text), markup);
    if (name == "title") return str_value(py_title(text), markup);
    return str_value(py_capitalize(text), markup);
  }
  if (name == "count" || name == "find" || name == "rfind") {
    Slots slots = bind(args, {"sub", "start", "end"}, 3, name.c_str());
    const std::string& sub = str_arg(required(slots, 0, name.c_str()), name.c_str());
    const Text view(text);
    std::int64_t start = 0, end = 0;
    adjust_indices(slots, view.length(), &start, &end);
    const Text needle(sub);
    const auto sub_length = static_cast<std::int64_t>(needle.length());
    // Covers a start past the end as well, so start <= end holds from here on. In 'abc' an empty
    // `sub` is found from start 3 but not from start 4.
    if (end - start < sub_length) return Value::integer(name == "count" ? 0 : -1);
    const std::string_view window = view.slice(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
    const std::size_t window_offset = view.offset(static_cast<std::size_t>(start));
    // Code-point index of a byte offset of the whole text.
    auto index_of = [&](std::size_t byte) -> std::int64_t {
      if (view.ascii) return static_cast<std::int64_t>(byte);
      // `starts` holds the byte offsets of the code points in ascending order. In 'héllo' the
      // first 'l' is at byte 3, the third offset, so its index is 2.
      return static_cast<std::int64_t>(std::lower_bound(view.starts.begin(), view.starts.end(), byte) - view.starts.begin());
    };
    spend_scan(window.size());
    if (name == "count") {
      // An empty string fits before each code point and at the end, 4 times in 'abc'. The loop
      // below would never advance on it.
      if (sub.empty()) return Value::integer(end - start + 1);
      std::int64_t n = 0;
      for (std::size_t at = window.find(sub); at != std::string_view::npos; at = window.find(sub, at + sub.size())) ++n;
      return Value::integer(n);
    }
    const std::size_t at = name == "find" ? window.find(sub) : window.rfind(sub);
    if (at == std::string_view::npos) return Value::integer(-1);
    return Value::integer(index_of(window_offset + at));
  }
  if (name == "join") {
    Slots slots = bind(args, {"iterable"}, 1, "join");
    const std::vector<Value> items = iterate(required(slots, 0, "join"));
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Value& item = items[i];
      if (item.kind != Value::Str) {
        runtime_fail(std::string("sequence item: expected str instance, ") + type_name(item) + " found");
      }
      if (i > 0) out += text;
      // The separator is the receiver's own text and goes in as it is; only plain items need
      // escaping.
      if (markup && !item.markup()) {
        append_html_escaped(out, *item.text);
      } else {
        out += *item.text;
      }
      // Checked after each item, so a join that grows too large stops early instead of after the
      // last item.
      check_size(out.size());
    }
    return str_value(std::move(out), markup);
  }
  runtime_fail("unsupported string method '" + name + "'");
}

}  // namespace nerrin
