/*
 * Evaluates expression trees to values. A recursive walk dispatches on the node kind and passes
 * arithmetic, comparisons and slices to helpers, and lookups, calls, filters and tests to other
 * methods of the renderer. Integer arithmetic is exact in 64 bits and fails on overflow, and
 * division and modulo round towards negative infinity. The walk keeps the current line in shared
 * state, so nodes set it again after evaluating their operands, before work that can fail. Size
 * checks accompany operations that build long strings or lists.
 */
#include "engine/template/renderer.h"

#include <cmath>
#include <limits>

#include "engine/template/text_forms.h"

namespace nerrin {
namespace {

constexpr const char* kIntegerTooBig = "integers beyond 64 bits are not supported";
// Integers up to this magnitude convert to double without rounding, so a quotient of two of them
// is rounded just once.
constexpr std::int64_t kMaxExactInteger = std::int64_t{1} << 53;

// The default branch is multiplication, so callers must pass Add, Sub or Mul and nothing else.
std::int64_t add_exact(std::int64_t a, std::int64_t b, BinOp op) {
  std::int64_t r = 0;
  bool overflow = false;
  switch (op) {
    case BinOp::Add: overflow = __builtin_add_overflow(a, b, &r); break;
    case BinOp::Sub: overflow = __builtin_sub_overflow(a, b, &r); break;
    default: overflow = __builtin_mul_overflow(a, b, &r); break;
  }
  if (overflow) runtime_fail(kIntegerTooBig);
  return r;
}

// C++ division truncates towards zero. For -7 and 2 it gives -3 with remainder -1, and the
// correction makes it -4. The caller must rule out a zero divisor and the minimum divided by -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The result takes the sign of the divisor: -7 mod 2 goes from -1 to 1, and 7 mod -2 from 1 to -1.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

// Squares the base and multiplies it in for each set bit of the exponent: for 5, binary 101, the
// result is base times base to the fourth. The exponent must not be negative, since shifting a
// negative number right never reaches 0.
std::int64_t power(std::int64_t base, std::int64_t exponent) {
  std::int64_t result = 1;
  for (;;) {
    if (exponent & 1) {
      if (__builtin_mul_overflow(result, base, &result)) runtime_fail(kIntegerTooBig);
    }
    exponent >>= 1;
    // Returning before the next squaring avoids a false overflow: 2**32 to the power 1 fits, but
    // its square does not.
    if (exponent == 0) return result;
    if (__builtin_mul_overflow(base, base, &base)) runtime_fail(kIntegerTooBig);
  }
}

// Floor division and modulo of doubles with the sign rules of the language.
void float_divmod(double a, double b, double* floor_quotient, double* modulo) {
  double mod = std::fmod(a, b);
  // For -7.5 and 2, fmod gives -1.5 and div is -3. The signs differ, so the modulo becomes 0.5 and
  // the quotient -4.
  double div = (a - mod) / b;
  if (mod != 0) {
    if ((b < 0) != (mod < 0)) {
      mod += b;
      div -= 1.0;
    }
  } else {
    // A zero remainder takes the sign of the divisor.
    mod = std::copysign(0.0, b);
  }
  double floordiv;
  if (div != 0) {
    floordiv = std::floor(div);
    // div should be a whole number but may carry a rounding error. If it lands just below 3, floor
    // gives 2, and this brings it back to 3.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, a / b);
  }
  *floor_quotient = floordiv;
  *modulo = mod;
}

double as_double(const Value& v) { return v.kind == Value::Float ? v.payload.real : static_cast<double>(v.as_int()); }

// Elements a membership test may have to look at.
std::uint64_t container_size(const Value& v) {
  if (v.kind == Value::List) return v.list().items.size();
  if (v.kind == Value::Dict) return v.dict().items.size();
  // Other kinds count as one unit, so a string does too, whatever its length.
  return 1;
}

// Ranges, generators and dict views are left out, so they cannot be joined, repeated or sliced.
bool is_sequence_list(const Value& v) {
  return v.kind == Value::List && (v.flavor() == Flavor::List || v.flavor() == Flavor::Tuple);
}

}  // namespace

// A negative count gives an empty result. Strings keep their markup flag, and lists keep their
// flavor.
Value Renderer::repeat(const Value& sequence, std::int64_t count) {
  if (count < 0) count = 0;
  if (sequence.kind == Value::Str) {
    const std::string& text = *sequence.text;
    // The product is tested in doubles because it could wrap in 64 bits. Past this check the
    // integer products below are exact. A two-byte string may be repeated up to 33554432 times.
    if (static_cast<double>(count) * static_cast<double>(text.size()) > 67108864.0) {
      runtime_fail("repeated string is too large");
    }
    require_room(text.size() * static_cast<std::uint64_t>(count));
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) out += text;
    return str_value(std::move(out), sequence.markup());
  }
  const ListObject& list = sequence.list();
  // The same guard for lists, counted in elements instead of bytes.
  if (static_cast<double>(count) * static_cast<double>(list.items.size()) > 4194304.0) {
    runtime_fail("repeated list is too large");
  }
  require_room(list.items.size() * static_cast<std::uint64_t>(count) * sizeof(Value));
  std::vector<Value> items;
  items.reserve(list.items.size() * static_cast<std::size_t>(count));
  charge(list.items.size() * static_cast<std::uint64_t>(count));
  for (std::int64_t i = 0; i < count; ++i) items.insert(items.end(), list.items.begin(), list.items.end());
  return list_value(std::move(items), list.flavor);
}

