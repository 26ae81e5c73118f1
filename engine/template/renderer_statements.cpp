/*
 * Runs a template's statement nodes in order, appending rendered text to the caller's string and
 * evaluating embedded expressions through eval. Names live in a chain of Scope objects; loops, set
 * blocks and generation blocks run in a child scope, while if branches share the enclosing one.
 * Break and continue travel upward as return codes until exec_for takes them. Steps, output size
 * and bytes are charged along the way, so a runaway template ends in a runtime failure.
 */
#include "engine/template/renderer.h"

#include "engine/template/text_forms.h"

namespace nerrin {

// Namespaces can hold themselves or each other through shared pointers, as after ns.me = ns, and
// such cycles would not free themselves. Emptying the attributes of each listed namespace breaks
// them.
Renderer::~Renderer() {
  for (const auto& ns : namespaces_) {
    // Moved out first: releasing a value may release other namespaces of this list.
    auto attributes = std::move(ns->attributes);
    // A moved-from container has unspecified contents, so it is emptied explicitly before the
    // local copy releases its values.
    ns->attributes.clear();
  }
}

void Renderer::step() { charge(1); }

void Renderer::charge(std::uint64_t work) { meter_.spend_steps(work); }

// Takes the total length after an append; a length equal to max_output still passes.
void Renderer::check_size(std::size_t size) const {
  if (size > options_.budget.max_output) runtime_fail("the template's output exceeded its size budget");
}

// For builders that know their result's size in advance: the limits apply before the text is
// allocated, whereas check_size looks at text that already exists.
void Renderer::reserve_output(std::uint64_t size) const {
  if (size > options_.budget.max_output) runtime_fail("the template's output exceeded its size budget");
  require_room(size);
}

// A string is written raw at the top level; a list goes to append_repr, where the strings inside
// it get quotes.
void Renderer::append_str(std::string& out, const Value& value) {
  switch (value.kind) {
    case Value::Undefined: return;
    case Value::Str: out += *value.text; return;
    case Value::Macro:
      out += "<Macro '";
      out += name_of(value.macro().def->name);
      out += "'>";
      return;
    default: append_repr(out, value);
  }
}

Value Renderer::soft_str(const Value& value) {
  if (value.kind == Value::Str) return value;
  return str_value(to_str(value));
}

std::string Renderer::to_str(const Value& value) {
  std::string out;
  append_str(out, value);
  return out;
}

namespace {

// A macro (or call block body) that remembers its defining scope weakly.
Value macro_value(const MacroDef& def, const std::shared_ptr<Scope>& scope) {
  auto object = std::make_shared<MacroObject>();
  // Only a pointer is kept, so the parsed template must outlive the macro values made from it.
  object->def = &def;
  // The defining scope stores this macro in turn, so an owning pointer here would keep both alive
  // forever.
  object->scope = scope;
  Value macro;
  macro.kind = Value::Macro;
  macro.object = std::move(object);
  return macro;
}

}  // namespace

// Returns 0 when the nodes ran to the end, 1 for break and 2 for continue; either of the last two
// skips the remaining nodes.
int Renderer::exec(const std::vector<const Node*>& nodes, const std::shared_ptr<Scope>& scope, std::string& out) {
  for (const Node* node : nodes) {
    // Set before the step is charged, so a budget failure is reported at this statement.
    line = node->line;
    step();
    switch (node->kind) {
      case St::Text:
        out += node->text;
        check_size(out.size());
        break;
      case St::Output:
        append_str(out, eval(*node->expr, scope));
        check_size(out.size());
        break;
      case St::If: {
        const std::vector<const Node*>* chosen = &node->else_body;
        for (const auto& branch : node->branches) {
          if (truthy(eval(*branch.first, scope))) {
            chosen = &branch.second;
            break;
          }
        }
        // A break inside an if must reach the enclosing loop, so a nonzero code is passed on at
        // once.
        const int result = exec(*chosen, scope, out);
        if (result != 0) return result;
        break;
      }
      case St::For: exec_for(*node, scope, out); break;
      case St::Set: assign(node->target, eval(*node->expr, scope), *scope); break;
      case St::SetAttr: exec_set_attr(*node, scope); break;
      case St::SetBlock: {
        auto inner = std::make_shared<Scope>(scope);
        std::string text;
        exec(node->body, inner, text);
        // Bound in the outer scope after the body has run, so the body still sees the name's
        // earlier value.
        scope->set(node->target.name, str_value(std::move(text)));
        break;
      }
      case St::Macro: scope->set(node->name, macro_value(*node->macro, scope)); break;
      case St::CallBlock: {
        const Value caller = macro_value(*node->macro, scope);
        append_str(out, call(*node->expr, scope, &caller));
        check_size(out.size());
        break;
      }
      case St::Break: return 1;
      case St::Continue: return 2;
      case St::Generation: {
        auto inner = std::make_shared<Scope>(scope);
        exec(node->body, inner, out);
        break;
      }
    }
  }
  return 0;
}

// Items are gathered and filtered before the first pass, so loop.index and loop.length count only
// the kept ones: [1, 2, 3] if x > 1 gives 1/2 and 2/2.
void Renderer::exec_for(const Node& node, const std::shared_ptr<Scope>& scope, std::string& out) {
  std::vector<Value> items = iterate(eval(*node.expr, scope));
  if (node.filter != nullptr) {
    std::vector<Value> kept;
    kept.reserve(items.size());
    for (Value& item : items) {
      // The filter gets a scope without this loop's own loop variable.
      auto probe = std::make_shared<Scope>(scope);
      assign(node.target, item, *probe);
      if (truthy(eval(*node.filter, probe))) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  }
  // Reached for an empty sequence and for one the filter emptied, but not after a break.
  if (items.empty()) {
    if (!node.else_body.empty()) {
      auto inner = std::make_shared<Scope>(scope);
      exec(node.else_body, inner, out);
    }
    return;
  }
  auto context = std::make_shared<LoopObject>();
  context->items = std::move(items);
  Value loop;
  loop.kind = Value::Loop;
  // The passes share this one object; moving its index updates what loop reports.
  loop.object = context;
  const std::size_t count = context->items.size();
  for (std::size_t i = 0; i < count; ++i) {
    context->index = i;
    // Charged per pass, so even a loop with an empty body uses up the step budget.
    step();
    auto inner = std::make_shared<Scope>(scope);
    inner->vars.reserve(4);
    assign(node.target, context->items[i], *inner);
    // Set after the target, so loop wins even when the target has that name.
    inner->set(kLoopId, loop);
    if (exec(node.body, inner, out) == 1) break;
  }
}

void Renderer::exec_set_attr(const Node& node, const std::shared_ptr<Scope>& scope) {
  const Value* bound = scope->find(node.name);
  if (bound == nullptr || bound->kind != Value::Namespace) {
    runtime_fail("cannot assign attribute on non-namespace object");
  }
  // Evaluating the right side can run template code that rebinds the name, so the object is held
  // here and bound is not used again.
  const std::shared_ptr<Object> keep = bound->object;
  auto& target = static_cast<NamespaceObject&>(*keep);
  auto& attributes = target.attributes;
  Value value = eval(*node.expr, scope);
  note_nested(target.depth, value);
  const std::string& attr = name_of(node.attr);
  for (auto& attribute : attributes) {
    if (attribute.first == attr) {
      attribute.second = std::move(value);
      return;
    }
  }
  // Only a new attribute is charged as a slot; replacing one returned above.
  spend_bytes(sizeof(attributes[0]) + attr.size());
  attributes.emplace_back(attr, std::move(value));
}

// A negative name marks a list of targets, unpacked recursively: (a, (b, c)) from [1, [2, 3]]
// binds 1, 2 and 3. The count is checked before this level binds anything.
void Renderer::assign(const Target& target, const Value& value, Scope& scope) {
  if (target.name >= 0) {
    scope.set(target.name, value);
    return;
  }
  const std::vector<Value> items = iterate(value);
  const std::size_t expected = target.items.size();
  if (items.size() > expected) runtime_fail("too many values to unpack (expected " + std::to_string(expected) + ")");
  if (items.size() < expected) {
    runtime_fail("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                 std::to_string(items.size()) + ")");
  }
  for (std::size_t i = 0; i < expected; ++i) assign(target.items[i], items[i], scope);
}

}  // namespace nerrin
