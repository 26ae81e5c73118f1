#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/template/render_meter.h"
#include "engine/template/render_options.h"
#include "engine/template/syntax_tree.h"
#include "engine/template/value.h"

namespace nerrin {

// Runs one parsed template once: statements, expressions, calls, filters,
// tests and methods. Every template error is raised as a RuntimeFailure.
class Renderer {
 public:
  struct Args {
    std::vector<Value> positional;
    std::vector<std::pair<std::int32_t, Value>> keywords;
  };
  using Slots = std::vector<std::optional<Value>>;

  // The renderer's meter counts for this thread while the renderer lives.
  Renderer(const Program& parsed, const RenderOptions& options)
      : program(&parsed), options_(options), meter_(options.budget) {}
  // Empties the namespaces of this render, so that one made to hold itself is released too.
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Statements (0: ran to the end, 1: break, 2: continue).
  int exec(const std::vector<const Node*>& nodes, const std::shared_ptr<Scope>& scope, std::string& out);
  void assign(const Target& target, const Value& value, Scope& scope);

  // Expressions.
  Value eval(const Expr& expr, const std::shared_ptr<Scope>& scope);
  Value binary(BinOp op, const Value& left, const Value& right);
  Value repeat(const Value& sequence, std::int64_t count);

  // Calls.
  Value call(const Expr& call, const std::shared_ptr<Scope>& scope, const Value* caller);
  Args eval_args(const Expr& expr, const std::shared_ptr<Scope>& scope);
  Slots bind(Args& args, std::initializer_list<std::string_view> names, std::size_t positional_only,
             const char* function);

  // Attribute and item access.
  Value getattr(const Value& value, const SharedText& name);
  Value getitem(const Value& container, const Value& key);
  Value missing_key(const Value& container, const Value& key);
  Value unsafe(const Value& value, const std::string& name);
  Value method_value(const Value& value, const std::string& name);

  // Filters, tests and methods.
  Value filter(FilterId id, Value value, Args args);
  bool test(TestId id, const Value& value, Args args);
  Value call_method(const MethodObject& method, Args args);
  std::string replace(const std::string& text, const std::string& old, const std::string& replacement,
                      std::int64_t count);
  void adjust_indices(const Slots& slots, std::size_t length, std::int64_t* start, std::int64_t* end);
  Value attribute_of(Value item, const Value& attribute, const std::optional<Value>& fallback);
  Value filter_select(const Value& subject, Args args, bool by_attribute, bool keep_when);
  Value filter_map(const Value& subject, Args args);

  // A boolean parameter counts as set when given and truthy.
  static bool flag(const Slots& slots, std::size_t i) { return slots[i].has_value() && truthy(*slots[i]); }
  static std::int64_t int_arg(const Value& v, const char* fname);
  static const std::string& str_arg(const Value& v, const char* fname);
  static const Value& required(const Slots& slots, std::size_t i, const char* fname);

  // Text forms.
  void append_str(std::string& out, const Value& value);
  Value soft_str(const Value& value);
  std::string to_str(const Value& value);

  // Counts work against the step budget; fails when it is spent.
  void charge(std::uint64_t work);
  // Fails when a string built by the render grows past the budget.
  void check_size(std::size_t size) const;
  // Fails unless a string of `size` bytes fits both the size and the memory
  // budget; a builder asks before it allocates.
  void reserve_output(std::uint64_t size) const;
  const std::string& name_of(std::int32_t id) const { return *program->names[static_cast<std::size_t>(id)]; }

  const Program* program;
  std::int32_t line = 0;
  std::int32_t depth = 0;

 private:
  void step();
  void exec_for(const Node& node, const std::shared_ptr<Scope>& scope, std::string& out);
  void exec_set_attr(const Node& node, const std::shared_ptr<Scope>& scope);
  Value eval_slice(const Value& object, const Expr& slice, const std::shared_ptr<Scope>& scope);
  Value eval_compare(const Expr& expr, const std::shared_ptr<Scope>& scope);
  Value call_macro(const Value& callee, Args args);
  Value call_builtin(std::int64_t index, Args args);
  Value build_dict(Args& args);
  std::string strftime_now(const std::string& format);
  Value scalar_filter(FilterId id, Value value, Args& args);
  Value sequence_filter(FilterId id, Value value, Args& args);
  Value string_method(const Value& self, const std::string& name, Args& args);

  const RenderOptions& options_;
  RenderMeter meter_;
  std::vector<std::shared_ptr<NamespaceObject>> namespaces_;
};

}  // namespace nerrin