// Undefined operands are rejected first, the left one before the right. Numbers come next, then
// strings and lists; what matches nothing ends in the unsupported-operand error.
Value Renderer::binary(BinOp op, const Value& a, const Value& b) {
  if (a.kind == Value::Undefined) fail_undefined(a);
  if (b.kind == Value::Undefined) fail_undefined(b);
  if (a.is_number() && b.is_number()) {
    if (a.kind != Value::Float && b.kind != Value::Float) {
      const std::int64_t x = a.as_int(), y = b.as_int();
      switch (op) {
        case BinOp::Add:
        case BinOp::Sub:
        case BinOp::Mul: return Value::integer(add_exact(x, y, op));
        case BinOp::Div:
          if (y == 0) runtime_fail("division by zero");
          // Larger integers may lose digits when converted to double, so they are refused instead
          // of giving an inexact quotient.
          if (x < -kMaxExactInteger || x > kMaxExactInteger || y < -kMaxExactInteger || y > kMaxExactInteger) {
            runtime_fail("dividing integers beyond 2**53 is not supported");
          }
          return Value::real(static_cast<double>(x) / static_cast<double>(y));
        case BinOp::FloorDiv:
          if (y == 0) runtime_fail("integer division or modulo by zero");
          // The true result, 2**63, does not fit, and the division itself would be undefined
          // behaviour in C++.
          if (x == std::numeric_limits<std::int64_t>::min() && y == -1) runtime_fail(kIntegerTooBig);
          return Value::integer(floor_div(x, y));
        case BinOp::Mod:
          // Answered without dividing, because the minimum integer % -1 is undefined behaviour in
          // C++ and the remainder is 0 in any case.
          if (y == -1) return Value::integer(0);
          if (y == 0) runtime_fail("integer division or modulo by zero");
          return Value::integer(floor_mod(x, y));
        case BinOp::Pow:
          // A negative exponent turns the result into a float: 2 to the power -1 is 0.5.
          if (y < 0) {
            if (x == 0) runtime_fail("0.0 cannot be raised to a negative power");
            return Value::real(std::pow(static_cast<double>(x), static_cast<double>(y)));
          }
          if (y == 0) return Value::integer(1);
          return Value::integer(power(x, y));
      }
    }
    // Reached when at least one operand is a float; an integer operand is converted.
    const double x = as_double(a), y = as_double(b);
    switch (op) {
      case BinOp::Add: return Value::real(x + y);
      case BinOp::Sub: return Value::real(x - y);
      case BinOp::Mul: return Value::real(x * y);
      case BinOp::Div:
        if (y == 0) runtime_fail("float division by zero");
        return Value::real(x / y);
      case BinOp::FloorDiv:
      case BinOp::Mod: {
        if (y == 0) runtime_fail(op == BinOp::FloorDiv ? "float floor division by zero" : "float modulo by zero");
        double quotient = 0, modulo = 0;
        float_divmod(x, y, &quotient, &modulo);
        return Value::real(op == BinOp::FloorDiv ? quotient : modulo);
      }
      case BinOp::Pow: {
        if (x == 0 && y < 0) runtime_fail("0.0 cannot be raised to a negative power");
        // A negative base with a fractional exponent has no real result. Infinite exponents are
        // let through, since pow defines them.
        if (x < 0 && std::isfinite(y) && y != std::floor(y)) runtime_fail("complex powers are not supported");
        const double r = std::pow(x, y);
        // An infinite result from finite operands means overflow and is an error; infinite
        // operands may give an infinite result.
        if (std::isfinite(x) && std::isfinite(y) && std::isinf(r)) runtime_fail("numerical result out of range");
        return Value::real(r);
      }
    }
    runtime_fail("unknown operator");
  }
  if (op == BinOp::Add && a.kind == Value::Str && b.kind == Value::Str) {
    require_room(a.text->size() + b.text->size());
    std::string out;
    // If both sides are markup or both are plain, the text is joined as it is. Otherwise the plain
    // side is escaped and the result is markup: markup '<b>' plus plain '<' gives '<b>&lt;'.
    if (a.markup() == b.markup()) {
      out.reserve(a.text->size() + b.text->size());
      out += *a.text;
      out += *b.text;
    } else {
      if (a.markup()) {
        out += *a.text;
      } else {
        append_html_escaped(out, *a.text);
      }
      if (b.markup()) {
        out += *b.text;
      } else {
        append_html_escaped(out, *b.text);
      }
    }
    // Escaping can make the text longer than the sum checked above, so the final size is checked
    // again.
    check_size(out.size());
    return str_value(std::move(out), a.markup() || b.markup());
  }
  // Both sides need the same flavor; a list plus a tuple falls through to the unsupported-operand
  // error.
  if (op == BinOp::Add && is_sequence_list(a) && is_sequence_list(b) && a.flavor() == b.flavor()) {
    require_room((a.list().items.size() + b.list().items.size()) * sizeof(Value));
    std::vector<Value> items;
    items.reserve(a.list().items.size() + b.list().items.size());
    items.insert(items.end(), a.list().items.begin(), a.list().items.end());
    items.insert(items.end(), b.list().items.begin(), b.list().items.end());
    return list_value(std::move(items), a.flavor());
  }
  // The sequence may stand on either side of the operator. A float count matches neither line and
  // is reported as an unsupported operand.
  if (op == BinOp::Mul) {
    if ((a.kind == Value::Str || is_sequence_list(a)) && b.is_integer()) return repeat(a, b.as_int());
    if (a.is_integer() && (b.kind == Value::Str || is_sequence_list(b))) return repeat(b, a.as_int());
  }
  if (op == BinOp::Mod && a.kind == Value::Str) runtime_fail("printf-style '%' string formatting is not supported");
  // The symbol is looked up by the numeric value of the operator, so kSymbols must follow the
  // order of BinOp.
  runtime_fail(std::string("unsupported operand type(s) for ") + kSymbols[static_cast<int>(op)] + ": '" +
               type_name(a) + "' and '" + type_name(b) + "'");
}

