/*
 * Decides the "is" tests of the template language in two stages. Tests that need an argument bind
 * it and return from the first switch; the others reach an empty bind that refuses arguments, and
 * are then answered mostly from the value's kind. Equality, ordering, membership and modulo go
 * through the shared value helpers, so their errors surface from here as well.
 */
#include "engine/template/renderer.h"

namespace nerrin {

bool Renderer::test(TestId id, const Value& value, Args args) {
  const Value::Kind kind = value.kind;
  const bool is_list = kind == Value::List;
  switch (id) {
    case TestId::Eq:
    case TestId::Ne:
    case TestId::Lt:
    case TestId::Le:
    case TestId::Gt:
    case TestId::Ge: {
      // The 1 makes b positional only: "3 is eq(b=3)" fails on the keyword, while the tests that
      // pass 0 accept theirs by name.
      Slots slots = bind(args, {"b"}, 1, "test");
      const Value& b = required(slots, 0, "test");
      switch (id) {
        case TestId::Eq: return py_equal(value, b);
        case TestId::Ne: return !py_equal(value, b);
        case TestId::Lt: return py_order(CmpOp::Lt, value, b);
        case TestId::Le: return py_order(CmpOp::Le, value, b);
        case TestId::Gt: return py_order(CmpOp::Gt, value, b);
        default: return py_order(CmpOp::Ge, value, b);
      }
    }
    case TestId::In: {
      Slots slots = bind(args, {"seq"}, 0, "test");
      const Value& seq = required(slots, 0, "test");
      // The loop in contains does not charge for the elements it visits, so the length is charged
      // before the search starts.
      if (seq.kind == Value::List) charge(seq.list().items.size());
      if (seq.kind == Value::Dict) charge(seq.dict().items.size());
      return contains(seq, value);
    }
    case TestId::DivisibleBy: {
      Slots slots = bind(args, {"num"}, 0, "test");
      // 10 divisibleby 5 gives remainder 0 and passes; a zero divisor raises the modulo error from
      // binary instead of answering false.
      return py_equal(binary(BinOp::Mod, value, required(slots, 0, "test")), Value::integer(0));
    }
    default: break;
  }
  // Checked before the empty bind, so that an unknown id is reported as such even when arguments
  // came with it.
  if (static_cast<int>(id) > static_cast<int>(TestId::DivisibleBy)) runtime_fail("unknown test");
  bind(args, {}, 0, "test");
  switch (id) {
    case TestId::Defined: return kind != Value::Undefined;
    case TestId::Undefined: return kind == Value::Undefined;
    case TestId::None: return kind == Value::None;
    case TestId::String: return kind == Value::Str;
    // Booleans count as numbers here, yet the integer test below looks at the exact kind and turns
    // them away.
    case TestId::Number: return value.is_number();
    case TestId::Integer: return kind == Value::Int;
    case TestId::Float: return kind == Value::Float;
    case TestId::Mapping: return kind == Value::Dict;
    case TestId::Iterable:
      // An undefined value passes because iterate gives an empty sequence for it instead of
      // failing.
      return kind == Value::Undefined || kind == Value::Str || is_list || kind == Value::Dict || kind == Value::Loop;
    case TestId::Sequence:
      return kind == Value::Undefined || kind == Value::Str || kind == Value::Dict ||
             (is_list && (value.flavor() == Flavor::List || value.flavor() == Flavor::Tuple ||
                          value.flavor() == Flavor::Range));
    case TestId::Boolean: return kind == Value::Bool;
    // The kind is checked before the payload is read as a boolean, which also makes "1 is true"
    // false.
    case TestId::True: return kind == Value::Bool && value.payload.boolean;
    case TestId::False: return kind == Value::Bool && !value.payload.boolean;
    // The remainder is compared by value across number kinds: 3.0 leaves 1.0, which equals 1,
    // while 3.5 leaves 1.5 and is not odd. The modulo result for -3 is 1, so negative odd numbers
    // pass too.
    case TestId::Odd: return py_equal(binary(BinOp::Mod, value, Value::integer(2)), Value::integer(1));
    case TestId::Even: return py_equal(binary(BinOp::Mod, value, Value::integer(2)), Value::integer(0));
    default: runtime_fail("unknown test");
  }
}

}  // namespace nerrin
