#pragma once

#include <string>
#include <string_view>

#include "engine/core/error.h"

namespace nerrin::wire {

// A document or record that breaks the host/service JSON contract. The
// message is "wire: " followed by the first rule broken.
class ContractError : public Error {
 public:
  explicit ContractError(const std::string& text) : Error("wire: " + text) {}
};

[[noreturn]] inline void reject(std::string_view text) { throw ContractError(std::string(text)); }

// Joins subject and text with one space: "model.id is not a valid identifier".
[[noreturn]] inline void reject(std::string_view subject, std::string_view text) {
  std::string message(subject);
  message += ' ';
  message += text;
  throw ContractError(message);
}

}  // namespace nerrin::wire
