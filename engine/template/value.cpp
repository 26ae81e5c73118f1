/*
 * Implements the value model behind template expressions: building values, looking up variables,
 * and comparing, ordering, searching and iterating with Python-like rules. The constructors and
 * loops report bytes or steps to the render meter, mostly before the work is done, so that a large
 * operation is refused early. py_equal underlies dict lookup, membership and list ordering, so a
 * change to it reaches all of them. Containers are held by shared pointer, so copies of a Value
 * see the same object.
 */
#include "engine/template/value.h"

#include <cmath>

#include "engine/template/render_meter.h"
#include "engine/template/string_helpers.h"
#include "engine/template/text_forms.h"

namespace nerrin {

namespace {

// What iterating a string builds per code point: a Value and its own short string.
constexpr std::size_t kCodePointValueBytes = sizeof(Value) + sizeof(std::string) + 16;

}  // namespace

void runtime_fail(std::string message) { throw RuntimeFailure(std::move(message)); }

// The flag of an undefined value records why it is undefined, and that picks the wording. The type
// word is read only for the attribute and key reasons. A key's text is inserted without quotes, so
// it has to arrive in the form in which it should be shown.
void fail_undefined(const Value& value) {
  const std::string text = value.text ? *value.text : std::string();
  switch (static_cast<UndefinedReason>(value.flag)) {
    case UndefinedReason::Name: runtime_fail("'" + text + "' is undefined");
    case UndefinedReason::Hint: runtime_fail(text);
    case UndefinedReason::Attribute:
      runtime_fail("'" + std::string(value.payload.type_word) + " object' has no attribute '" + text + "'");
    case UndefinedReason::Key:
      runtime_fail("'" + std::string(value.payload.type_word) + " object' has no attribute " + text);
  }
  runtime_fail("undefined value");
}

// Raises the container's depth to at least one more than the child's: a child of depth 3 lifts a
// container of depth 2 to 4. Scalars count as 0. The limit is tested before the assignment, so a
// failure leaves the depth unchanged.
void note_nested(std::uint32_t& depth, const Value& child) {
  std::uint32_t inner = 0;
  if (child.kind == Value::List) inner = child.list().depth;
  if (child.kind == Value::Dict) inner = child.dict().depth;
  if (child.kind == Value::Namespace) inner = child.ns().depth;
  if (inner + 1 <= depth) return;
  if (inner + 1 > kMaxValueDepth) runtime_fail("values nested too deeply");
  depth = inner + 1;
}

// The kind stays at its default, Undefined. The message is only stored here and becomes an error
// if the value later reaches fail_undefined.
Value undefined_hint(std::string message) {
  Value v;
  v.flag = static_cast<std::uint8_t>(UndefinedReason::Hint);
  v.text = std::make_shared<const std::string>(std::move(message));
  return v;
}

// Charges for the text before giving it shared storage. shared_str charges nothing, because it
// reuses text that already exists.
Value str_value(std::string text, bool markup) {
  spend_bytes(text.size());
  return shared_str(std::make_shared<const std::string>(std::move(text)), markup);
}

// The text must not be null, since truthy, py_equal and others read through it without checking.
Value shared_str(SharedText text, bool markup) {
  Value v;
  v.kind = Value::Str;
  v.flag = markup ? 1 : 0;
  v.text = std::move(text);
  return v;
}

Value list_value(std::vector<Value> items, Flavor flavor) {
  spend_bytes(items.size() * sizeof(Value));
  auto object = std::make_shared<ListObject>();
  // Depths are taken while the items are still in the parameter; after the move below there would
  // be nothing to inspect.
  for (const Value& item : items) note_nested(object->depth, item);
  object->items = std::move(items);
  object->flavor = flavor;
  Value v;
  v.kind = Value::List;
  v.object = std::move(object);
  return v;
}

// Keys are taken as given, with no search for duplicates, so the caller must supply distinct ones.
// put_key is the way to add a key that may already be present.
Value dict_value(std::vector<std::pair<Value, Value>> items) {
  spend_bytes(items.size() * sizeof(std::pair<Value, Value>));
  auto object = std::make_shared<DictObject>();
  for (const auto& pair : items) {
    note_nested(object->depth, pair.first);
    note_nested(object->depth, pair.second);
  }
  object->items = std::move(items);
  Value v;
  v.kind = Value::Dict;
  v.object = std::move(object);
  return v;
}

// Looks only in this scope. A variable with the same id in a parent keeps its value and is hidden
// by the new one.
void Scope::set(std::int32_t id, Value value) {
  for (auto& var : vars) {
    if (var.first == id) {
      var.second = std::move(value);
      return;
    }
  }
  vars.emplace_back(id, std::move(value));
}

// Searches from the innermost scope outwards, so the nearest definition wins; null means no scope
// has it. The pointer leads into a vector and can be invalidated when set adds a variable to that
// scope.
const Value* Scope::find(std::int32_t id) const {
  for (const Scope* scope = this; scope != nullptr; scope = scope->parent.get()) {
    for (const auto& var : scope->vars) {
      if (var.first == id) return &var.second;
    }
  }
  return nullptr;
}

Text::Text(std::string_view text) : data(text.data()), size(text.size()) {
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  // In ASCII text a byte offset is also a code point index, so no table is built and starts stays
  // empty.
  if (ascii) return;
  // Charges one entry per byte plus the end marker, which is an upper bound because a code point
  // may take several bytes.
  spend_bytes((size + 1) * sizeof(std::uint64_t));
  starts.reserve(size + 1);
  for (std::size_t at = 0; at < size; ++at) {
    // Bytes of the form 10xxxxxx continue a code point and are skipped. The two bytes of U+00E9
    // give starts {0, 2} once the end is added, so code point i spans starts[i] to starts[i + 1].
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) starts.push_back(at);
  }
  starts.push_back(size);
}

