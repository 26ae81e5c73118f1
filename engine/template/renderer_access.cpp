/*
 * Resolves attribute and subscript access on template values. Subscripts try positions and dict
 * keys first, and string keys still unresolved then go through the attribute rules, which depend
 * on the kind of the value. Besides a plain value, a lookup can give a bound method to be called
 * later, an undefined value that records what was missing, or a render failure for names that are
 * recognised but not supported. A missing name therefore does not stop the render here; the error
 * comes when the undefined value is used where a real one is needed.
 */
#include "engine/template/renderer.h"

#include <string_view>

#include "engine/template/text_forms.h"

namespace nerrin {
namespace {

// These names win over the entries of a dict in attribute syntax, so {'keys': 1}.keys is the
// method, while {'keys': 1}['keys'] is 1.
constexpr std::string_view kDictAttributes[] = {"clear", "copy", "fromkeys", "get", "items", "keys",
                                           "pop", "popitem", "setdefault", "update", "values"};
constexpr std::string_view kStrAttributes[] = {
    "capitalize", "casefold", "center", "count", "encode", "endswith", "expandtabs", "find", "format",
    "format_map", "index", "isalnum", "isalpha", "isascii", "isdecimal", "isdigit", "isidentifier",
    "islower", "isnumeric", "isprintable", "isspace", "istitle", "isupper", "join", "ljust", "lower",
    "lstrip", "maketrans", "partition", "removeprefix", "removesuffix", "replace", "rfind", "rindex",
    "rjust", "rpartition", "rsplit", "rstrip", "split", "splitlines", "startswith", "strip", "swapcase",
    "title", "translate", "upper", "zfill"};
constexpr std::string_view kListAttributes[] = {"append", "clear", "copy", "count", "extend", "index",
                                           "insert", "pop", "remove", "reverse", "sort"};
// Names listed here fail the render instead of reading as undefined. Bool, Int and Float share the
// table.
constexpr std::string_view kNumberAttributes[] = {"as_integer_ratio", "bit_count", "bit_length", "conjugate",
                                             "denominator", "from_bytes", "fromhex", "hex", "imag",
                                             "is_integer", "numerator", "real", "to_bytes"};
// The mutator tables are consulted after the full table of the same kind has matched, so a mutator
// must stand in both tables to be reported as unsafe.
constexpr std::string_view kListMutators[] = {"append", "clear", "extend", "insert", "pop", "remove", "reverse", "sort"};
constexpr std::string_view kDictMutators[] = {"clear", "pop", "popitem", "setdefault", "update"};
constexpr std::string_view kMacroAttributes[] = {"name", "arguments", "catch_kwargs", "catch_varargs", "caller"};
constexpr std::string_view kGeneratorAttributes[] = {"send", "throw", "close"};

// Leaves the kind at its default and records the owner's type name and the missing name, from
// which a later error message can be built.
Value missing_attribute(const Value& value, const SharedText& name) {
  Value v;
  v.flag = static_cast<std::uint8_t>(UndefinedReason::Attribute);
  v.payload.type_word = type_name(value);
  v.text = name;
  return v;
}

// The minimum of five characters keeps "____" from matching, while "__a__" matches. It also stops
// the prefix and suffix from overlapping.
bool is_dunder(const std::string& name) {
  return name.size() >= 5 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") == 0;
}

// The found flag is separate from the result because an undefined value can be a proper answer:
// previtem on the first item returns a hint and still counts as found.
Value loop_attribute(const Value& value, const std::string& name, bool* found) {
  const LoopObject& loop = value.loop();
  // With three items at index 0 this gives index 1, revindex 3 and revindex0 2. Signed copies keep
  // the subtractions from wrapping.
  const auto n = static_cast<std::int64_t>(loop.items.size());
  const auto i = static_cast<std::int64_t>(loop.index);
  *found = true;
  if (name == "index") return Value::integer(i + 1);
  if (name == "index0") return Value::integer(i);
  if (name == "revindex") return Value::integer(n - i);
  if (name == "revindex0") return Value::integer(n - i - 1);
  if (name == "first") return Value::boolean(i == 0);
  if (name == "last") return Value::boolean(i + 1 == n);
  if (name == "length") return Value::integer(n);
  if (name == "depth") return Value::integer(1);
  if (name == "depth0") return Value::integer(0);
  if (name == "previtem") {
    return i > 0 ? loop.items[static_cast<std::size_t>(i - 1)] : undefined_hint("there is no previous item");
  }
  if (name == "nextitem") {
    return i + 1 < n ? loop.items[static_cast<std::size_t>(i + 1)] : undefined_hint("there is no next item");
  }
  *found = false;
  return {};
}

}  // namespace

// Returns an undefined value and does not fail, so printing messages.append gives empty text,
// while messages.append + 1 reports this message.
Value Renderer::unsafe(const Value& value, const std::string& name) {
  return undefined_hint("access to attribute '" + name + "' of '" + type_name(value) + "' object is unsafe.");
}

// The receiver is stored in the method object, so the method can still be called after the
// expression that produced it has been evaluated.
Value Renderer::method_value(const Value& value, const std::string& name) {
  auto method = std::make_shared<MethodObject>();
  method->self = value;
  method->name = name;
  Value v;
  v.kind = Value::Method;
  v.object = std::move(method);
  return v;
}

// Stores the key in its repr form, unlike missing_attribute, which stores the bare name. That is
// why a message shows 5 without quotes and 'b' with them.
Value Renderer::missing_key(const Value& container, const Value& key) {
  Value v;
  v.flag = static_cast<std::uint8_t>(UndefinedReason::Key);
  v.payload.type_word = type_name(container);
  std::string repr;
  append_repr(repr, key);
  v.text = std::make_shared<const std::string>(std::move(repr));
  return v;
}

Value Renderer::getattr(const Value& value, const SharedText& name_text) {
  const std::string& name = *name_text;
  // Tested before the dispatch, so no kind can answer such a name, not even a dict with an entry
  // of that name. A subscript on that dict still finds the entry, because getitem searches the
  // keys first.
  if (value.kind != Value::Undefined && is_dunder(name)) return missing_attribute(value, name_text);
  switch (value.kind) {
    // There is no break here: fail_undefined must not return, or control would run into the number
    // case.
    case Value::Undefined: fail_undefined(value);
    case Value::Bool:
    case Value::Int:
    case Value::Float:
      if (one_of(name, kNumberAttributes)) runtime_fail("attribute '" + name + "' of a number is not supported");
      return missing_attribute(value, name_text);
    case Value::Str:
      if (one_of(name, kStrAttributes)) return method_value(value, name);
      return missing_attribute(value, name_text);
    case Value::List: {
      const ListObject& list = value.list();
      switch (list.flavor) {
        case Flavor::List:
          if (one_of(name, kListAttributes)) {
            if (one_of(name, kListMutators)) return unsafe(value, name);
            return method_value(value, name);
          }
          return missing_attribute(value, name_text);
        case Flavor::Tuple:
        case Flavor::Range:
          // The bounds are the arguments as given, so range(1, 10, 2).stop is 10 although the last
          // element is 9.
          if (list.flavor == Flavor::Range) {
            if (name == "start") return Value::integer(list.start);
            if (name == "stop") return Value::integer(list.stop);
            if (name == "step") return Value::integer(list.step);
          }
          if (name == "count" || name == "index") return method_value(value, name);
          return missing_attribute(value, name_text);
        case Flavor::Generator:
          // The prefix test also holds for names shorter than three characters: compare then sees
          // a shorter string and reports a difference.
          if (one_of(name, kGeneratorAttributes) || name.compare(0, 3, "gi_") == 0) {
            runtime_fail("attribute '" + name + "' of a generator is not supported");
          }
          return missing_attribute(value, name_text);
        // The remaining flavors are treated as dict views.
        default:
          if (name == "mapping" || name == "isdisjoint") {
            runtime_fail("attribute '" + name + "' of a dict view is not supported");
          }
          return missing_attribute(value, name_text);
      }
    }
    case Value::Dict:
      if (one_of(name, kDictAttributes)) {
        if (one_of(name, kDictMutators)) return unsafe(value, name);
        return method_value(value, name);
      }
      // Reached when the name is not a dict method. Keys of other kinds are skipped, so an integer
      // key cannot be read with a dot.
      for (const auto& pair : value.dict().items) {
        if (pair.first.kind == Value::Str && *pair.first.text == name) return pair.second;
      }
      return missing_attribute(value, name_text);
    case Value::Namespace:
      // Namespaces have no method table, so an attribute called keys is returned as stored.
      for (const auto& attribute : value.ns().attributes) {
        if (attribute.first == name) return attribute.second;
      }
      return missing_attribute(value, name_text);
    case Value::Macro:
      if (one_of(name, kMacroAttributes)) runtime_fail("attribute '" + name + "' of a macro is not supported");
      return missing_attribute(value, name_text);
    case Value::Loop: {
      // These two take arguments, so they become bound methods; the other loop attributes are
      // computed at once.
      if (name == "cycle" || name == "changed") return method_value(value, name);
      bool found = false;
      Value attribute = loop_attribute(value, name, &found);
      if (found) return attribute;
      return missing_attribute(value, name_text);
    }
    default: return missing_attribute(value, name_text);
  }
}

// The order is positions, then dict keys, then attributes. A string key on a list or a string thus
// ends in getattr, and 'abc'['upper'] gives the method.
Value Renderer::getitem(const Value& container, const Value& key) {
  if (container.kind == Value::Undefined) fail_undefined(container);
  // Booleans count as integers here, so [1, 2][true] is 2. A dict skips this branch and looks the
  // integer up as a key.
  if (key.is_integer() && (container.kind == Value::Str ||
                           (container.kind == Value::List && (container.flavor() == Flavor::List ||
                                                              container.flavor() == Flavor::Tuple ||
                                                              container.flavor() == Flavor::Range)))) {
    std::int64_t index = key.as_int();
    if (container.kind == Value::Str) {
      // Positions count characters, not bytes: index 1 of a string starting "h\xC3\xA9" returns
      // both bytes of the second character. For 'abc', -1 becomes 2, and -4 becomes -1 and is
      // reported as missing.
      const Text text(*container.text);
      const auto count = static_cast<std::int64_t>(text.length());
      if (index < 0) index += count;
      if (index < 0 || index >= count) return missing_key(container, key);
      const auto at = static_cast<std::size_t>(index);
      // The markup flag is carried over, so one character of a markup string is still markup.
      return str_value(std::string(text.slice(at, at + 1)), container.markup());
    }
    const auto& items = container.list().items;
    const auto count = static_cast<std::int64_t>(items.size());
    if (index < 0) index += count;
    if (index < 0 || index >= count) return missing_key(container, key);
    return items[static_cast<std::size_t>(index)];
  }
  // An unhashable key such as [1] skips the search and ends as a missing key, not as an error.
  if (container.kind == Value::Dict && hashable(key)) {
    const std::ptrdiff_t at = find_key(container.dict(), key);
    if (at >= 0) return container.dict().items[static_cast<std::size_t>(at)].second;
  }
  if (key.kind == Value::Str) return getattr(container, key.text);
  return missing_key(container, key);
}

}  // namespace nerrin
