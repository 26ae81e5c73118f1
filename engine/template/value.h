#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/template/operators.h"

namespace nerrin {

struct MacroDef;
using SharedText = std::shared_ptr<const std::string>;

// Base of every heap object a template value can share.
class Object {
 public:
  virtual ~Object() = default;
};

enum class Flavor : std::uint8_t {
  List = 0, Tuple = 1, Range = 2, DictItems = 3, DictKeys = 4, DictValues = 5, Generator = 6,
};

enum class UndefinedReason : std::uint8_t { Name = 0, Hint = 1, Attribute = 2, Key = 3 };

struct ListObject;
struct DictObject;
struct NamespaceObject;
struct MacroObject;
struct MethodObject;
struct LoopObject;

// One template value: a small tagged record; texts and heap objects are shared.
struct Value {
  enum Kind : std::uint8_t {
    Undefined = 0, None = 1, Bool = 2, Int = 3, Float = 4, Str = 5, List = 6, Dict = 7,
    Namespace = 8, Macro = 9, Method = 10, Builtin = 11, Loop = 12,
  };

  Kind kind = Undefined;
  std::uint8_t flag = 0;
  union Payload {
    bool boolean;
    std::int64_t integer;
    double real;
    const char* type_word;
  } payload{.integer = 0};
  SharedText text;
  std::shared_ptr<Object> object;

  static Value none() { Value v; v.kind = None; return v; }
  static Value boolean(bool b) { Value v; v.kind = Bool; v.payload.boolean = b; return v; }
  static Value integer(std::int64_t i) { Value v; v.kind = Int; v.payload.integer = i; return v; }
  static Value real(double d) { Value v; v.kind = Float; v.payload.real = d; return v; }
  static Value builtin(std::int64_t index) { Value v; v.kind = Builtin; v.payload.integer = index; return v; }

  bool is_number() const { return kind == Bool || kind == Int || kind == Float; }
  bool is_integer() const { return kind == Bool || kind == Int; }
  // The integer of a Bool or Int.
  std::int64_t as_int() const { return kind == Bool ? (payload.boolean ? 1 : 0) : payload.integer; }
  bool markup() const { return kind == Str && flag != 0; }
  const std::string& str() const { return *text; }

  ListObject& list() const;
  DictObject& dict() const;
  NamespaceObject& ns() const;
  MacroObject& macro() const;
  MethodObject& method() const;
  LoopObject& loop() const;
  Flavor flavor() const;
};

// Lists, dicts and namespaces record how deeply they nest (1 = holds no
// container), so that a template cannot build a structure deep enough to
// overflow the stack when it is printed, compared or released.
inline constexpr std::uint32_t kMaxValueDepth = 512;

struct ListObject final : Object {
  std::uint32_t depth = 1;
  std::vector<Value> items;
  Flavor flavor = Flavor::List;
  std::uint64_t cursor = 0;
  std::int64_t start = 0, stop = 0, step = 1;
};

struct DictObject final : Object {
  std::uint32_t depth = 1;
  std::vector<std::pair<Value, Value>> items;
};

struct NamespaceObject final : Object {
  std::uint32_t depth = 1;
  std::vector<std::pair<std::string, Value>> attributes;
};

struct Scope;

struct MacroObject final : Object {
  const MacroDef* def = nullptr;
  std::weak_ptr<Scope> scope;
};

struct MethodObject final : Object {
  Value self;
  std::string name;
};

struct LoopObject final : Object {
  std::vector<Value> items;
  std::uint64_t index = 0;
};

inline ListObject& Value::list() const { return static_cast<ListObject&>(*object); }
inline DictObject& Value::dict() const { return static_cast<DictObject&>(*object); }
inline NamespaceObject& Value::ns() const { return static_cast<NamespaceObject&>(*object); }
inline MacroObject& Value::macro() const { return static_cast<MacroObject&>(*object); }
inline MethodObject& Value::method() const { return static_cast<MethodObject&>(*object); }
inline LoopObject& Value::loop() const { return static_cast<LoopObject&>(*object); }
inline Flavor Value::flavor() const { return list().flavor; }

// Variables of one block: looked up here first, then in the parents.
struct Scope {
  std::shared_ptr<Scope> parent;
  std::vector<std::pair<std::int32_t, Value>> vars;

  explicit Scope(std::shared_ptr<Scope> up = nullptr) : parent(std::move(up)) {}
  void set(std::int32_t id, Value value);
  // The innermost binding of id along the scope chain, or null.
  const Value* find(std::int32_t id) const;
};

// Code-point indexing over UTF-8 text that is not owned.
struct Text {
  const char* data = nullptr;
  std::size_t size = 0;
  bool ascii = true;
  std::vector<std::uint64_t> starts;

  explicit Text(std::string_view text);
  std::size_t length() const { return ascii ? size : starts.size() - 1; }
  std::size_t offset(std::size_t index) const { return ascii ? index : starts[index]; }
  std::string_view slice(std::size_t from, std::size_t to) const {
    return {data + offset(from), offset(to) - offset(from)};
  }
};

// Run-time error of a template render; the render entry adds the line.
class RuntimeFailure {
 public:
  explicit RuntimeFailure(std::string text) : message(std::move(text)) {}
  std::string message;
};

[[noreturn]] void runtime_fail(std::string message);
// Raises a container's depth to hold child; fails past kMaxValueDepth.
void note_nested(std::uint32_t& depth, const Value& child);
[[noreturn]] void fail_undefined(const Value& value);
Value undefined_hint(std::string message);
Value str_value(std::string text, bool markup = false);
Value shared_str(SharedText text, bool markup = false);
Value list_value(std::vector<Value> items, Flavor flavor);
Value dict_value(std::vector<std::pair<Value, Value>> items);

// Whether name equals one of the strings of a fixed table.
template <typename Entry, std::size_t N>
bool one_of(std::string_view name, const Entry (&table)[N]) {
  for (const Entry& entry : table) {
    if (name == entry) return true;
  }
  return false;
}

const char* type_name(const Value& value);
bool truthy(const Value& value);
bool py_equal(const Value& a, const Value& b);
int compare_numbers(const Value& a, const Value& b);
bool py_order(CmpOp op, const Value& a, const Value& b);
bool contains(const Value& container, const Value& item);
bool hashable(const Value& value);
std::vector<Value> iterate(const Value& value);
// Index of the first pair whose key equals key, or -1.
std::ptrdiff_t find_key(const DictObject& dict, const Value& key);
// Adds a pair, replacing the value of an equal key in place.
void put_key(DictObject& dict, Value key, Value value);

}  // namespace nerrin