const char* type_name(const Value& value) {
  switch (value.kind) {
    case Value::Undefined: return "Undefined";
    case Value::None: return "NoneType";
    case Value::Bool: return "bool";
    case Value::Int: return "int";
    case Value::Float: return "float";
    case Value::Str: return value.flag ? "Markup" : "str";
    case Value::List:
      switch (value.flavor()) {
        case Flavor::Tuple: return "tuple";
        case Flavor::Range: return "range";
        case Flavor::DictItems: return "dict_items";
        case Flavor::DictKeys: return "dict_keys";
        case Flavor::DictValues: return "dict_values";
        case Flavor::Generator: return "generator";
        default: return "list";
      }
    case Value::Dict: return "dict";
    case Value::Namespace: return "Namespace";
    case Value::Macro: return "Macro";
    case Value::Method: return "builtin_function_or_method";
    case Value::Builtin: return "function";
    case Value::Loop: return "LoopContext";
  }
  return "object";
}

bool truthy(const Value& value) {
  switch (value.kind) {
    case Value::Undefined:
    case Value::None: return false;
    case Value::Bool: return value.payload.boolean;
    case Value::Int: return value.payload.integer != 0;
    // NaN does not equal zero and so counts as true.
    case Value::Float: return !(value.payload.real == 0.0);
    case Value::Str: return !value.text->empty();
    // A generator is true even when it is empty or used up; other list flavours are true when they
    // have elements.
    case Value::List: return value.flavor() == Flavor::Generator || !value.list().items.empty();
    case Value::Dict: return !value.dict().items.empty();
    default: return true;
  }
}

