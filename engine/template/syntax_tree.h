/*
 * Represents a parsed template as plain data. A Program holds the expressions, statements and
 * macros in deques, and they refer to one another by raw pointer, so the tree is usable only while
 * its Program lives. Names are carried as integer ids, where -1 stands for no name.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/template/operators.h"
#include "engine/template/value.h"

namespace nerrin {

// Expression kinds.
enum class Ex : std::uint8_t {
  Const = 0, Name = 1, Getattr = 2, Getitem = 3, Slice = 4, Call = 5, Filter = 6, Test = 7, Not = 8,
  Neg = 9, Pos = 10, And = 11, Or = 12, BinOp = 13, Concat = 14, Compare = 15, CondExpr = 16,
  List = 17, Tuple = 18, Dict = 19,
};

// Statement kinds.
enum class St : std::uint8_t {
  Text = 0, Output = 1, If = 2, For = 3, Set = 4, SetAttr = 5, SetBlock = 6, Macro = 7,
  CallBlock = 8, Break = 9, Continue = 10, Generation = 11,
};

enum class FilterId : std::uint8_t {
  Abs, Capitalize, Default, Escape, First, Float, Indent, Int, Items, Join, Last, Length, List,
  Lower, Map, Reject, RejectAttr, Replace, Reverse, Safe, Select, SelectAttr, Sort, String, Title,
  Tojson, Trim, Unique, Upper,
};

// Renderer::test refuses ids numerically above DivisibleBy, so DivisibleBy has to stay the last
// enumerator.
enum class TestId : std::uint8_t {
  Defined, Undefined, None, String, Number, Integer, Float, Mapping, Iterable, Sequence, Boolean,
  True, False, Eq, Ne, Lt, Le, Gt, Ge, In, Odd, Even, DivisibleBy,
};

// Name ids fixed for every program.
enum WellKnownName : std::int32_t {
  // Each id is also the index of its spelling in kWellKnownNames (kRangeId is 4, and entry 4 is
  // "range"), so the two lists must change together.
  kLoopId = 0, kCallerId = 1, kVarargsId = 2, kKwargsId = 3, kRangeId = 4, kDictId = 5,
  kNamespaceId = 6, kRaiseExceptionId = 7, kStrftimeNowId = 8,
};
inline constexpr const char* kWellKnownNames[] = {
    "loop", "caller", "varargs", "kwargs", "range", "dict", "namespace", "raise_exception", "strftime_now"};

// One struct serves every expression kind, so read kind before relying on the other fields. A
// fresh Expr is a constant holding a default Value, which is undefined.
struct Expr {
  Ex kind = Ex::Const;
  std::uint8_t sub = 0;
  std::int32_t line = 0;
  std::int32_t name = -1;
  Value value;
  std::vector<Expr*> items;
  std::vector<std::pair<std::int32_t, Expr*>> kwargs;
  std::vector<CmpOp> ops;
};

// Targets nest: an unpacking such as a, (b, c) fits as one Target with two items, the second
// having two items of its own.
struct Target {
  std::int32_t name = -1;
  std::vector<Target> items;
};

struct Node;

struct MacroDef {
  std::int32_t name = -1;
  std::vector<std::int32_t> params;
  std::vector<Expr*> defaults;
  std::vector<const Node*> body;
  bool uses_varargs = false;
  bool uses_kwargs = false;
  bool uses_caller = false;
  bool has_caller_param = false;
};

struct Node {
  St kind = St::Text;
  std::int32_t line = 0;
  std::string text;
  Expr* expr = nullptr;
  Expr* filter = nullptr;
  Target target;
  std::int32_t name = -1;
  std::int32_t attr = -1;
  std::vector<std::pair<Expr*, std::vector<const Node*>>> branches;
  std::vector<const Node*> body;
  std::vector<const Node*> else_body;
  MacroDef* macro = nullptr;
};

// A parsed template: the syntax tree and the table of every name it mentions.
struct Program {
  Program();
  // A copied Program would hold nodes whose pointers still lead into the source Program, so
  // copying is ruled out.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::int32_t intern(std::string_view name);
  // The id of a name the template mentions, or -1.
  std::int32_t lookup(std::string_view name) const;

  // Appending to a deque leaves existing elements where they are, so an Expr pointer taken earlier
  // stays valid while more are added. A vector would break those pointers when it reallocates.
  std::deque<Expr> exprs;
  std::deque<Node> nodes;
  std::deque<MacroDef> macros;
  std::vector<SharedText> names;
  std::unordered_map<std::string, std::int32_t> ids;
  std::vector<const Node*> body;
  SharedText role;
  SharedText content;
};

// Filter and test ids by name, or false when there is no such name.
bool filter_named(std::string_view name, FilterId* id);
bool test_named(std::string_view name, TestId* id);

}  // namespace nerrin
