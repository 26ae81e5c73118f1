#pragma once

#include <cstdint>

namespace nerrin {

// Binary arithmetic operators of the template language.
enum class BinOp : std::uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, FloorDiv = 4, Mod = 5, Pow = 6 };

// Comparison operators of a comparison chain.
enum class CmpOp : std::uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5, In = 6, NotIn = 7 };

inline constexpr const char* kSymbols[] = {"+", "-", "*", "/", "//", "%", "**"};

}  // namespace nerrin
