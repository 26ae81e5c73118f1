#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace tolvane {

// A random (version 4) UUID.
class Uuid {
 public:
  static Uuid random();
  // Parses "8-4-4-4-12" hexadecimal text in either case; throws std::invalid_argument.
  static Uuid parse(const std::string& text);

  std::string uppercase() const;
  std::string lowercase() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tolvane
