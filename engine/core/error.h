#pragma once

#include <stdexcept>
#include <string>

namespace nerrin {

// The engine's one exception type. Messages are complete sentences that begin
// with "nerrin: "; what() returns them unchanged.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Throws Error with the message exactly as given.
[[noreturn]] inline void fail(const std::string& message) { throw Error(message); }

}  // namespace nerrin
