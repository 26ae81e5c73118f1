/*
 * Evaluates calls made from templates: macros, bound methods and the built-in global functions. A
 * call evaluates the callee, then the positional and keyword arguments, and dispatches on the kind
 * of the callee. Macros bind their arguments in a fresh scope and return their output as a string,
 * while built-ins are chosen by number and check their own arguments. The macro depth and the
 * current line are renderer state shared with expression evaluation, so the line is set again once
 * the arguments have been evaluated.
 */
#include "engine/template/renderer.h"

#include <time.h>

#include <cmath>
#include <cstring>

#include "engine/core/error.h"

namespace nerrin {
namespace {

// The values are offsets from kRangeId, which eval subtracts from a name id to form a builtin
// value. The order here must match the order of those ids.
enum Builtin : std::int64_t { kRange = 0, kDict = 1, kNamespace = 2, kRaiseException = 3, kStrftimeNow = 4 };

// Counts macro calls in progress at the same time, not calls in total.
constexpr std::int32_t kMaxMacroDepth = 200;
// A double, because the element count it is compared with is computed in doubles.
constexpr double kMaxRange = 100000;

}  // namespace

// Item 0 is the callee, or the subject of a filter or test, so arguments start at 1 and the
// expression must have at least one item. Positional arguments are evaluated before keyword
// arguments.
Renderer::Args Renderer::eval_args(const Expr& expr, const std::shared_ptr<Scope>& scope) {
  Args args;
  args.positional.reserve(expr.items.size() - 1);
  for (std::size_t i = 1; i < expr.items.size(); ++i) args.positional.push_back(eval(*expr.items[i], scope));
  args.keywords.reserve(expr.kwargs.size());
  for (const auto& [name, value] : expr.kwargs) args.keywords.emplace_back(name, eval(*value, scope));
  return args;
}

// Returns one slot per entry in names, in that order. A slot without an argument stays empty, and
// the caller decides whether that is an error.
Renderer::Slots Renderer::bind(Args& args, std::initializer_list<std::string_view> names,
                               std::size_t positional_only, const char* function) {
  // Must come before the copy below, which would otherwise write past the end of slots.
  if (args.positional.size() > names.size()) {
    runtime_fail(std::string(function) + "() takes at most " + std::to_string(names.size()) + " arguments (" +
                 std::to_string(args.positional.size()) + " given)");
  }
  Slots slots(names.size());
  for (std::size_t i = 0; i < args.positional.size(); ++i) slots[i] = std::move(args.positional[i]);
  for (auto& [id, value] : args.keywords) {
    const std::string& keyword = name_of(id);
    std::size_t slot = 0;
    for (std::string_view name : names) {
      if (name == keyword) break;
      ++slot;
    }
    // Reaching names.size() means that the keyword matched nothing. A match below positional_only
    // is refused with the same message, because that parameter cannot be passed by name.
    if (slot == names.size() || slot < positional_only) {
      runtime_fail(std::string(function) + "() got an unexpected keyword argument '" + keyword + "'");
    }
    // With the single name "format", a positional argument fills slot 0, so adding format='b' to
    // it ends here.
    if (slots[slot].has_value()) {
      runtime_fail(std::string(function) + "() got multiple values for argument '" + keyword + "'");
    }
    slots[slot] = std::move(value);
  }
  return slots;
}

Value Renderer::call(const Expr& call_expr, const std::shared_ptr<Scope>& scope, const Value* caller) {
  const Value callee = eval(*call_expr.items[0], scope);
  Args args = eval_args(call_expr, scope);
  // The body of a call block travels as an extra keyword argument, which call_macro later takes
  // out or binds to a declared parameter.
  if (caller != nullptr) args.keywords.emplace_back(kCallerId, *caller);
  // Evaluating the arguments moved the line, so it is set back for errors raised by the call
  // itself.
  line = call_expr.line;
  switch (callee.kind) {
    case Value::Undefined: fail_undefined(callee);
    case Value::Macro: return call_macro(callee, std::move(args));
    case Value::Method: return call_method(callee.method(), std::move(args));
    case Value::Builtin: return call_builtin(callee.payload.integer, std::move(args));
    default: runtime_fail(std::string("'") + type_name(callee) + "' object is not callable");
  }
}

// Fills parameters from positional arguments, then keywords, then defaults. Whatever is left over
// goes to varargs and kwargs if the macro uses them and is an error otherwise.
Value Renderer::call_macro(const Value& callee, Args args) {
  const MacroObject& macro = callee.macro();
  const MacroDef& def = *macro.def;
  const std::string& macro_name = name_of(def.name);
  // The macro refers to its defining scope weakly, so one stored in a namespace can outlive that
  // scope. Holding the locked pointer keeps the scope alive during the call.
  std::shared_ptr<Scope> defining = macro.scope.lock();
  if (!defining) runtime_fail("macro '" + macro_name + "' was called after its scope ended");
  if (depth >= kMaxMacroDepth) runtime_fail("maximum macro recursion depth exceeded");
  ++depth;

  const std::size_t param_count = def.params.size();
  std::vector<std::optional<Value>> slots(param_count);
  const std::size_t positional_used = std::min(args.positional.size(), param_count);
  for (std::size_t i = 0; i < positional_used; ++i) slots[i] = args.positional[i];
  bool caller_pending = false;
  // Keywords are matched just against parameters that no positional argument has filled. For a
  // macro m(a), the call m(1, a=2) leaves a among the keywords, and it is then rejected or goes
  // into kwargs.
  for (std::size_t i = positional_used; i < param_count; ++i) {
    if (def.params[i] == kCallerId) caller_pending = true;
    for (auto it = args.keywords.begin(); it != args.keywords.end(); ++it) {
      if (it->first == def.params[i]) {
        slots[i] = std::move(it->second);
        args.keywords.erase(it);
        break;
      }
    }
  }
  // If positional arguments filled all parameters, the loop above did not run and could not notice
  // a declared caller parameter.
  if (positional_used == param_count && def.has_caller_param) caller_pending = true;

  // The parent is the scope where the macro was defined, not the one it is called from.
  auto call_scope = std::make_shared<Scope>(defining);
  // Skipped when the macro declares caller itself. Otherwise a missing or none caller becomes an
  // undefined hint: printing it gives nothing, calling it fails with this text.
  if (def.uses_caller && !caller_pending) {
    Value bound_caller = undefined_hint("No caller defined");
    for (auto it = args.keywords.begin(); it != args.keywords.end(); ++it) {
      if (it->first == kCallerId) {
        if (it->second.kind != Value::None) bound_caller = std::move(it->second);
        // Taken out so that it neither shows up in kwargs nor triggers the unexpected-keyword
        // error below.
        args.keywords.erase(it);
        break;
      }
    }
    call_scope->set(kCallerId, std::move(bound_caller));
  }
  if (def.uses_kwargs) {
    std::vector<std::pair<Value, Value>> items;
    items.reserve(args.keywords.size());
    for (auto& [id, value] : args.keywords) {
      items.emplace_back(shared_str(program->names[static_cast<std::size_t>(id)]), std::move(value));
    }
    call_scope->set(kKwargsId, dict_value(std::move(items)));
  } else if (!args.keywords.empty()) {
    runtime_fail("macro '" + macro_name + "' takes no keyword argument '" + name_of(args.keywords.front().first) + "'");
  }
  // For a macro with one parameter, m(1, 2, 3) leaves the tuple (2, 3).
  if (def.uses_varargs) {
    std::vector<Value> extra(args.positional.begin() + static_cast<std::ptrdiff_t>(positional_used), args.positional.end());
    call_scope->set(kVarargsId, list_value(std::move(extra), Flavor::Tuple));
  } else if (args.positional.size() > param_count) {
    runtime_fail("macro '" + macro_name + "' takes not more than " + std::to_string(param_count) + " argument(s)");
  }
  // Parameters are set from left to right, and a default is evaluated in the call scope, so it can
  // use earlier parameters: with b=a ~ '!', m('x') sets b to 'x!'.
  for (std::size_t i = 0; i < param_count; ++i) {
    if (!slots[i].has_value()) {
      if (def.defaults[i] != nullptr) {
        slots[i] = eval(*def.defaults[i], call_scope);
      } else {
        slots[i] = undefined_hint("parameter '" + name_of(def.params[i]) + "' was not provided");
      }
    }
    call_scope->set(def.params[i], std::move(*slots[i]));
  }
  // The body writes to its own buffer, so the call yields a value. It is not marked as markup, so
  // a later escape filter still escapes it.
  std::string out;
  exec(def.body, call_scope, out);
  --depth;
  return str_value(std::move(out));
}

// Serves both dict() and namespace(). Keywords are applied after the positional source, so
// dict([('a', 1), ('b', 2)], a=3) gives 'a' the value 3 and keeps its place.
Value Renderer::build_dict(Args& args) {
  if (args.positional.size() > 1) runtime_fail("dict expected at most 1 argument");
  auto dict = std::make_shared<DictObject>();
  if (!args.positional.empty()) {
    const Value& source = args.positional[0];
    if (source.kind == Value::Dict) {
      for (const auto& pair : source.dict().items) put_key(*dict, pair.first, pair.second);
    } else {
      // An undefined source yields no elements, so the result is an empty dict.
      for (const Value& element : iterate(source)) {
        std::vector<Value> pair = iterate(element);
        if (pair.size() != 2) runtime_fail("dictionary update sequence element has the wrong length");
        if (!hashable(pair[0])) runtime_fail(std::string("unhashable type: '") + type_name(pair[0]) + "'");
        // The charge grows with the entries already stored: 100 distinct keys cost 1 + 2 + ... +
        // 100 = 5050.
        charge(dict->items.size() + 1);
        put_key(*dict, std::move(pair[0]), std::move(pair[1]));
      }
    }
  }
  for (auto& [id, value] : args.keywords) put_key(*dict, shared_str(program->names[static_cast<std::size_t>(id)]), std::move(value));
  Value result;
  result.kind = Value::Dict;
  result.object = std::move(dict);
  return result;
}

Value Renderer::call_builtin(std::int64_t index, Args args) {
  switch (index) {
    case kRange: {
      if (!args.keywords.empty()) runtime_fail("range() takes no keyword arguments");
      const std::size_t n = args.positional.size();
      if (n == 0 || n > 3) runtime_fail("range expected 1 to 3 arguments");
      std::int64_t start = 0, stop = 0, step = 1;
      if (n == 1) {
        stop = int_arg(args.positional[0], "range");
      } else {
        start = int_arg(args.positional[0], "range");
        stop = int_arg(args.positional[1], "range");
        if (n == 3) {
          step = int_arg(args.positional[2], "range");
          if (step == 0) runtime_fail("range() arg 3 must not be zero");
        }
      }
      // Computed in doubles because stop - start may not fit in 64 bits. For range(5, 0, -2) this
      // is ceil(2.5) = 3 elements, and a range that runs the wrong way is clamped to 0.
      const double count = std::max(std::ceil((static_cast<double>(stop) - static_cast<double>(start)) /
                                              static_cast<double>(step)),
                                    0.0);
      if (count > kMaxRange) runtime_fail("Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
      auto list = std::make_shared<ListObject>();
      list->flavor = Flavor::Range;
      list->start = start;
      list->stop = stop;
      list->step = step;
      spend_bytes(static_cast<std::uint64_t>(count) * sizeof(Value));
      list->items.reserve(static_cast<std::size_t>(count));
      // The step is added in the body, with an overflow check, so a range ending near the 64-bit
      // limit stops instead of wrapping around.
      for (std::int64_t v = start; step > 0 ? v < stop : v > stop;) {
        list->items.push_back(Value::integer(v));
        if (__builtin_add_overflow(v, step, &v)) break;
      }
      Value result;
      result.kind = Value::List;
      result.object = std::move(list);
      return result;
    }
    case kDict: return build_dict(args);
    case kNamespace: {
      // Going through a dict first removes duplicates, so each attribute name is added once.
      const Value dict = build_dict(args);
      auto ns = std::make_shared<NamespaceObject>();
      namespaces_.push_back(ns);
      // The render keeps every namespace until it ends.
      spend_bytes(sizeof(NamespaceObject) + sizeof(ns) + dict.dict().items.size() * sizeof(ns->attributes[0]));
      for (const auto& [key, value] : dict.dict().items) {
        // Keyword names are strings already; this catches keys from the positional source.
        if (key.kind != Value::Str) runtime_fail("namespace attributes must be strings");
        note_nested(ns->depth, value);
        ns->attributes.emplace_back(*key.text, value);
      }
      Value result;
      result.kind = Value::Namespace;
      result.object = std::move(ns);
      return result;
    }
    case kRaiseException: {
      Slots slots = bind(args, {"message"}, 0, "raise_exception");
      // Uses fail, not runtime_fail, so a message written by the template stays distinct from the
      // renderer's own errors.
      fail(to_str(required(slots, 0, "raise_exception")));
    }
    case kStrftimeNow: {
      Slots slots = bind(args, {"format"}, 0, "strftime_now");
      return str_value(strftime_now(str_arg(required(slots, 0, "strftime_now"), "strftime_now")));
    }
    default: runtime_fail("unknown builtin");
  }
}

// Handles the format one directive at a time, so an unsupported directive is reported by name and
// the output needs no overall size limit.
std::string Renderer::strftime_now(const std::string& format) {
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  // Division truncates towards zero, so times before the epoch need a borrow: -1 microsecond
  // becomes second -1 with fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  const auto when = static_cast<time_t>(seconds);
  struct tm local {};
  // Fields are in local time, so the output depends on the time zone of the process.
  localtime_r(&when, &local);
  // Letters outside this list are rejected, because strftime has undefined behaviour for
  // conversions it does not know.
  static constexpr const char* kDirectives = "aAbBcdDeFgGHIjmMnprRStTuUVwWxXyYC";
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    if (i + 1 >= format.size()) runtime_fail("strftime format ends with a lone '%'");
    const char d = format[++i];
    if (d == 'f') {
      char digits[8];
      // The C library has no directive for microseconds. Zero padding matters: 12345 must print as
      // 012345.
      std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(fraction));
      out += digits;
    } else if (d == '%') {
      out.push_back('%');
    } else if (d == 'Z' || d == 'z') {
      // time zone names and offsets are left out
    } else if (d != 0 && std::strchr(kDirectives, d) != nullptr) {
      char directive[3] = {'%', d, 0};
      char buffer[128];
      const std::size_t n = std::strftime(buffer, sizeof buffer, directive, &local);
      out.append(buffer, n);
    } else {
      runtime_fail(std::string("unsupported strftime directive '%") + d + "'");
    }
  }
  return out;
}

}  // namespace nerrin