// Sets the line and takes one step for every node before looking at its kind, so deep or repeated
// evaluation is counted wherever it happens.
Value Renderer::eval(const Expr& expr, const std::shared_ptr<Scope>& scope) {
  line = expr.line;
  step();
  switch (expr.kind) {
    case Ex::Const: return expr.value;
    case Ex::Name: {
      // Names bound by the template come first, so a variable called range hides the built-in.
      if (const Value* bound = scope->find(expr.name)) return *bound;
      if (expr.name >= kRangeId && expr.name <= kStrftimeNowId) return Value::builtin(expr.name - kRangeId);
      // An unknown name is not an error yet. The value carries the name, so a later use can report
      // which one was undefined.
      Value undefined;
      undefined.flag = static_cast<std::uint8_t>(UndefinedReason::Name);
      undefined.text = program->names[static_cast<std::size_t>(expr.name)];
      return undefined;
    }
    case Ex::Getattr: {
      const Value object = eval(*expr.items[0], scope);
      return getattr(object, program->names[static_cast<std::size_t>(expr.name)]);
    }
    case Ex::Getitem: {
      const Value object = eval(*expr.items[0], scope);
      const Expr& key = *expr.items[1];
      // A slice node has no value of its own, so it is handled here, next to the object it applies
      // to. Reaching one in any other place is an error.
      if (key.kind == Ex::Slice) return eval_slice(object, key, scope);
      return getitem(object, eval(key, scope));
    }
    case Ex::Slice: runtime_fail("a slice outside a subscript");
    case Ex::Call: return call(expr, scope, nullptr);
    case Ex::Filter: {
      Value subject = eval(*expr.items[0], scope);
      Args args = eval_args(expr, scope);
      // Evaluating the arguments may have moved the line, so it is set back before the filter can
      // fail.
      line = expr.line;
      return filter(static_cast<FilterId>(expr.sub), std::move(subject), std::move(args));
    }
    case Ex::Test: {
      const Value subject = eval(*expr.items[0], scope);
      Args args = eval_args(expr, scope);
      line = expr.line;
      return Value::boolean(test(static_cast<TestId>(expr.sub), subject, std::move(args)));
    }
    case Ex::Not: return Value::boolean(!truthy(eval(*expr.items[0], scope)));
    case Ex::Neg:
    case Ex::Pos: {
      const Value v = eval(*expr.items[0], scope);
      const bool negate = expr.kind == Ex::Neg;
      if (v.kind == Value::Float) return negate ? Value::real(-v.payload.real) : v;
      if (v.is_integer()) {
        const std::int64_t n = v.as_int();
        if (!negate) return Value::integer(n);
        // The minimum integer has no positive counterpart in 64 bits.
        if (n == std::numeric_limits<std::int64_t>::min()) runtime_fail(kIntegerTooBig);
        return Value::integer(-n);
      }
      if (v.kind == Value::Undefined) fail_undefined(v);
      runtime_fail(std::string("bad operand type for unary ") + (negate ? "-" : "+") + ": '" + type_name(v) + "'");
    }
    // Returns the deciding operand itself, not a boolean, and leaves the right side unevaluated
    // when the left one is falsy.
    case Ex::And: {
      Value left = eval(*expr.items[0], scope);
      if (!truthy(left)) return left;
      return eval(*expr.items[1], scope);
    }
    case Ex::Or: {
      Value left = eval(*expr.items[0], scope);
      if (truthy(left)) return left;
      return eval(*expr.items[1], scope);
    }
    case Ex::BinOp: {
      const Value left = eval(*expr.items[0], scope);
      const Value right = eval(*expr.items[1], scope);
      line = expr.line;
      return binary(static_cast<BinOp>(expr.sub), left, right);
    }
    case Ex::Concat: {
      std::string out;
      // The size is checked after each item, so a long chain stops at the first item that passes
      // the limit. The result is not marked as markup.
      for (const Expr* item : expr.items) {
        append_str(out, eval(*item, scope));
        check_size(out.size());
      }
      return str_value(std::move(out));
    }
    case Ex::Compare: return eval_compare(expr, scope);
    case Ex::CondExpr: {
      // The branch not taken is never evaluated. A null third item means that there was no else
      // part, and the result is then an undefined value that explains itself on use.
      if (truthy(eval(*expr.items[0], scope))) return eval(*expr.items[1], scope);
      if (expr.items[2] != nullptr) return eval(*expr.items[2], scope);
      return undefined_hint("the inline if-expression on line " + std::to_string(expr.line) +
                            " evaluated to false and no else section was defined.");
    }
    case Ex::List:
    case Ex::Tuple: {
      std::vector<Value> items;
      items.reserve(expr.items.size());
      for (const Expr* item : expr.items) items.push_back(eval(*item, scope));
      return list_value(std::move(items), expr.kind == Ex::List ? Flavor::List : Flavor::Tuple);
    }
    case Ex::Dict: {
      auto dict = std::make_shared<DictObject>();
      // Keys and values alternate in items, so the loop moves by two. The value is evaluated
      // before the key is checked for hashability.
      for (std::size_t i = 0; i + 1 < expr.items.size(); i += 2) {
        Value key = eval(*expr.items[i], scope);
        Value value = eval(*expr.items[i + 1], scope);
        if (!hashable(key)) runtime_fail(std::string("unhashable type: '") + type_name(key) + "'");
        put_key(*dict, std::move(key), std::move(value));
      }
      Value result;
      result.kind = Value::Dict;
      result.object = std::move(dict);
      return result;
    }
  }
  runtime_fail("unknown expression");
}