// Returns -1, 0 or 1, or 2 when either side is NaN. Callers must test for 2 before using the sign,
// or NaN would pass as greater.
int compare_numbers(const Value& a, const Value& b) {
  const bool af = a.kind == Value::Float, bf = b.kind == Value::Float;
  if (!af && !bf) {
    const std::int64_t x = a.as_int(), y = b.as_int();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (af && bf) {
    const double x = a.payload.real, y = b.payload.real;
    if (std::isnan(x) || std::isnan(y)) return 2;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // One float against one integer, compared exactly.
  const double f = af ? a.payload.real : b.payload.real;
  // The integer is not converted to double, which would round it above 2^53 and make
  // 9007199254740993 equal to 9007199254740992.0.
  const std::int64_t n = af ? b.as_int() : a.as_int();
  if (std::isnan(f)) return 2;
  int float_vs_int;  // sign of (f - n)
  // Casting a double outside the 64-bit range is undefined behaviour, so those values are settled
  // first. 2^63 itself is already too large, while -2^63 fits, hence >= on one side and < on the
  // other.
  if (f >= 9223372036854775808.0) {
    float_vs_int = 1;
  } else if (f < -9223372036854775808.0) {
    float_vs_int = -1;
  } else {
    const double whole = std::trunc(f);
    const auto truncated = static_cast<std::int64_t>(whole);
    // Whole parts decide unless they are equal. For 3.5 against 3 both are 3, and the fraction 0.5
    // makes the float larger; for -3.5 against -3 the fraction is -0.5 and makes it smaller.
    if (truncated != n) {
      float_vs_int = truncated > n ? 1 : -1;
    } else {
      const double fraction = f - whole;
      float_vs_int = fraction > 0 ? 1 : fraction < 0 ? -1 : 0;
    }
  }
  // The sign was worked out as float against integer, so it is turned round when the integer is
  // the left operand.
  return af ? float_vs_int : -float_vs_int;
}

namespace {

// Checks only that each left element occurs on the right. That amounts to set equality because the
// caller has compared the sizes and the elements of these dict views are distinct.
bool same_elements_as_set(const std::vector<Value>& left, const std::vector<Value>& right) {
  for (const Value& item : left) {
    bool found = false;
    for (const Value& other : right) {
      if (py_equal(item, other)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

bool py_equal(const Value& a, const Value& b) {
  // Numbers are compared before the kinds are, so 1, 1.0 and true are all equal. Past this point
  // different kinds are never equal.
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Undefined:
    case Value::None: return true;
    case Value::Str:
      // Shared text is equal at once, and texts of different sizes cannot share a pointer, so the
      // pointer comparison gives the right answer for both cases. Only a real byte comparison is
      // charged.
      if (a.text == b.text || a.text->size() != b.text->size()) return a.text == b.text;
      spend_scan(a.text->size());
      return *a.text == *b.text;
    case Value::List: {
      // Identity comes first, so a list equals itself even if it holds NaN, and a generator or
      // dict_values view can equal only itself.
      if (a.object == b.object) return true;
      const ListObject& x = a.list();
      const ListObject& y = b.list();
      if (x.flavor != y.flavor || x.flavor == Flavor::DictValues || x.flavor == Flavor::Generator) return false;
      if (x.items.size() != y.items.size()) return false;
      spend_steps(x.items.size());
      if (x.flavor == Flavor::DictItems || x.flavor == Flavor::DictKeys) return same_elements_as_set(x.items, y.items);
      for (std::size_t i = 0; i < x.items.size(); ++i) {
        if (!py_equal(x.items[i], y.items[i])) return false;
      }
      return true;
    }
    case Value::Dict: {
      const DictObject& x = a.dict();
      const DictObject& y = b.dict();
      if (x.items.size() != y.items.size()) return false;
      // Order does not matter: with equal sizes, finding each key of one dict in the other with an
      // equal value is enough. find_key charges for its own scan.
      for (const auto& pair : x.items) {
        const std::ptrdiff_t at = find_key(y, pair.first);
        if (at < 0 || !py_equal(pair.second, y.items[static_cast<std::size_t>(at)].second)) return false;
      }
      return true;
    }
    case Value::Builtin: return a.payload.integer == b.payload.integer;
    default: return a.object == b.object;
  }
}

namespace {

bool apply_order(CmpOp op, int c) {
  switch (op) {
    case CmpOp::Lt: return c < 0;
    case CmpOp::Le: return c <= 0;
    case CmpOp::Gt: return c > 0;
    default: return c >= 0;
  }
}

const char* order_symbol(CmpOp op) {
  switch (op) {
    case CmpOp::Lt: return "<";
    case CmpOp::Le: return "<=";
    case CmpOp::Gt: return ">";
    default: return ">=";
  }
}

}  // namespace

bool py_order(CmpOp op, const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    const int c = compare_numbers(a, b);
    // Every ordering that involves NaN is false, including <= and >=.
    return c != 2 && apply_order(op, c);
  }
  if (a.kind == Value::Str && b.kind == Value::Str) {
    const int c = a.text->compare(*b.text);  // char_traits<char> compares as unsigned
    return apply_order(op, c < 0 ? -1 : c > 0 ? 1 : 0);
  }
  if (a.kind == Value::List && b.kind == Value::List && a.flavor() == b.flavor() &&
      (a.flavor() == Flavor::List || a.flavor() == Flavor::Tuple)) {
    const auto& x = a.list().items;
    const auto& y = b.list().items;
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
      // The first unequal pair decides, so [1, 5] < [2, 0] holds because 1 < 2. If that pair
      // cannot be ordered, its error is raised. With no such pair the shorter list is the smaller.
      if (!py_equal(x[i], y[i])) return py_order(op, x[i], y[i]);
    }
    return apply_order(op, x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0);
  }
  // An undefined operand is reported with its own reason, the left one first, before the general
  // message about unsupported types.
  if (a.kind == Value::Undefined) fail_undefined(a);
  if (b.kind == Value::Undefined) fail_undefined(b);
  runtime_fail(std::string("'") + order_symbol(op) + "' not supported between instances of '" + type_name(a) +
               "' and '" + type_name(b) + "'");
}

// A tuple is hashable only if its elements are, checked recursively. Lists, dicts and dict views
// are not; kinds outside these groups always are.
bool hashable(const Value& value) {
  if (value.kind == Value::Dict) return false;
  if (value.kind != Value::List) return true;
  switch (value.flavor()) {
    case Flavor::Tuple:
      for (const Value& item : value.list().items) {
        if (!hashable(item)) return false;
      }
      return true;
    case Flavor::Range:
    case Flavor::Generator: return true;
    default: return false;
  }
}

namespace {

void require_hashable(const Value& item) {
  if (!hashable(item)) runtime_fail(std::string("unhashable type: '") + type_name(item) + "'");
}

}  // namespace

// Scans linearly and returns the index, or -1 when the key is absent. The whole size is charged up
// front, even if the first entry matches. Keys match by py_equal, so 1, 1.0 and true find the same
// entry.
std::ptrdiff_t find_key(const DictObject& dict, const Value& key) {
  spend_steps(dict.items.size());
  for (std::size_t i = 0; i < dict.items.size(); ++i) {
    if (py_equal(dict.items[i].first, key)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// An existing key keeps its place and its first spelling, and only the value is replaced: storing
// under 1.0 where 1 exists leaves the key as 1. Depth limits are checked before the items change.
void put_key(DictObject& dict, Value key, Value value) {
  note_nested(dict.depth, key);
  note_nested(dict.depth, value);
  const std::ptrdiff_t at = find_key(dict, key);
  if (at >= 0) {
    dict.items[static_cast<std::size_t>(at)].second = std::move(value);
  } else {
    spend_bytes(sizeof(std::pair<Value, Value>));
    dict.items.emplace_back(std::move(key), std::move(value));
  }
}

bool contains(const Value& container, const Value& item) {
  switch (container.kind) {
    case Value::Str:
      if (item.kind != Value::Str) {
        runtime_fail(std::string("'in <string>' requires string as left operand, not ") + type_name(item));
      }
      spend_scan(container.text->size());
      // An empty string is found in every string, because find returns position 0 for it.
      return container.text->find(*item.text) != std::string::npos;
    case Value::List: {
      ListObject& list = container.list();
      // The key and item views behave like sets and refuse unhashable operands, while a plain list
      // can be searched for a list.
      if (list.flavor == Flavor::DictItems || list.flavor == Flavor::DictKeys) require_hashable(item);
      if (list.flavor == Flavor::Generator) {
        // Searching uses the generator up. With items 1, 2, 3, looking for 2 leaves the cursor at
        // the third item, so a later search for 1 runs to the end and fails.
        while (list.cursor < list.items.size()) {
          const Value& candidate = list.items[list.cursor++];
          if (py_equal(candidate, item)) return true;
        }
        return false;
      }
      for (const Value& candidate : list.items) {
        if (py_equal(candidate, item)) return true;
      }
      return false;
    }
    case Value::Dict:
      require_hashable(item);
      return find_key(container.dict(), item) >= 0;
    case Value::Undefined: return false;
    default:
      runtime_fail(std::string("argument of type '") + type_name(container) + "' is not iterable");
  }
}

// Returns a separate vector, so adding to or removing from the container during a loop does not
// disturb the iteration. Dicts yield their keys in stored order.
std::vector<Value> iterate(const Value& value) {
  switch (value.kind) {
    case Value::Undefined: return {};
    case Value::Str:
      // Each code point becomes a Value holding its own string.
      spend_bytes(value.text->size() * kCodePointValueBytes);
      return code_points(*value.text);
    case Value::List: {
      ListObject& list = value.list();
      // For a generator only the items past the cursor are charged, since only those are copied.
      spend_bytes((list.items.size() - (list.flavor == Flavor::Generator ? list.cursor : 0)) * sizeof(Value));
      if (list.flavor != Flavor::Generator) return list.items;
      std::vector<Value> rest(list.items.begin() + static_cast<std::ptrdiff_t>(list.cursor), list.items.end());
      // Moves the cursor to the end once the rest is copied, so a second iteration of the same
      // generator yields nothing.
      list.cursor = list.items.size();
      return rest;
    }
    case Value::Dict: {
      std::vector<Value> keys;
      spend_bytes(value.dict().items.size() * sizeof(Value));
      keys.reserve(value.dict().items.size());
      for (const auto& pair : value.dict().items) keys.push_back(pair.first);
      return keys;
    }
    default: runtime_fail(std::string("'") + type_name(value) + "' object is not iterable");
  }
}

}  // namespace nerrin
