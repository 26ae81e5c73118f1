#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tolvane::defaults {

class Value;
using Bytes = std::vector<std::uint8_t>;
using Date = std::chrono::system_clock::time_point;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

// A stored setting: the kinds of a property list. Dates and byte strings stay
// their own kinds through storage, never turning into numbers or texts.
class Value {
 public:
  using Storage = std::variant<bool, std::int64_t, double, std::string, Bytes, Date, Array, Dictionary>;

  Value(bool v) : storage_(v) {}
  Value(int v) : storage_(std::int64_t{v}) {}
  Value(std::int64_t v) : storage_(v) {}
  Value(double v) : storage_(v) {}
  Value(std::string v) : storage_(std::move(v)) {}
  Value(const char* v) : storage_(std::string(v)) {}
  Value(Bytes v) : storage_(std::move(v)) {}
  Value(Date v) : storage_(v) {}
  Value(Array v) : storage_(std::move(v)) {}
  Value(Dictionary v) : storage_(std::move(v)) {}

  const Storage& storage() const { return storage_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(storage_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&storage_);
  }

  friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

 private:
  Storage storage_;
};

}  // namespace tolvane::defaults