// Handles chains such as 1 < 2 < 3. The right operand of one link becomes the left operand of the
// next, so it is evaluated once, and operands after the first failing link are not evaluated.
Value Renderer::eval_compare(const Expr& expr, const std::shared_ptr<Scope>& scope) {
  Value left = eval(*expr.items[0], scope);
  for (std::size_t k = 1; k < expr.items.size(); ++k) {
    Value right = eval(*expr.items[k], scope);
    line = expr.line;
    bool holds = false;
    const CmpOp op = expr.ops[k - 1];
    switch (op) {
      case CmpOp::Eq: holds = py_equal(left, right); break;
      case CmpOp::Ne: holds = !py_equal(left, right); break;
      case CmpOp::In:
      case CmpOp::NotIn:
        // Paid before the search, based on the size of the container on the right.
        charge(container_size(right));
        // Comparing with (op == CmpOp::In) flips the answer for NotIn: an absent element gives
        // false == false, which holds.
        holds = contains(right, left) == (op == CmpOp::In);
        break;
      default: holds = py_order(op, left, right); break;
    }
    if (!holds) return Value::boolean(false);
    left = std::move(right);
  }
  return Value::boolean(true);
}

// Works on strings, lists and tuples. Bounds that are absent or none stay empty and get a default
// that depends on the direction of the step.
Value Renderer::eval_slice(const Value& object, const Expr& slice, const std::shared_ptr<Scope>& scope) {
  std::optional<std::int64_t> bounds[3];
  bool invalid = false;
  for (int i = 0; i < 3; ++i) {
    if (slice.items[static_cast<std::size_t>(i)] == nullptr) continue;
    const Value bound = eval(*slice.items[static_cast<std::size_t>(i)], scope);
    if (bound.kind == Value::None) continue;
    if (bound.is_integer()) {
      bounds[i] = bound.as_int();
    } else {
      // The error waits until the object has been checked, so slicing an unsupported object is
      // reported in preference to a bad bound.
      invalid = true;
    }
  }
  const bool is_str = object.kind == Value::Str;
  if (!is_str && !is_sequence_list(object)) {
    if (object.kind == Value::List && object.flavor() == Flavor::Range) runtime_fail("slicing a range is not supported");
    if (object.kind == Value::Undefined) fail_undefined(object);
    runtime_fail(std::string("slicing a '") + type_name(object) + "' object is not supported");
  }
  if (invalid) runtime_fail("slice indices other than integers or None are not supported");
  const std::int64_t step = bounds[2].value_or(1);
  if (step == 0) runtime_fail("slice step cannot be zero");
  std::optional<Text> text;
  if (is_str) text.emplace(*object.text);
  const auto len = static_cast<std::int64_t>(is_str ? text->length() : object.list().items.size());
  const bool backward = step < 0;
  // Turns a bound into a position that the loops below can use. With length 5, [-2:] runs from 3
  // to 5, and [::-1] runs from 4 to -1. In a backward slice, -1 as the stop means just before the
  // first element, which is why an index that is still negative becomes -1 there and 0 in a
  // forward slice.
  auto normalise = [&](std::optional<std::int64_t> bound, bool is_start) {
    if (!bound) return is_start ? (backward ? len - 1 : 0) : (backward ? -1 : len);
    std::int64_t v = *bound;
    if (v < 0) {
      v += len;
      if (v < 0) v = backward ? -1 : 0;
    } else if (v >= len) {
      // A backward slice starts at an existing element, so a bound that is too large becomes len -
      // 1; a forward one may equal len, which selects nothing more.
      v = backward ? len - 1 : len;
    }
    return v;
  };
  const std::int64_t start = normalise(bounds[0], true);
  const std::int64_t stop = normalise(bounds[1], false);
  if (is_str) {
    std::string out;
    // The step is added with an overflow check, so a very large step ends the loop after the
    // current character instead of wrapping to an invalid position.
    for (std::int64_t i = start; backward ? i > stop : i < stop;) {
      // Text counts characters, so a multi-byte character is copied whole.
      out += text->slice(static_cast<std::size_t>(i), static_cast<std::size_t>(i) + 1);
      if (__builtin_add_overflow(i, step, &i)) break;
    }
    return str_value(std::move(out), object.markup());
  }
  const auto& items = object.list().items;
  std::vector<Value> picked;
  for (std::int64_t i = start; backward ? i > stop : i < stop;) {
    picked.push_back(items[static_cast<std::size_t>(i)]);
    if (__builtin_add_overflow(i, step, &i)) break;
  }
  // Slicing a tuple gives a tuple, and slicing a list gives a list.
  return list_value(std::move(picked), object.flavor());
}

}  // namespace nerrin
