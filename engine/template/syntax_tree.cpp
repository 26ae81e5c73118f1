/*
 * Turns names into compact ids: identifiers become integers through Program::intern, and filter
 * and test names become enum values through two fixed tables. In Program, names leads from an id
 * to its string by position and ids leads from the string back to the id, so the two must grow
 * together.
 */
#include "engine/template/syntax_tree.h"

namespace nerrin {
namespace {

struct FilterName {
  const char* name;
  FilterId id;
};

// Names may share an id, as "count" and "length" do. filter_named scans from the top, so the
// entries need no particular order.
constexpr FilterName kFilters[] = {
    {"abs", FilterId::Abs}, {"capitalize", FilterId::Capitalize}, {"count", FilterId::Length},
    {"d", FilterId::Default}, {"default", FilterId::Default}, {"e", FilterId::Escape},
    {"escape", FilterId::Escape}, {"first", FilterId::First}, {"float", FilterId::Float},
    {"indent", FilterId::Indent}, {"int", FilterId::Int}, {"items", FilterId::Items},
    {"join", FilterId::Join}, {"last", FilterId::Last}, {"length", FilterId::Length},
    {"list", FilterId::List}, {"lower", FilterId::Lower}, {"map", FilterId::Map},
    {"reject", FilterId::Reject}, {"rejectattr", FilterId::RejectAttr}, {"replace", FilterId::Replace},
    {"reverse", FilterId::Reverse}, {"safe", FilterId::Safe}, {"select", FilterId::Select},
    {"selectattr", FilterId::SelectAttr}, {"sort", FilterId::Sort}, {"string", FilterId::String},
    {"title", FilterId::Title}, {"tojson", FilterId::Tojson}, {"trim", FilterId::Trim},
    {"unique", FilterId::Unique}, {"upper", FilterId::Upper},
};

struct TestName {
  const char* name;
  TestId id;
};

// Operator spellings such as "==" are entries of their own beside the words.
constexpr TestName kTests[] = {
    {"defined", TestId::Defined}, {"undefined", TestId::Undefined}, {"none", TestId::None},
    {"string", TestId::String}, {"number", TestId::Number}, {"integer", TestId::Integer},
    {"float", TestId::Float}, {"mapping", TestId::Mapping}, {"iterable", TestId::Iterable},
    {"sequence", TestId::Sequence}, {"boolean", TestId::Boolean}, {"true", TestId::True},
    {"false", TestId::False}, {"eq", TestId::Eq}, {"equalto", TestId::Eq}, {"==", TestId::Eq},
    {"ne", TestId::Ne}, {"!=", TestId::Ne}, {"lt", TestId::Lt}, {"lessthan", TestId::Lt},
    {"<", TestId::Lt}, {"le", TestId::Le}, {"<=", TestId::Le}, {"gt", TestId::Gt},
    {"greaterthan", TestId::Gt}, {">", TestId::Gt}, {"ge", TestId::Ge}, {">=", TestId::Ge},
    {"in", TestId::In}, {"odd", TestId::Odd}, {"even", TestId::Even},
    {"divisibleby", TestId::DivisibleBy},
};

}  // namespace

Program::Program()
    : role(std::make_shared<const std::string>("role")), content(std::make_shared<const std::string>("content")) {
  ids.max_load_factor(1.0f);
  // Interned in the constructor, before callers can add names, so these ids follow the order of
  // the array.
  for (const char* name : kWellKnownNames) intern(name);
}

// Returns the known id or adds the name. A new id is the size of names before the push, which is
// the string's index there.
std::int32_t Program::intern(std::string_view name) {
  const auto found = ids.find(std::string(name));
  if (found != ids.end()) return found->second;
  const auto id = static_cast<std::int32_t>(names.size());
  names.push_back(std::make_shared<const std::string>(name));
  ids.emplace(std::string(name), id);
  return id;
}

std::int32_t Program::lookup(std::string_view name) const {
  const auto found = ids.find(std::string(name));
  // -1 can't be an index into names; unlike intern, this does not add an unknown name.
  return found == ids.end() ? -1 : found->second;
}

// Leaves the target of id untouched when the name is unknown, so callers must check the result
// first.
bool filter_named(std::string_view name, FilterId* id) {
  for (const auto& entry : kFilters) {
    if (name == entry.name) {
      *id = entry.id;
      return true;
    }
  }
  return false;
}

bool test_named(std::string_view name, TestId* id) {
  for (const auto& entry : kTests) {
    if (name == entry.name) {
      *id = entry.id;
      return true;
    }
  }
  return false;
}

}  // namespace nerrin
