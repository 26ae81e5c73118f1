/*
 * Carries out the template filters that work on sequences. sequence_filter picks a case by id, and
 * the map, select and reject families go on to filter_map and filter_select. Elements come from
 * iterate, and attribute_of follows a dotted path into an element wherever a filter takes an
 * attribute. map, select, reject, items and unique hand back generators, list and sort hand back
 * plain lists, and reverse chooses by its input. Loops that run tests, filters or comparisons
 * report their work through step or charge.
 */
#include "engine/template/renderer.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/template/string_helpers.h"

namespace nerrin {
namespace {

Value generator(std::vector<Value> items) { return list_value(std::move(items), Flavor::Generator); }

bool all_digits(const std::string& part) {
  // An empty part is not a number, so "a..b" gives the keys "a", "" and "b".
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The keys an attribute argument stands for, applied one after the other.
std::vector<Value> attribute_path(const Value& attribute) {
  std::vector<Value> path;
  if (attribute.kind == Value::None) return path;
  if (attribute.kind != Value::Str) {
    path.push_back(attribute);
    return path;
  }
  const std::string& text = *attribute.text;
  std::size_t start = 0;
  // Splits at each dot: "a.0.b" gives the string "a", the integer 0 and the string "b". Text
  // without a dot yields one key.
  for (;;) {
    const std::size_t dot = text.find('.', start);
    std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    for (unsigned char c : part) {
      if (c >= 0x80) runtime_fail("non-ASCII attribute paths are not supported");
    }
    // Digits alone make an integer index; "-1" has a sign and stays a string key. A number too
    // large for 64 bits fails inside py_parse_int.
    if (all_digits(part)) {
      std::int64_t index = 0;
      if (!py_parse_int(part, 10, &index)) runtime_fail("invalid attribute path");
      path.push_back(Value::integer(index));
    } else {
      path.push_back(str_value(std::move(part)));
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return path;
}

// Folds only strings, so other kinds compare as they are. py_lower fails on non-ASCII letters that
// have a case, and a sort or unique that folds such text fails with it.
Value ignore_case(const Value& value) {
  if (value.kind != Value::Str) return value;
  return str_value(py_lower(*value.text));
}

}  // namespace

// Feeds the result of each key to the next getitem. An attribute of None gives an empty path and
// returns the item unchanged, which lets sort and unique call this without an attribute.
Value Renderer::attribute_of(Value item, const Value& attribute, const std::optional<Value>& fallback) {
  for (const Value& key : attribute_path(attribute)) {
    item = getitem(item, key);
    // The fallback steps in at each key, not just at the end: for "a.b" with "a" missing, "b" is
    // then looked up on the fallback.
    if (fallback.has_value() && item.kind == Value::Undefined) item = *fallback;
  }
  return item;
}

// Without positional arguments this extracts an attribute from each element; otherwise the first
// one names a filter to run on each. A falsy subject returns before the arguments are looked at,
// so wrong arguments go unreported there.
Value Renderer::filter_map(const Value& subject, Args args) {
  if (!truthy(subject)) return generator({});
  std::vector<Value> results;
  if (args.positional.empty()) {
    std::optional<Value> attribute;
    std::optional<Value> fallback;
    std::vector<std::pair<std::int32_t, Value>> rest;
    for (auto& keyword : args.keywords) {
      const std::string& name = name_of(keyword.first);
      // Takes the first keyword of each name; a repeat lands in rest and is reported as
      // unexpected.
      if (name == "attribute" && !attribute) {
        attribute = std::move(keyword.second);
      } else if (name == "default" && !fallback) {
        fallback = std::move(keyword.second);
      } else {
        rest.push_back(std::move(keyword));
      }
    }
    if (!attribute) runtime_fail("map requires a filter argument");
    // A default of None counts as no default at all.
    if (fallback && fallback->kind == Value::None) fallback.reset();
    if (!rest.empty()) runtime_fail("Unexpected keyword argument '" + name_of(rest.front().first) + "'");
    for (Value& element : iterate(subject)) {
      step();
      results.push_back(attribute_of(std::move(element), *attribute, fallback));
    }
    return generator(std::move(results));
  }
  const std::string& name = str_arg(args.positional[0], "map");
  FilterId id;
  if (!filter_named(name, &id)) runtime_fail("No filter named '" + name + "'.");
  Args rest;
  rest.positional.assign(args.positional.begin() + 1, args.positional.end());
  rest.keywords = args.keywords;
  for (Value& element : iterate(subject)) {
    step();
    results.push_back(filter(id, std::move(element), rest));
  }
  return generator(std::move(results));
}

// With by_attribute the test looks at an attribute instead of the element, and keep_when is the
// test result that keeps an element. For [0, 1, 2] and no named test, true keeps 1 and 2, false
// keeps 0.
Value Renderer::filter_select(const Value& subject, Args args, bool by_attribute, bool keep_when) {
  if (!truthy(subject)) return generator({});
  std::size_t next = 0;
  Value attribute;
  if (by_attribute) {
    if (args.positional.empty()) runtime_fail("Missing parameter for attribute name");
    attribute = args.positional[next++];
  }
  bool has_test = false;
  TestId id = TestId::Defined;
  Args test_args;
  if (next < args.positional.size()) {
    const std::string& name = str_arg(args.positional[next], "select");
    if (!test_named(name, &id)) runtime_fail("No test named '" + name + "'.");
    has_test = true;
    test_args.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(next) + 1, args.positional.end());
    test_args.keywords = std::move(args.keywords);
  }
  std::vector<Value> kept;
  for (Value& element : iterate(subject)) {
    step();
    // attribute_of gets a copy, since the element itself, not the tested attribute, is moved into
    // the result below.
    const Value tested = by_attribute ? attribute_of(element, attribute, std::nullopt) : element;
    const bool result = has_test ? test(id, tested, test_args) : truthy(tested);
    if (result == keep_when) kept.push_back(std::move(element));
  }
  return generator(std::move(kept));
}

Value Renderer::sequence_filter(FilterId id, Value value, Args& args) {
  switch (id) {
    case FilterId::First: {
      bind(args, {}, 0, "first");
      // A generator gives up the one item at its cursor and moves the cursor on, so later items
      // stay unread. A cursor at the end means it is used up.
      if (value.kind == Value::List && value.flavor() == Flavor::Generator) {
        ListObject& list = value.list();
        if (list.cursor < list.items.size()) return list.items[list.cursor++];
        return undefined_hint("No first item, sequence was empty.");
      }
      std::vector<Value> items = iterate(value);
      if (items.empty()) return undefined_hint("No first item, sequence was empty.");
      return std::move(items.front());
    }
    case FilterId::Last: {
      bind(args, {}, 0, "last");
      if (value.kind == Value::List && value.flavor() == Flavor::Generator) {
        runtime_fail("'generator' object is not reversible");
      }
      if (value.kind != Value::Undefined && value.kind != Value::Str && value.kind != Value::List &&
          value.kind != Value::Dict) {
        runtime_fail(std::string("'") + type_name(value) + "' object is not reversible");
      }
      std::vector<Value> items = iterate(value);
      if (items.empty()) return undefined_hint("No last item, sequence was empty.");
      return std::move(items.back());
    }
    case FilterId::Length: {
      bind(args, {}, 0, "length");
      switch (value.kind) {
        case Value::Undefined: return Value::integer(0);
        case Value::Str: {
          std::int64_t count = 0;
          // Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx:
          // "é" is C3 A9 and adds 1, not 2.
          for (unsigned char c : *value.text) count += (c & 0xC0) != 0x80 ? 1 : 0;
          return Value::integer(count);
        }
        case Value::List:
          // A generator has no length: it leaves the switch and meets the failure below.
          if (value.flavor() != Flavor::Generator) {
            return Value::integer(static_cast<std::int64_t>(value.list().items.size()));
          }
          break;
        case Value::Dict: return Value::integer(static_cast<std::int64_t>(value.dict().items.size()));
        default: break;
      }
      runtime_fail(std::string("object of type '") + type_name(value) + "' has no len()");
    }
    case FilterId::List: {
      bind(args, {}, 0, "list");
      return list_value(iterate(value), Flavor::List);
    }
    case FilterId::Items: {
      bind(args, {}, 0, "items");
      if (value.kind == Value::Undefined) return generator({});
      if (value.kind != Value::Dict) runtime_fail("Can only get item pairs from a mapping.");
      std::vector<Value> pairs;
      pairs.reserve(value.dict().items.size());
      for (const auto& pair : value.dict().items) pairs.push_back(list_value({pair.first, pair.second}, Flavor::Tuple));
      return generator(std::move(pairs));
    }
    case FilterId::Join: {
      Slots slots = bind(args, {"d", "attribute"}, 0, "join");
      const std::string separator = slots[0].has_value() ? to_str(*slots[0]) : std::string();
      std::string out;
      // A flag rather than a check for empty output, because the first element may render as
      // nothing: "" and "a" joined with "," give ",a".
      bool first = true;
      for (Value& element : iterate(value)) {
        if (!first) out += separator;
        first = false;
        step();
        if (slots[1].has_value()) {
          append_str(out, attribute_of(std::move(element), *slots[1], std::nullopt));
        } else {
          append_str(out, element);
        }
        check_size(out.size());
      }
      return str_value(std::move(out));
    }
    case FilterId::Map: return filter_map(value, std::move(args));
    case FilterId::Select: return filter_select(value, std::move(args), false, true);
    case FilterId::Reject: return filter_select(value, std::move(args), false, false);
    case FilterId::SelectAttr: return filter_select(value, std::move(args), true, true);
    case FilterId::RejectAttr: return filter_select(value, std::move(args), true, false);
    case FilterId::Reverse: {
      bind(args, {}, 0, "reverse");
      if (value.kind == Value::Str) {
        const Text text(*value.text);
        std::string out;
        out.reserve(value.text->size());
        for (std::size_t i = text.length(); i > 0; --i) out += text.slice(i - 1, i);
        return str_value(std::move(out), value.markup());
      }
      // A generator is reversed into a plain list, while the other kinds below give a generator.
      if (value.kind == Value::List && value.flavor() == Flavor::Generator) {
        std::vector<Value> items = iterate(value);
        std::reverse(items.begin(), items.end());
        return list_value(std::move(items), Flavor::List);
      }
      if (value.kind == Value::Undefined || value.kind == Value::Dict || value.kind == Value::List) {
        std::vector<Value> items = iterate(value);
        std::reverse(items.begin(), items.end());
        return generator(std::move(items));
      }
      runtime_fail("argument must be iterable");
    }
    case FilterId::Sort: {
      Slots slots = bind(args, {"reverse", "case_sensitive", "attribute"}, 0, "sort");
      const bool reverse = flag(slots, 0);
      const bool case_sensitive = flag(slots, 1);
      std::vector<Value> paths;
      if (!slots[2].has_value()) {
        paths.push_back(Value::none());
      } else if (slots[2]->kind == Value::Str) {
        const std::string& text = *slots[2]->text;
        std::size_t start = 0;
        // "a,b" gives the paths "a" and "b". Spaces are kept, so "a, b" has " b" as its second
        // path.
        for (;;) {
          const std::size_t comma = text.find(',', start);
          paths.push_back(str_value(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      } else {
        paths.push_back(*slots[2]);
      }
      std::vector<Value> items = iterate(value);
      // Charges for about n log n comparisons before the keys are built: 7 items cost 7 * (1 + 3)
      // = 28. The 1 added inside log2 keeps empty input away from log2(0).
      charge(items.size() * (1 + static_cast<std::uint64_t>(std::log2(items.size() + 1))));
      std::vector<Value> keys;
      keys.reserve(items.size());
      // Keys are worked out once for each element, not in the comparator. A key is a list with one
      // part per path, in path order.
      for (const Value& element : items) {
        std::vector<Value> key;
        key.reserve(paths.size());
        for (const Value& path : paths) {
          Value part = attribute_of(element, path, std::nullopt);
          key.push_back(case_sensitive ? std::move(part) : ignore_case(part));
        }
        keys.push_back(list_value(std::move(key), Flavor::List));
      }
      // Sorts positions rather than items, so that keys[i] keeps belonging to items[i] throughout.
      std::vector<std::size_t> order(items.size());
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Swapping the operands reverses the order but leaves equal keys in input order: 1a, 1b, 0
        // stays as it is, where reversing an ascending result would give 1b, 1a, 0.
        return reverse ? py_order(CmpOp::Lt, keys[b], keys[a]) : py_order(CmpOp::Lt, keys[a], keys[b]);
      });
      std::vector<Value> sorted;
      sorted.reserve(items.size());
      for (std::size_t i : order) sorted.push_back(std::move(items[i]));
      return list_value(std::move(sorted), Flavor::List);
    }
    // Keeps the first element for each key, in input order. Unless case_sensitive is set, "a",
    // "A", "b" gives "a", "b".
    case FilterId::Unique: {
      Slots slots = bind(args, {"case_sensitive", "attribute"}, 0, "unique");
      const bool case_sensitive = flag(slots, 0);
      const Value attribute = slots[1].has_value() ? *slots[1] : Value::none();
      std::vector<Value> seen;
      std::vector<Value> kept;
      for (Value& element : iterate(value)) {
        Value key = attribute_of(element, attribute, std::nullopt);
        if (!case_sensitive) key = ignore_case(key);
        // Comes before the search, so an unhashable key fails even on the first element, although
        // keys are compared with py_equal.
        if (!hashable(key)) runtime_fail(std::string("unhashable type: '") + type_name(key) + "'");
        bool duplicate = false;
        // Pays for the linear scan before it runs; n distinct keys cost 1 + 2 + ... + n in total.
        charge(seen.size() + 1);
        for (const Value& other : seen) {
          if (py_equal(other, key)) {
            duplicate = true;
            break;
          }
        }
        if (duplicate) continue;
        seen.push_back(std::move(key));
        kept.push_back(std::move(element));
      }
      return generator(std::move(kept));
    }
    default: runtime_fail("unknown filter");
  }
}

}  // namespace nerrin
